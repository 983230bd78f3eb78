// The platform layer on Windows. Paths arrive as UTF-8 and go to the wide
// ("W") Win32 calls as UTF-16; errors are Win32 error codes (GetLastError),
// the kind sqlite3_system_errno gives on Windows too.
#include "platform/platform.h"

#if defined(_WIN32)

#include <windows.h>

#include "pelmarin_recordmgr.h"

// Not in every SDK's headers.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace pelmarin_support {
namespace platform {
namespace {

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Widen(const char* text, std::wstring* out) {
  out->clear();
  if (text[0] == '\0') return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, &(*out)[0], n) != n) {
    return false;
  }
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  int n =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:" at the start of the path.
bool HasDrive(const std::string& path) {
  return path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':';
}

// A handle for reading the file's attributes (directories too), or
// INVALID_HANDLE_VALUE with the error in *error.
HANDLE OpenForQuery(const std::wstring& path, DWORD access, DWORD* error) {
  HANDLE h =
      CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  *error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  return h;
}

bool CanOpen(const std::wstring& path, DWORD access) {
  DWORD error;
  HANDLE h = OpenForQuery(path, access, &error);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool WriteWhole(HANDLE h, const char* data, size_t length) {
  DWORD written = 0;
  if (length > 0xFFFFFFFFu) return false;
  return WriteFile(h, data, static_cast<DWORD>(length), &written, nullptr) != 0 &&
         written == static_cast<DWORD>(length);
}

}  // namespace

int LastError() { return static_cast<int>(GetLastError()); }

int32_t ErrorStatus(int error) {
  switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_NO_UNICODE_TRANSLATION:
      return PELMARIN_STATUS_FILE_NOT_FOUND;
    case ERROR_FILENAME_EXCED_RANGE:
      return PELMARIN_STATUS_INVALID_FILE_NAME;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return PELMARIN_STATUS_ACCESS_DENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
      return PELMARIN_STATUS_DISK_FULL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return PELMARIN_STATUS_FILE_EXISTS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return PELMARIN_STATUS_HANDLE_TABLE_FULL;
    default:
      return PELMARIN_STATUS_IO_ERROR;
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAbsolute(const std::string& path) {
  // "\\server\share\..." (or with '/'), and "C:\..." or "C:/...". "\x" and
  // "C:x" depend on the current drive or its current directory.
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  return path.size() >= 3 && HasDrive(path) && IsSeparator(path[2]);
}

void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos && HasDrive(path)) cut = 1;  // "C:NAME"
  if (cut == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, cut + 1);
    *name = path.substr(cut + 1);
  }
}

std::string DirectoryPrefix(const std::string& directory) {
  if (!directory.empty() && IsSeparator(directory.back())) return directory;
  if (directory.size() == 2 && HasDrive(directory)) return directory;
  size_t last = directory.find_last_of("/\\");
  char separator = last == std::string::npos ? '/' : directory[last];
  return directory + separator;
}

std::string SqliteFileName(const std::string& path) {
  // A path with a drive or a leading separator can be neither a URI nor
  // ":memory:"; only a plain relative one needs the "./".
  if (HasDrive(path) || (!path.empty() && IsSeparator(path[0]))) return path;
  return "./" + path;
}

std::string SqliteImmutableUri(const std::string& path) {
  // "C:\x" becomes "file:///C:/x" (SQLite drops the '/' before a drive),
  // "\\server\share\x" "file:////server/share/x" (an empty authority, then
  // the UNC path), "\x" "file:///x", a relative path "file:x".
  std::string uri = "file:";
  size_t start = 0;
  if (HasDrive(path)) {
    uri += "///";
    uri += path[0];
    uri += ':';
    start = 2;
  } else if (!path.empty() && IsSeparator(path[0])) {
    uri += "//";
  }
  AppendUriPath(path, start, &uri);
  uri += "?immutable=1";
  return uri;
}

namespace {

// The file information of the file or directory at wide: 0, or the Windows
// error.
int QueryFileInformation(const std::wstring& wide, BY_HANDLE_FILE_INFORMATION* fi) {
  DWORD error;
  HANDLE h = OpenForQuery(wide, FILE_READ_ATTRIBUTES, &error);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  BOOL ok = GetFileInformationByHandle(h, fi);
  error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok ? 0 : static_cast<int>(error);
}

}  // namespace

int StatPath(const std::string& path, FileInfo* info) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  BY_HANDLE_FILE_INFORMATION fi;
  if (int error = QueryFileInformation(wide, &fi)) return error;
  *info = FileInfo();
  info->directory = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->regular = !info->directory && (fi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size =
      static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
  if (info->directory) {
    info->readable = true;
    info->writable = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
  } else {
    info->readable = CanOpen(wide, GENERIC_READ);
    info->writable =
        (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 && CanOpen(wide, GENERIC_WRITE);
  }
  info->device = fi.dwVolumeSerialNumber;
  info->inode = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return 0;
}

int FileIdentity(const std::string& path, uint64_t* device, uint64_t* inode) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  BY_HANDLE_FILE_INFORMATION fi;
  if (int error = QueryFileInformation(wide, &fi)) return error;
  *device = fi.dwVolumeSerialNumber;
  *inode = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
  return 0;
}

bool NameExists(const std::string& path) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return false;
  // Links are not followed: a dangling one has attributes too.
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int CreateExclusive(const std::string& path) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

bool IsExistsError(int error) {
  return static_cast<DWORD>(error) == ERROR_FILE_EXISTS ||
         static_cast<DWORD>(error) == ERROR_ALREADY_EXISTS;
}

int MakeDirectory(const std::string& path) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  if (CreateDirectoryW(wide.c_str(), nullptr)) return 0;
  return static_cast<int>(GetLastError());
}

void RemoveEmptyDirectory(const std::string& path) {
  std::wstring wide;
  if (Widen(path.c_str(), &wide)) RemoveDirectoryW(wide.c_str());
}

int LinkNoReplace(const std::string& from, const std::string& to) {
  std::wstring wide_from, wide_to;
  if (!Widen(from.c_str(), &wide_from) || !Widen(to.c_str(), &wide_to)) {
    return ERROR_NO_UNICODE_TRANSLATION;
  }
  // The file's bytes reach the disk before its new name does.
  HANDLE h = CreateFileW(wide_from.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(h);
    CloseHandle(h);
  }
  // A rename on one volume is atomic, and without MOVEFILE_REPLACE_EXISTING
  // it fails on an existing name (ERROR_ALREADY_EXISTS); WRITE_THROUGH
  // returns only once the rename is on disk.
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return static_cast<int>(GetLastError());
}

void RemoveFile(const std::string& path) {
  std::wstring wide;
  if (Widen(path.c_str(), &wide)) DeleteFileW(wide.c_str());
}

void SyncDirectory(const std::string& directory) {
  // Directory entries are made durable with the rename (MOVEFILE_WRITE_THROUGH)
  // and by the file system's own journal: nothing to do.
}

void AtForkChild(void (*fn)()) {
  // Windows has no fork: a new process starts with nothing open.
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool GetEnvironment(const char* name, std::string* value) {
  std::wstring wide;
  if (!Widen(name, &wide)) return false;
  std::wstring buffer(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), &buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    if (n < buffer.size()) {
      *value = Narrow(buffer.data(), n);
      return true;
    }
    buffer.resize(n);  // too small: n counts the terminating zero
  }
}

// The Windows builds carry no module: their one backend is inside the
// support library.
bool LoadsModules() { return false; }

std::string OwnDirectory() { return std::string(); }

void* LoadModuleSymbol(const std::string& path, const char* entry, std::string* error) {
  *error = "this build loads no modules";
  return nullptr;
}

std::string ProgramName() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::string();
  size_t start = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (buffer[i] == L'\\' || buffer[i] == L'/') start = i + 1;
  }
  size_t end = n;
  if (end - start > 4) {
    const wchar_t* ext = buffer + end - 4;
    if (ext[0] == L'.' && (ext[1] | 0x20) == L'e' && (ext[2] | 0x20) == L'x' &&
        (ext[3] | 0x20) == L'e') {
      end -= 4;
    }
  }
  return Narrow(buffer + start, end - start);
}

bool AppendToFile(const char* path, const char* data, size_t length) {
  std::wstring wide;
  if (!Widen(path, &wide) || wide.empty()) return false;
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every WriteFile goes to the
  // end of the file as one piece, so lines of several processes never
  // interleave. A pipe without a server fails at once rather than blocking.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteWhole(h, data, length);
  CloseHandle(h);
  return ok;
}

bool WriteStandardError(const char* data, size_t length) {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return WriteWhole(h, data, length);
}

// ---- Lock files ----------------------------------------------------------------
//
// LockFileEx on a handle opened for overlapped I/O: a lock belongs to the
// handle and goes when it is closed or the process ends; a wait for one
// tries again every millisecond. Windows locks are mandatory, so the locked
// bytes lie past the counter (at 1 MiB and up).

namespace {

constexpr DWORD kSlotLockBase = 1u << 20;

HANDLE Handle(const LockFile* file) { return reinterpret_cast<HANDLE>(file->handle); }

OVERLAPPED At(DWORD offset, HANDLE event) {
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  ov.Offset = offset;
  ov.hEvent = event;
  return ov;
}

}  // namespace

// The slot every open holds shared: whoever can take it alone is the last.
constexpr int kUsersSlot = kLockSlots + 2;

int OpenLockFile(const std::string& path, LockFile* file, bool local) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  for (int attempt = 0; attempt < 100; ++attempt) {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // A file that its last user is removing cannot be opened meanwhile.
      const DWORD error = GetLastError();
      if (error != ERROR_ACCESS_DENIED || attempt == 99) return static_cast<int>(error);
      Sleep(1);
      continue;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    file->shared = nullptr;
    file->path = path;
    if (TryLockSlotShared(file, kUsersSlot)) return 0;
    CloseHandle(h);
    file->handle = -1;
    Sleep(1);
  }
  return ERROR_LOCK_VIOLATION;
}

void CloseLockFile(LockFile* file) {
  if (file->handle == -1) return;
  // The last open takes the users' slot alone, and marks the file for
  // removal while it holds it.
  UnlockSlot(file, kUsersSlot);
  if (TryLockSlot(file, kUsersSlot)) {
    std::wstring wide;
    if (Widen(file->path.c_str(), &wide)) DeleteFileW(wide.c_str());
  }
  CloseHandle(Handle(file));
  file->handle = -1;
}

bool TryLockSlot(LockFile* file, int slot) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  OVERLAPPED ov = At(kSlotLockBase + static_cast<DWORD>(slot), event);
  BOOL ok =
      LockFileEx(Handle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    DWORD n = 0;
    ok = GetOverlappedResult(Handle(file), &ov, &n, TRUE);
  }
  CloseHandle(event);
  return ok != 0;
}

bool TryLockSlotShared(LockFile* file, int slot) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  OVERLAPPED ov = At(kSlotLockBase + static_cast<DWORD>(slot), event);
  BOOL ok = LockFileEx(Handle(file), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING) {
    DWORD n = 0;
    ok = GetOverlappedResult(Handle(file), &ov, &n, TRUE);
  }
  CloseHandle(event);
  return ok != 0;
}

bool LockSlot(LockFile* file, int slot, int timeout_ms) {
  // Tried again every millisecond (Sleep's step, often longer): a pending
  // lock request is not granted everywhere the DLLs run (Wine) when its
  // holder lets go.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  for (;;) {
    if (TryLockSlot(file, slot)) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

void UnlockSlot(LockFile* file, int slot) {
  OVERLAPPED ov = At(kSlotLockBase + static_cast<DWORD>(slot), nullptr);
  UnlockFileEx(Handle(file), 0, 1, 0, &ov);
}

bool WaitForSlot(LockFile* file, int slot, int timeout_ms) {
  if (!LockSlot(file, slot, timeout_ms)) return false;
  UnlockSlot(file, slot);
  return true;
}

uint64_t ReadLockCounter(LockFile* file) {
  unsigned char bytes[8] = {0};
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return 0;
  OVERLAPPED ov = At(0, event);
  DWORD n = 0;
  BOOL ok = ReadFile(Handle(file), bytes, sizeof bytes, &n, &ov);
  if (!ok && GetLastError() == ERROR_IO_PENDING)
    ok = GetOverlappedResult(Handle(file), &ov, &n, TRUE);
  CloseHandle(event);
  if (!ok || n != sizeof bytes) return 0;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

void WriteLockCounter(LockFile* file, uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return;
  OVERLAPPED ov = At(0, event);
  DWORD n = 0;
  if (!WriteFile(Handle(file), bytes, sizeof bytes, &n, &ov) &&
      GetLastError() == ERROR_IO_PENDING) {
    GetOverlappedResult(Handle(file), &ov, &n, TRUE);
  }
  CloseHandle(event);
}

// ---- Where a data directory lies ----------------------------------------------------

namespace {

// The full path of path (relative ones against the current directory), in
// UTF-8; "" when it cannot be had.
std::string FullPath(const std::string& path) {
  std::wstring wide;
  if (!Widen(path.empty() ? "." : path.c_str(), &wide)) return std::string();
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::string();
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
  if (n == 0 || n >= full.size()) return std::string();
  return Narrow(full.data(), n);
}

unsigned DriveType(const std::string& root) {
  std::wstring wide;
  if (!Widen(root.c_str(), &wide)) return DRIVE_UNKNOWN;
  return GetDriveTypeW(wide.c_str());
}

}  // namespace

bool OnSharedFileSystem(const std::string& directory, std::string* kind) {
  const std::string full = FullPath(directory);
  if (full.empty()) return false;
  return WindowsPathOnNetwork(full, &DriveType, kind);
}

// ---- Long paths ------------------------------------------------------------------------

bool TooLongForSqlite(const std::string& path) {
  std::wstring wide;
  const std::string full = FullPath(path);
  if (full.empty() || !Widen(full.c_str(), &wide)) return false;
  // Windows opens paths of fewer than MAX_PATH characters; SQLite appends
  // up to 8 ("-journal").
  return wide.size() + 8 >= MAX_PATH;
}

int OpenDirectoryAlias(const std::string& directory, DirectoryAlias* alias) {
  return ERROR_FILENAME_EXCED_RANGE;
}

void CloseDirectoryAlias(DirectoryAlias* alias) {
  alias->handle = -1;
  alias->prefix.clear();
}

int64_t FileSize(const std::string& path) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return -1;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return -1;
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}

}  // namespace platform
}  // namespace pelmarin_support

#endif
