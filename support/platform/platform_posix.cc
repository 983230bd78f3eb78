// The platform layer on POSIX systems.
#include "platform/platform.h"

#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pelmarin_recordmgr.h"

namespace pelmarin_support {
namespace platform {

int LastError() { return errno; }

int32_t ErrorStatus(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return PELMARIN_STATUS_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return PELMARIN_STATUS_ACCESS_DENIED;
    case ENOSPC:
#if defined(EDQUOT)
    case EDQUOT:
#endif
      return PELMARIN_STATUS_DISK_FULL;
    case EEXIST:
      return PELMARIN_STATUS_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
      return PELMARIN_STATUS_HANDLE_TABLE_FULL;
    default:
      return PELMARIN_STATUS_IO_ERROR;
  }
}

bool IsSeparator(char c) { return c == '/'; }

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory->clear();
    *name = path;
  } else {
    *directory = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
  }
}

std::string DirectoryPrefix(const std::string& directory) {
  if (!directory.empty() && directory.back() == '/') return directory;
  return directory + '/';
}

std::string SqliteFileName(const std::string& path) {
  return IsAbsolute(path) ? path : "./" + path;
}

std::string SqliteImmutableUri(const std::string& path) {
  // An absolute path gets an empty authority ("file://" + path), so that a
  // path starting with "//" is not read as a host name.
  std::string uri = IsAbsolute(path) ? "file://" : "file:";
  AppendUriPath(path, 0, &uri);
  uri += "?immutable=1";
  return uri;
}

int StatPath(const std::string& path, FileInfo* info) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  *info = FileInfo();
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  info->size = static_cast<int64_t>(st.st_size);
  info->readable = access(path.c_str(), R_OK) == 0;
  info->writable = (st.st_mode & 0222) != 0 && access(path.c_str(), W_OK) == 0;
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

bool NameExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

int CreateExclusive(const std::string& path) {
  // Mode 0666 so that the umask applies as for any new file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

bool IsExistsError(int error) { return error == EEXIST; }

int MakeDirectory(const std::string& path) {
  // Mode 0777 so that the umask applies as for any new directory.
  return mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
}

void RemoveEmptyDirectory(const std::string& path) { rmdir(path.c_str()); }

int LinkNoReplace(const std::string& from, const std::string& to) {
  // link() never replaces an existing file.
  if (link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  if (err == EPERM || err == ENOTSUP || err == EXDEV || err == EMLINK) {
    // No hard links on this file system: rename, after a last check.
    if (NameExists(to)) return EEXIST;
    if (rename(from.c_str(), to.c_str()) != 0) return errno;
    return 0;
  }
  return err;
}

void RemoveFile(const std::string& path) { unlink(path.c_str()); }

void SyncDirectory(const std::string& directory) {
  std::string dir = directory.empty() ? "." : directory;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

void AtForkChild(void (*fn)()) { pthread_atfork(nullptr, nullptr, fn); }

long ProcessId() { return static_cast<long>(getpid()); }

bool GetEnvironment(const char* name, std::string* value) {
  const char* v = getenv(name);
  if (v == nullptr) return false;
  *value = v;
  return true;
}

std::string ProgramName() {
#if defined(__GLIBC__)
  const char* name = program_invocation_short_name;
  if (name != nullptr && name[0] != '\0') return name;
#endif
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  char* nl = strchr(buf, '\n');
  if (nl != nullptr) *nl = '\0';
  return buf;
}

namespace {

bool WriteAll(int fd, const char* data, size_t length) {
  ssize_t n;
  do {
    n = write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(length);
}

}  // namespace

bool AppendToFile(const char* path, const char* data, size_t length) {
  // O_APPEND and one write(): lines of several processes never interleave.
  // O_NONBLOCK keeps a FIFO without reader from blocking.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, length);
  close(fd);
  return ok;
}

bool WriteStandardError(const char* data, size_t length) { return WriteAll(2, data, length); }

}  // namespace platform
}  // namespace pelmarin_support

#endif
