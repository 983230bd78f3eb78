/*
 * Implements the same facilities with the Windows API and C runtime; those that Windows lacks
 * report failure, and a FuseMount here never becomes mounted.
 */
#if defined(_WIN32)

#include <stdlib.h>
#include <windows.h>

#include "common/process_internal.h"
#include "common/test_platform.h"

namespace pelmarin_test {

// _putenv_s changes the C runtime's copy, which getenv reads, and the
// process's own.
void SetEnv(const std::string& name, const std::string& value) {
  _putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

bool FifosExist() { return false; }

bool MakeFifo(const std::string&) { return false; }

std::string ProgramName() {
  std::string path = internal::SelfPath();
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) path.erase(0, slash + 1);
  // More than four characters are required, so a file named just ".exe" keeps its name.
  if (path.size() > 4) {
    std::string ext = path.substr(path.size() - 4);
    // Setting bit 0x20 lowers ASCII letters, so 'E' (0x45) becomes 'e' (0x65), while '.' (0x2E)
    // already has it and stays.
    for (char& c : ext) c = static_cast<char>(c | 0x20);
    if (ext == ".exe") path.resize(path.size() - 4);
  }
  return path;
}

bool FileIdentityOf(const std::string& path, std::string* identity) {
  // Length -1 makes the count include the terminating null: "a.txt" gives 6. Zero means the
  // conversion failed.
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], n);
  // Opened for no access at all, sharing everything: other handles keep
  // working, and a directory opens too.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  // Closed before ok is looked at, so that neither return leaks the handle.
  CloseHandle(h);
  if (!ok) return false;
  *identity = std::to_string(info.dwVolumeSerialNumber) + ":" +
              std::to_string(info.nFileIndexHigh) + ":" + std::to_string(info.nFileIndexLow);
  return true;
}

FuseMount::FuseMount(const std::string& source, const std::string& at) : at_(at) {
  why_ = "Windows has no FUSE mounts";
}

FuseMount::~FuseMount() {}

}  // namespace pelmarin_test

#endif
