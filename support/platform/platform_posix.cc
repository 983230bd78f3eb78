// The platform layer on POSIX systems.
#include "platform/platform.h"

#if !defined(_WIN32)

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <chrono>

#include "pelmarin_recordmgr.h"

namespace pelmarin_support {
namespace platform {

int LastError() { return errno; }

int32_t ErrorStatus(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return PELMARIN_STATUS_FILE_NOT_FOUND;
    case ENAMETOOLONG:
      return PELMARIN_STATUS_INVALID_FILE_NAME;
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

int FileIdentity(const std::string& path, uint64_t* device, uint64_t* inode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  *device = static_cast<uint64_t>(st.st_dev);
  *inode = static_cast<uint64_t>(st.st_ino);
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

bool LoadsModules() { return true; }

std::string OwnDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) {
    return std::string();
  }
  std::string directory, name;
  SplitPath(info.dli_fname, &directory, &name);
  return directory;
}

void* LoadModuleSymbol(const std::string& path, const char* entry, std::string* error) {
  // RTLD_LOCAL: nothing of the module (or of what it links) is seen by the
  // host's own lookups.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot be loaded";
    return nullptr;
  }
  void* symbol = dlsym(module, entry);
  if (symbol == nullptr) *error = std::string("it has no entry ") + entry;
  return symbol;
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

// ---- Lock files ----------------------------------------------------------------
//
// Linux open file description locks (F_OFD_*): owned by the open, released
// by its last close or the end of the process. The file is mapped shared:
// its first 8 bytes hold the counter, and each slot has a 32-bit word that
// its holder bumps when it lets the slot go and a count of its waiters;
// waiters sleep on the word with a futex (which works across processes on a
// shared file mapping), so a slot let go wakes its waiters at once, and one
// without waiters costs no wake. A holder that dies bumps nothing: waiters
// look at the lock again at least every kRecheckMs.

#if defined(__linux__) && defined(F_OFD_SETLK)
#define PELMARIN_HAVE_LOCK_FILES 1
#endif

#if defined(PELMARIN_HAVE_LOCK_FILES)
namespace {

// The mapping: the counter, then a word and a waiter count per slot.
constexpr int kSlotCount = kLockSlots + 3;
constexpr size_t kWordBase = 64;
constexpr size_t kWaitersBase = kWordBase + 4 * kSlotCount;
constexpr off_t kLockFileSize = 16384;
static_assert(kWaitersBase + 4 * kSlotCount <= static_cast<size_t>(kLockFileSize),
              "the slots' words fit the mapping");
constexpr off_t kSlotLockBase = off_t{1} << 20;  // the locked bytes, past the file's end
constexpr int kRecheckMs = 20;

// Lock files open in this process, closed in a forked child: the child's
// copy would keep the parent's locks alive after the parent's end.
constexpr int kTrackedFiles = 256;
std::atomic<int> g_lock_fds[kTrackedFiles];

void CloseInheritedLockFiles() {
  for (std::atomic<int>& slot : g_lock_fds) {
    const int fd = slot.exchange(-1);
    if (fd >= 0) close(fd);
  }
}

void Track(int fd) {
  static const bool registered = [] {
    for (std::atomic<int>& slot : g_lock_fds) slot.store(-1);
    pthread_atfork(nullptr, nullptr, &CloseInheritedLockFiles);
    return true;
  }();
  (void)registered;
  for (std::atomic<int>& slot : g_lock_fds) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd)) return;
  }
}

void Untrack(int fd) {
  for (std::atomic<int>& slot : g_lock_fds) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) return;
  }
}

struct flock SlotRange(int slot, short type) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kSlotLockBase + slot;
  fl.l_len = 1;
  return fl;
}

uint32_t* SlotWord(LockFile* file, int slot) {
  if (file->shared == nullptr) return nullptr;
  return reinterpret_cast<uint32_t*>(static_cast<char*>(file->shared) + kWordBase) + slot;
}

uint32_t* SlotWaiters(LockFile* file, int slot) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(file->shared) + kWaitersBase) + slot;
}

int Fd(const LockFile* file) { return static_cast<int>(file->handle); }

// Another open holds slot.
bool HeldByOther(LockFile* file, int slot) {
  struct flock fl = SlotRange(slot, F_WRLCK);
  if (fcntl(Fd(file), F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

void WaitForWord(uint32_t* word, uint32_t seen, int ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (word == nullptr) {
    // No mapping: look again soon.
    ts.tv_sec = 0;
    ts.tv_nsec = 1000000L;
    nanosleep(&ts, nullptr);
    return;
  }
  syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, nullptr, 0);
}

}  // namespace

// The slot every open holds shared: whoever can take it alone is the last.
constexpr int kUsersSlot = kLockSlots + 2;

int OpenLockFile(const std::string& path, LockFile* file, bool local) {
  // A closing last user may remove the file between this open and the lock
  // of kUsersSlot: then the name is opened again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) return errno;
    struct stat st, now;
    struct flock users = SlotRange(kUsersSlot, F_RDLCK);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return EINVAL;
    }
    if (fcntl(fd, F_OFD_SETLK, &users) != 0 || stat(path.c_str(), &now) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      close(fd);
      struct timespec ts = {0, 1000000L};
      nanosleep(&ts, nullptr);
      continue;
    }
    if (st.st_size < kLockFileSize && ftruncate(fd, kLockFileSize) != 0) {
      const int err = errno;
      close(fd);
      return err;
    }
    void* map = local ? mmap(nullptr, kLockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
    file->handle = fd;
    file->shared = map == MAP_FAILED ? nullptr : map;
    file->path = path;
    Track(fd);
    return 0;
  }
  return EBUSY;
}

void CloseLockFile(LockFile* file) {
  if (file->handle < 0) return;
  if (file->shared != nullptr) munmap(file->shared, kLockFileSize);
  // The last open takes the users' slot alone, and removes the file while
  // it holds it.
  struct flock alone = SlotRange(kUsersSlot, F_WRLCK);
  if (fcntl(Fd(file), F_OFD_SETLK, &alone) == 0) unlink(file->path.c_str());
  Untrack(Fd(file));
  close(Fd(file));
  file->handle = -1;
  file->shared = nullptr;
}

bool TryLockSlot(LockFile* file, int slot) {
  struct flock fl = SlotRange(slot, F_WRLCK);
  return fcntl(Fd(file), F_OFD_SETLK, &fl) == 0;
}

bool TryLockSlotShared(LockFile* file, int slot) {
  struct flock fl = SlotRange(slot, F_RDLCK);
  return fcntl(Fd(file), F_OFD_SETLK, &fl) == 0;
}

void UnlockSlot(LockFile* file, int slot) {
  struct flock fl = SlotRange(slot, F_UNLCK);
  fcntl(Fd(file), F_OFD_SETLK, &fl);
  uint32_t* word = SlotWord(file, slot);
  if (word != nullptr) {
    __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(SlotWaiters(file, slot), __ATOMIC_SEQ_CST) != 0) {
      syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
  }
}

bool WaitForSlot(LockFile* file, int slot, int timeout_ms) {
  if (!HeldByOther(file, slot)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint32_t* word = SlotWord(file, slot);
  // Counted as a waiter first, then the word read, then the lock looked at:
  // a holder that lets go afterwards sees the count and has bumped the word
  // by the time the futex compares it.
  if (word != nullptr) __atomic_fetch_add(SlotWaiters(file, slot), 1u, __ATOMIC_SEQ_CST);
  bool free = false;
  for (;;) {
    const uint32_t seen = word != nullptr ? __atomic_load_n(word, __ATOMIC_SEQ_CST) : 0;
    if (!HeldByOther(file, slot)) {
      free = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    WaitForWord(word, seen, static_cast<int>(left < kRecheckMs ? left + 1 : kRecheckMs));
  }
  if (word != nullptr) __atomic_fetch_sub(SlotWaiters(file, slot), 1u, __ATOMIC_SEQ_CST);
  return free;
}

bool LockSlot(LockFile* file, int slot, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (TryLockSlot(file, slot)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !WaitForSlot(file, slot, static_cast<int>(left))) return false;
  }
}

uint64_t ReadLockCounter(LockFile* file) {
  uint64_t value = 0;
  if (file->shared != nullptr) {
    return __atomic_load_n(static_cast<uint64_t*>(file->shared), __ATOMIC_SEQ_CST);
  }
  if (pread(Fd(file), &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

void WriteLockCounter(LockFile* file, uint64_t value) {
  if (file->shared != nullptr) {
    __atomic_store_n(static_cast<uint64_t*>(file->shared), value, __ATOMIC_SEQ_CST);
    return;
  }
  ssize_t n = pwrite(Fd(file), &value, sizeof value, 0);
  (void)n;
}

#else  // no lock files on this system: writers go without the queue

int OpenLockFile(const std::string& path, LockFile* file, bool local) { return ENOTSUP; }
void CloseLockFile(LockFile* file) {}
bool TryLockSlot(LockFile* file, int slot) { return false; }
bool TryLockSlotShared(LockFile* file, int slot) { return false; }
bool LockSlot(LockFile* file, int slot, int timeout_ms) { return false; }
void UnlockSlot(LockFile* file, int slot) {}
bool WaitForSlot(LockFile* file, int slot, int timeout_ms) { return true; }
uint64_t ReadLockCounter(LockFile* file) { return 0; }
void WriteLockCounter(LockFile* file, uint64_t value) {}

#endif

// ---- Where a data directory lies ----------------------------------------------------

bool OnSharedFileSystem(const std::string& directory, std::string* kind) {
#if defined(__linux__)
  struct statfs st;
  if (statfs(directory.empty() ? "." : directory.c_str(), &st) != 0) return false;
  const char* name = SharedFileSystemName(static_cast<uint64_t>(st.f_type));
  if (name == nullptr) return false;
  *kind = name;
  return true;
#else
  return false;
#endif
}

// ---- Long paths ------------------------------------------------------------------------

bool TooLongForSqlite(const std::string& path) {
  std::string directory, name;
  SplitPath(path, &directory, &name);
  if (directory.empty()) directory = ".";
  // SQLite makes the name absolute and resolves links, as realpath does.
  char* resolved = realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return errno == ENAMETOOLONG;
  const size_t length = strlen(resolved) + 1 + name.size();
  free(resolved);
  // Room for the longest suffix SQLite appends ("-journal") and its zero.
  return length + 16 > kSqlitePathLimit;
}

int OpenDirectoryAlias(const std::string& directory, DirectoryAlias* alias) {
#if defined(__linux__) && defined(O_PATH)
  int fd = open(directory.empty() ? "." : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string prefix = "/proc/self/fd/" + std::to_string(fd) + "/";
  struct stat st;
  // Without /proc the alias names nothing.
  if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return ENAMETOOLONG;
  }
  alias->handle = fd;
  alias->prefix = prefix;
  return 0;
#else
  return ENAMETOOLONG;
#endif
}

void CloseDirectoryAlias(DirectoryAlias* alias) {
  if (alias->handle >= 0) close(static_cast<int>(alias->handle));
  alias->handle = -1;
  alias->prefix.clear();
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace platform
}  // namespace pelmarin_support

#endif
