// The pelmarin command's entry point on Windows. The arguments are taken as
// UTF-16 from the command line and handed on in UTF-8 (the ANSI arguments of
// main would turn characters outside the code page into '?'), and the
// standard streams are binary, so that output is byte for byte what the
// command writes on every platform (no "\r\n"). File names and environment
// values go through the UTF-16 API for the same reason; export's and
// backup's files are written under a new name and moved into place.
#if defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>
// CommandLineToArgvW
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <random>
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

// UTF-8 as UTF-16; false for bytes that are not UTF-8.
bool Wide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), &(*out)[0], n) == n;
}

// errno for the calling thread's last Win32 error.
void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      errno = EACCES;
      break;
    default:
      errno = EIO;
  }
}

// The system's words for a Win32 error.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 ? Utf8(text) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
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

std::FILE* OpenPath(const std::string& path, const char* mode) {
  std::wstring wide_path, wide_mode;
  if (!Wide(path, &wide_path) || !Wide(mode, &wide_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(wide_path.c_str(), wide_mode.c_str());
}

bool RenameReplacing(const std::string& from, const std::string& to) {
  std::wstring wide_from, wide_to;
  if (!Wide(from, &wide_from) || !Wide(to, &wide_to)) {
    errno = EINVAL;
    return false;
  }
  // MoveFileEx replaces an existing file, which rename() on Windows refuses.
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  SetErrnoFromLastError();
  return false;
}

void RemovePath(const std::string& path) {
  std::wstring wide;
  if (Wide(path, &wide)) DeleteFileW(wide.c_str());
}

bool WriteNewFileBeside(const std::string& path, const std::string& data, std::string* temp,
                        std::string* error) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    const std::string name = path + suffix;
    std::wstring wide;
    if (!Wide(name, &wide)) {
      *error = "the name is not UTF-8";
      return false;
    }
    // CREATE_NEW fails on any name that exists, a link included.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    if (h == INVALID_HANDLE_VALUE) {
      *error = ErrorText(GetLastError());
      return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
      ok = WriteFile(h, data.data() + done, chunk, &n, nullptr) != 0 && n > 0;
      done += n;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    const DWORD err = GetLastError();
    ok = CloseHandle(h) != 0 && ok;
    if (!ok) {
      *error = ErrorText(err);
      DeleteFileW(wide.c_str());
      return false;
    }
    *temp = name;
    return true;
  }
  *error = "no free temporary name beside it";
  return false;
}

bool SyncFile(const std::string& path, std::string* error) {
  std::wstring wide;
  if (!Wide(path, &wide)) {
    *error = "the name is not UTF-8";
    return false;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = ErrorText(GetLastError());
    return false;
  }
  const bool ok = FlushFileBuffers(h) != 0;
  if (!ok) *error = ErrorText(GetLastError());
  CloseHandle(h);
  return ok;
}

bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
  std::wstring wide_from, wide_to;
  if (!Wide(from, &wide_from) || !Wide(to, &wide_to)) {
    *error = "the name is not UTF-8";
    return false;
  }
  // Written through: the move is durable when it returns.
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    *error = ErrorText(GetLastError());
    return false;
  }
  return true;
}

bool GetEnv(const char* name, std::string* value) {
  std::wstring wide_name;
  if (!Wide(name, &wide_name)) return false;
  std::vector<wchar_t> buffer(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                            static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      // Set but empty, or not set at all.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value->clear();
      return true;
    }
    if (n < buffer.size()) {
      *value = Utf8(buffer.data());
      return true;
    }
    buffer.resize(n);  // n counts the terminating zero when the buffer is too small
  }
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
