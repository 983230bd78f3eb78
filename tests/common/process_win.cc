// Child processes on Windows: CreateProcessW with a command line quoted as
// the C runtime splits it, a changed copy of the environment, pipes for the
// standard output and error and NUL as standard input.
#if defined(_WIN32)

#include <wctype.h>
#include <windows.h>

#include <mutex>
#include <thread>

#include "common/process.h"

namespace pelmarin_test {
namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// One argument as the C runtime's parser reads it back.
void AppendQuoted(const std::wstring& arg, std::wstring* line) {
  if (!line->empty()) *line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    line->append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(2 * backslashes, L'\\');
  *line += L'"';
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (towupper(a[i]) != towupper(b[i])) return false;
  }
  return true;
}

// The parent's environment with the changes, as a CreateProcessW block.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& env) {
  std::vector<std::pair<std::wstring, std::wstring>> changes;
  for (const auto& e : env) changes.emplace_back(Wide(e.first), Wide(e.second));
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* p = strings; *p != 0; p += wcslen(p) + 1) {
    std::wstring entry(p);
    // Entries such as "=C:=C:\x" start with '=': their name goes on.
    size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    bool changed = false;
    for (const auto& c : changes) changed = changed || SameName(c.first, name);
    if (!changed) block += entry + L'\0';
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& c : changes) {
    if (!c.second.empty()) block += c.first + L'=' + c.second + L'\0';
  }
  block += L'\0';
  return block;
}

void ReadAll(HANDLE h, std::string* sink) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
}

// Handles made inheritable for one child are inherited by any child that
// another thread starts meanwhile; starting children one at a time keeps
// each pipe's write end in its own child only.
std::mutex g_start_mutex;

}  // namespace

RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  RunResult result;
  std::wstring line;
  AppendQuoted(Wide(program), &line);
  for (const std::string& a : args) AppendQuoted(Wide(a), &line);
  std::wstring environment = EnvironmentBlock(env);
  std::wstring directory = Wide(cwd);

  HANDLE out_read = nullptr, err_read = nullptr;
  PROCESS_INFORMATION pi = {};
  {
    std::lock_guard<std::mutex> lock(g_start_mutex);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_write = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return result;
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      return result;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                                  CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &environment[0],
                                  directory.empty() ? nullptr : directory.c_str(), &si, &pi);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!started) {
      CloseHandle(out_read);
      CloseHandle(err_read);
      result.status = 127;
      return result;
    }
  }
  std::thread err_reader(ReadAll, err_read, &result.err);
  ReadAll(out_read, &result.out);
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  result.status = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return result;
}

bool ModeBitsBindThisProcess() { return false; }

bool PosixShellRunsCommands() { return false; }

bool ArgumentsCarryAnyBytes() { return false; }

}  // namespace pelmarin_test

#endif
