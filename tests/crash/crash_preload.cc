// Loaded with LD_PRELOAD into a program that uses the system's SQLite (the
// pelmarin command): installs the power-cut layer of common/crash_vfs.h as
// SQLite's default VFS before main() runs, with the options its environment
// names (CrashVfsEnvironment). Without them it does nothing.
//
// It also stands in for the C library's calls that create, rename, link,
// remove and sync files and directories, so that what the program (the
// command and the support library) changes outside SQLite reaches the
// layer's log as well: a backup renamed into place, a database linked into
// its directory, a directory made for a data set, and the syncs that make
// them durable. SQLite's own calls of these come from inside the layer and
// pass straight on.
// The C library's inline checking versions of open() would clash with the
// definitions here.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/crash_vfs.h"

namespace {

using pelmarin_test::CrashLayerWatching;

__attribute__((constructor)) void InstallFromEnvironment() {
  pelmarin_test::CrashVfsOptions options;
  if (!pelmarin_test::CrashVfsOptionsFromEnvironment(&options)) return;
  std::string why;
  if (!pelmarin_test::InstallCrashVfs(options, true, &why)) {
    std::fprintf(stderr, "power-cut layer: %s\n", why.c_str());
    std::_Exit(70);
  }
}

// The C library's own function of that name.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFunction = int (*)(const char*, int, ...);
using PathFunction = int (*)(const char*);
using TwoPathFunction = int (*)(const char*, const char*);
using SyncFunction = int (*)(int);

int OpenThrough(OpenFunction real, const char* path, int flags, unsigned mode) {
  if ((flags & O_CREAT) != 0 && path != nullptr && CrashLayerWatching()) {
    pelmarin_test::BeforeOutsideCreate(path, false);
  }
  return real(path, flags, mode);
}

// The name of the file or directory an open descriptor stands for; false
// for anything else (a pipe, a terminal) and for a file without a name.
bool NameOf(int fd, std::string* path, bool* directory) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  path->assign(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path->size() > deleted.size() &&
      path->compare(path->size() - deleted.size(), deleted.size(), deleted) == 0) {
    return false;
  }
  *directory = S_ISDIR(st.st_mode);
  return true;
}

int SyncThrough(SyncFunction real, int fd) {
  std::string path;
  bool directory = false;
  if (!CrashLayerWatching() || !NameOf(fd, &path, &directory)) return real(fd);
  pelmarin_test::BeforeOutsideSync(path, directory);
  const int rc = real(fd);
  if (rc == 0) pelmarin_test::AfterOutsideSync(path, directory);
  return rc;
}

int RemoveThrough(PathFunction real, const char* path, bool directory) {
  int result = 0;
  if (path != nullptr && pelmarin_test::RemoveOutside(path, directory, &result)) return result;
  return real(path);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  static const OpenFunction real = Next<OpenFunction>("open");
  unsigned mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned);
    va_end(args);
  }
  return OpenThrough(real, path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  static const OpenFunction real = Next<OpenFunction>("open64");
  unsigned mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, unsigned);
    va_end(args);
  }
  return OpenThrough(real, path, flags, mode);
}

__attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) noexcept {
  static const auto real = Next<int (*)(const char*, mode_t)>("mkdir");
  if (CrashLayerWatching()) pelmarin_test::BeforeOutsideCreate(path, true);
  return real(path, mode);
}

__attribute__((visibility("default"))) int link(const char* from, const char* to) noexcept {
  static const TwoPathFunction real = Next<TwoPathFunction>("link");
  if (CrashLayerWatching()) pelmarin_test::BeforeOutsideCreate(to, false);
  return real(from, to);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) noexcept {
  static const TwoPathFunction real = Next<TwoPathFunction>("rename");
  if (from != nullptr && to != nullptr && CrashLayerWatching()) {
    pelmarin_test::BeforeOutsideRename(from, to);
  }
  return real(from, to);
}

__attribute__((visibility("default"))) int unlink(const char* path) noexcept {
  static const PathFunction real = Next<PathFunction>("unlink");
  return RemoveThrough(real, path, false);
}

__attribute__((visibility("default"))) int rmdir(const char* path) noexcept {
  static const PathFunction real = Next<PathFunction>("rmdir");
  return RemoveThrough(real, path, true);
}

__attribute__((visibility("default"))) int remove(const char* path) noexcept {
  static const PathFunction real = Next<PathFunction>("remove");
  struct stat st;
  if (path == nullptr || !CrashLayerWatching() || lstat(path, &st) != 0) return real(path);
  return RemoveThrough(real, path, S_ISDIR(st.st_mode));
}

__attribute__((visibility("default"))) int fsync(int fd) {
  static const SyncFunction real = Next<SyncFunction>("fsync");
  return SyncThrough(real, fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  static const SyncFunction real = Next<SyncFunction>("fdatasync");
  return SyncThrough(real, fd);
}

}  // extern "C"
