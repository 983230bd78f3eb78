// Child processes on Windows: CreateProcessW with a command line quoted as
// the C runtime splits it, a changed copy of the environment, and pipes or
// NUL for the standard handles. A child ended by Child::Kill is terminated
// with kKilledStatus as its exit code.
#if defined(_WIN32)

#include <wctype.h>
#include <windows.h>
// After windows.h.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "common/process_internal.h"

namespace pelmarin_test {
namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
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

void CloseIfOpen(HANDLE* h) {
  if (*h != nullptr && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

// Handles made inheritable for one child are inherited by any child that
// another thread starts meanwhile; starting children one at a time keeps
// each pipe's child end in its own child only.
std::mutex g_start_mutex;

// How a child's standard input and error are set up.
enum class Input { kNul, kPipe };
enum class Error { kPipe, kInherit };

// This process's ends of a started child's pipes (null where none).
struct Started {
  PROCESS_INFORMATION pi = {};
  HANDLE to_child = nullptr;
  HANDLE from_child = nullptr;
  HANDLE error_from_child = nullptr;
};

// Starts program; its standard output is always a pipe to this process.
// False when it cannot start.
bool Spawn(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, const std::string& cwd, Input input,
           Error error, Started* started) {
  std::wstring line;
  AppendQuoted(Wide(program), &line);
  for (const std::string& a : args) AppendQuoted(Wide(a), &line);
  std::wstring environment = EnvironmentBlock(env);
  std::wstring directory = Wide(cwd);

  std::lock_guard<std::mutex> lock(g_start_mutex);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  // The child's ends, inheritable, closed here once it has started.
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  // Room for a child that writes ahead of the reader (a writer to be killed
  // mid-loop must not be held up on a full pipe).
  bool ok = CreatePipe(&started->from_child, &child_out, &inherit, 1 << 16) != 0;
  if (ok && input == Input::kPipe) {
    ok = CreatePipe(&child_in, &started->to_child, &inherit, 0) != 0;
  } else if (ok) {
    child_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  }
  if (ok && error == Error::kPipe) {
    ok = CreatePipe(&started->error_from_child, &child_err, &inherit, 0) != 0;
  } else if (ok) {
    HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &child_err, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      child_err = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    }
  }
  if (ok) {
    for (HANDLE h : {started->from_child, started->to_child, started->error_from_child}) {
      if (h != nullptr) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_err;
    // Under Wine on a loaded machine a start now and then fails for want of
    // resources that come back at once: a few more tries, a moment apart.
    for (int attempt = 0; attempt < 20; ++attempt) {
      ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, &environment[0],
                          directory.empty() ? nullptr : directory.c_str(), &si, &started->pi) != 0;
      if (ok || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
        break;
      }
      Sleep(50);
    }
  }
  CloseIfOpen(&child_in);
  CloseIfOpen(&child_out);
  CloseIfOpen(&child_err);
  if (!ok) {
    CloseIfOpen(&started->to_child);
    CloseIfOpen(&started->from_child);
    CloseIfOpen(&started->error_from_child);
  }
  return ok;
}

void ReadAll(HANDLE h, std::string* sink) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
}

int WaitForExit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

bool WriteAll(HANDLE h, const void* data, std::size_t n) {
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    DWORD put = 0;
    const DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
    if (!WriteFile(h, at, chunk, &put, nullptr) || put == 0) return false;
    at += put;
    n -= put;
  }
  return true;
}

// Up to n bytes from h, waiting for one; 0 at the end (a broken pipe).
std::size_t ReadFrom(HANDLE h, void* data, std::size_t n) {
  DWORD got = 0;
  const DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
  if (!ReadFile(h, data, chunk, &got, nullptr)) return 0;
  return got;
}

}  // namespace

RunResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& cwd) {
  RunResult result;
  Started s;
  if (!Spawn(program, args, env, cwd, Input::kNul, Error::kPipe, &s)) {
    result.status = 127;
    result.err = "cannot start " + program + ": error " + std::to_string(GetLastError());
    return result;
  }
  std::thread err_reader(ReadAll, s.error_from_child, &result.err);
  ReadAll(s.from_child, &result.out);
  err_reader.join();
  CloseIfOpen(&s.from_child);
  CloseIfOpen(&s.error_from_child);
  result.status = WaitForExit(s.pi.hProcess);
  CloseHandle(s.pi.hProcess);
  CloseHandle(s.pi.hThread);
  return result;
}

struct Child::Impl {
  // A child still running is killed and reaped.
  ~Impl() {
    if (process != nullptr) {
      TerminateProcess(process, kKilledStatus);
      WaitForSingleObject(process, INFINITE);
    }
    CloseIfOpen(&process);
    CloseIfOpen(&to_child);
    CloseIfOpen(&from_child);
  }
  HANDLE process = nullptr;
  HANDLE to_child = nullptr;
  HANDLE from_child = nullptr;
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;

bool Child::started() const { return impl_ != nullptr && impl_->process != nullptr; }

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd) {
  if (started()) {
    ADD_FAILURE() << "child already started";
    return false;
  }
  Started s;
  if (!Spawn(program, args, env, cwd, Input::kPipe, Error::kInherit, &s)) {
    ADD_FAILURE() << "cannot start " << program << " (error " << GetLastError() << ")";
    return false;
  }
  CloseHandle(s.pi.hThread);
  impl_.reset(new Impl);
  impl_->process = s.pi.hProcess;
  impl_->to_child = s.to_child;
  impl_->from_child = s.from_child;
  return true;
}

bool Child::Write(const void* data, std::size_t n) {
  if (!started() || impl_->to_child == nullptr) return false;
  return WriteAll(impl_->to_child, data, n);
}

std::size_t Child::ReadSome(void* data, std::size_t n) {
  if (impl_ == nullptr || impl_->from_child == nullptr) return 0;
  return ReadFrom(impl_->from_child, data, n);
}

void Child::CloseInput() {
  if (impl_ != nullptr) CloseIfOpen(&impl_->to_child);
}

bool Child::Kill() {
  if (!started()) return false;
  return TerminateProcess(impl_->process, kKilledStatus) != 0;
}

int Child::Wait() {
  if (!started()) return -1;
  CloseIfOpen(&impl_->to_child);
  const int status = WaitForExit(impl_->process);
  CloseIfOpen(&impl_->process);
  return status;
}

namespace internal {

std::string SelfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      path.resize(n);
      return Narrow(path.c_str());
    }
    path.resize(path.size() * 2);
  }
}

// The C runtime's argv is in the ANSI code page: the wide command line
// carries every character.
std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::size_t ReadInput(void* data, std::size_t n) {
  return ReadFrom(GetStdHandle(STD_INPUT_HANDLE), data, n);
}

void ExitNow(int status) {
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace internal

namespace parent {

bool Send(const void* data, std::size_t n) {
  return WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), data, n);
}

bool InputClosed() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return true;
    if (available == 0) return false;
    char buf[256];
    if (ReadFrom(in, buf, available < sizeof buf ? available : sizeof buf) == 0) return true;
  }
}

void WaitToBeKilled() {
  for (;;) Sleep(INFINITE);
}

}  // namespace parent

bool ModeBitsBindThisProcess() { return false; }

bool OpenFilesCanBeReplaced() { return false; }

bool PosixShellRunsCommands() { return false; }

bool ArgumentsCarryAnyBytes() { return false; }

}  // namespace pelmarin_test

#endif
