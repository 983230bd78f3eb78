// The pelmarin command's entry point on Windows. The arguments are taken as
// UTF-16 from the command line and handed on in UTF-8 (the ANSI arguments of
// main would turn characters outside the code page into '?'), and the
// standard streams are binary, so that output is byte for byte what the
// command writes on every platform (no "\r\n").
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform.h"

namespace pelmarin_cli {
namespace {

std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

std::string CurrentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::string();
  std::vector<wchar_t> buffer(n + 1);
  if (GetCurrentDirectoryW(n + 1, buffer.data()) == 0) return std::string();
  return Utf8(buffer.data());
}

}  // namespace pelmarin_cli

int main() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    fputs("pelmarin: cannot read the command line\n", stderr);
    return 2;
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(pelmarin_cli::Utf8(wide[i]));
  LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return pelmarin_cli::RunCommand(count, argv.data());
}

#endif
