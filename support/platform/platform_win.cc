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
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_UNICODE_TRANSLATION:
      return PELMARIN_STATUS_FILE_NOT_FOUND;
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

int StatPath(const std::string& path, FileInfo* info) {
  std::wstring wide;
  if (!Widen(path.c_str(), &wide)) return ERROR_NO_UNICODE_TRANSLATION;
  DWORD error;
  HANDLE h = OpenForQuery(wide, FILE_READ_ATTRIBUTES, &error);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(error);
  BY_HANDLE_FILE_INFORMATION fi;
  BOOL ok = GetFileInformationByHandle(h, &fi);
  error = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return static_cast<int>(error);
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

}  // namespace platform
}  // namespace pelmarin_support

#endif
