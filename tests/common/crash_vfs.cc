/*
 * Wraps SQLite's default VFS in a layer that logs changes to database, WAL and journal files, with
 * the old bytes and names needed to take them back, and that can end the process just before a
 * chosen change. Hooks for file calls made outside SQLite feed the same log. ApplyPowerCut later
 * replays that log to find which changes no sync made durable, then undoes them on disk, contents
 * first and names second. The writing side shares one Layer guarded by its mutex, and a
 * thread-local depth keeps the layer's own file calls out of the log. The cut needs just the log
 * and the files, so it can run in another process.
 */
#include "common/crash_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "common/test_platform.h"

namespace pelmarin_test {

// The registered VFS points at this text for its name, so it needs static storage.
const char kCrashVfsName[] = "pelmarin-crash";

namespace {

namespace fs = std::filesystem;

// CrashVfsEnvironment sets these variables for a child process and CrashVfsOptionsFromEnvironment
// reads them there. An unset or empty log variable means that no layer is wanted.
constexpr char kLogVariable[] = "PELMARIN_TEST_CRASH_LOG";
constexpr char kStopAtVariable[] = "PELMARIN_TEST_CRASH_STOP_AT";
constexpr char kStopFilesVariable[] = "PELMARIN_TEST_CRASH_STOP_FILES";
// The unit in which Tear chooses between new bytes, old bytes and garbage.
constexpr int64_t kSector = 512;

// ---- The log ------------------------------------------------------------------
//
// Entries are a fixed header and `length` bytes of payload. A change is
// logged before it is made and a sync after it returned, so that the log
// never claims more durability than the files have; an entry cut short by
// the end of the writer is one whose change was never made.

enum EntryType : uint32_t {
  kOpenEntry = 1,  // file: number; a: kind; payload: path, '\0', identity
  kCreateEntry,    // a: kind; b: 1 for a directory; payload: path (nothing was there)
  kWriteEntry,     // file; a: offset; b: old size; c: bytes written; payload: old bytes
  kResizeEntry,    // file; a: new size (-1: a size hint); b: old size; payload: cut bytes
  kSyncEntry,      // file
  kDirSyncEntry,   // a: kind, 0 for the real VFS's own; payload: directory
  kDeleteEntry,    // a: dirSync; b: kind (0: by its name); payload: path, '\0', where it
                   // went, '\0', identity
  kRenameEntry,    // a: kind; payload: from, '\0', to, '\0', where a file it replaced
                   // went ("": none), '\0', identity
  kFileSyncEntry,  // a: kind; payload: path, '\0', identity (a sync outside SQLite)
  // ReadLog accepts types from kOpenEntry up to this one, so a type added at the end must become
  // the new value here or its entries read as damage.
  kLastEntry = kFileSyncEntry
};

// Written and read back as raw memory, so writer and reader must agree on field order, sizes and
// byte order. Two 4-byte and four 8-byte fields make 40 bytes with no padding between them.
struct EntryHeader {
  uint32_t type;
  uint32_t file;
  int64_t a;
  int64_t b;
  int64_t c;
  uint64_t length;
};

// ApplyPowerCut keeps pointers to these while it works, so the vector that holds them must not
// grow or move once the log is read.
struct Entry {
  EntryHeader h;
  std::string payload;
};

// The parts of a payload separated by zero bytes.
std::vector<std::string> Parts(const std::string& payload) {
  // There is one part more than there are zero bytes, so the first part exists even for an empty
  // payload, and a trailing zero byte gives an empty last part. Callers that index further check
  // the count or rely on how the entry was written.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t zero = payload.find('\0', start);
    parts.push_back(payload.substr(start, zero == std::string::npos ? zero : zero - start));
    if (zero == std::string::npos) break;
    start = zero + 1;
  }
  return parts;
}

// "a/b" gives "a" and a bare "b" gives ".". ApplyPowerCut groups name changes by this text, so it
// has to match the directory names that sync entries carry.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a file is logged under: the path with its links and aliases
// resolved (a directory reached through /proc/self/fd/N in the writer means
// nothing to the process that applies the cut).
std::string Canonical(const std::string& name) {
  // The weak form also resolves a path whose last parts do not exist yet, which a create entry
  // needs because it is logged before the file is there. If resolving fails, the name is used as
  // given.
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::u8path(name), ec);
  std::string s = ec ? name : p.u8string();
  // "dir/" and "dir" are one directory.
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Kind 0 keeps a file out of the log: VfsOpen leaves its id at 0, and its writes and syncs go
// straight to the real VFS without counting toward a stop.
unsigned KindOfOpen(int flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) return kCrashDatabaseFile;
  if (flags & SQLITE_OPEN_WAL) return kCrashWalFile;
  if (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) return kCrashJournalFile;
  return 0;  // temporary files and sub-journals: nothing durable
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The kind of a file SQLite deletes, by its name.
unsigned KindOfName(const std::string& path) {
  // xDelete receives no open flags, so the name has to tell. SQLite puts "-mj" inside a
  // super-journal's name with more characters after it, hence a search there and not a suffix
  // test.
  if (EndsWith(path, "-wal")) return kCrashWalFile;
  if (EndsWith(path, "-journal") || path.find("-mj") != std::string::npos) {
    return kCrashJournalFile;
  }
  return kCrashDatabaseFile;
}

// ---- The layer ----------------------------------------------------------------

struct Layer {
  std::mutex mu;  // the log, the counters, and each logged change with its entry
  // SQLite holds a pointer to this struct while it is registered, so it must stay at one address.
  sqlite3_vfs vfs;
  sqlite3_vfs* real = nullptr;
  bool registered = false;
  CrashVfsOptions options;
  std::FILE* log = nullptr;
  // The directory named after the log plus ".deleted", where deleted and replaced files wait in
  // case the cut brings them back.
  std::string graveyard;
  // Drawn at random when a log is opened, so that processes appending to the same log do not give
  // two files one grave name.
  std::string grave_prefix;
  unsigned long long graves = 0;
  // Starts at 1 because id 0 marks a file that is not logged.
  uint32_t next_file = 1;
  // Changes seen so far of the kinds in options.stop_files; InstallCrashVfs sets it back to 0.
  long stop_count = 0;
  std::atomic<bool> logging{false};  // a log is open
  // Once set, reads, writes, syncs and new locks fail, while closing, unlocking and unmapping
  // still reach the real VFS so that handles and locks are given back.
  std::atomic<bool> frozen{false};
  std::atomic<int> database_opens{0};
};

// Never destroyed: SQLite may still close files through it at exit.
Layer& TheLayer() {
  // The language makes the first call build the object once even when several threads arrive
  // together.
  static Layer* layer = new Layer;
  return *layer;
}

// Set while this thread runs the layer's own code: the file calls it and the
// real VFS make are no changes a program reports (see BeforeOutsideCreate).
thread_local int g_inside = 0;

// A depth and not a flag, so that with nested scopes the state ends when the outermost one does.
struct Inside {
  Inside() { ++g_inside; }
  ~Inside() { --g_inside; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// A new name in the graveyard for a file moved aside. Caller holds mu.
std::string NewGrave(Layer& l, const std::string& path) {
  // With prefix P, the third grave for /tmp/a.db is "<log>.deleted/P-3-a.db". The counter keeps
  // files with the same base name apart, and the base name is there for people reading the
  // directory.
  return l.graveyard + "/" + l.grave_prefix + "-" + std::to_string(++l.graves) + "-" +
         BaseName(path);
}

// Appends one entry and hands it to the system. Caller holds mu.
void Log(Layer& l, uint32_t type, uint32_t file, int64_t a, int64_t b, int64_t c,
         const std::string& payload) {
  // Without a log this does nothing, so callers need not test for one first.
  if (l.log == nullptr) return;
  EntryHeader h{type, file, a, b, c, payload.size()};
  std::fwrite(&h, sizeof h, 1, l.log);
  if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), l.log);
  // An ended process loses what stdio still buffers but not what the system has taken. Flushing
  // here, before the caller makes its change, means that a change found in a file has its entry in
  // the log.
  std::fflush(l.log);
}

// Ends the process before a change when it is the one to stop at. Caller
// holds mu.
void StopIfDue(Layer& l, unsigned kind) {
  // A stop_at of zero or less turns stopping off, and kinds outside stop_files are not counted.
  // With stop_at 3, two matching changes pass and the third ends the process. Callers run this
  // before Log, so the third is neither logged nor made.
  if (l.options.stop_at <= 0 || (kind & l.options.stop_files) == 0) return;
  if (++l.stop_count < l.options.stop_at) return;
  if (l.log != nullptr) std::fflush(l.log);
  // Runs no destructors and no atexit handlers, so SQLite gets no chance to roll back, checkpoint
  // or delete its journal on the way out, just as when the power fails.
  std::_Exit(kPowerCutExitStatus);
}

// SQLite allocates this block and passes it around as sqlite3_file*, so base must stay the first
// member for the casts to hold. The real VFS's own file object follows in the same block at
// kRealOffset. Since path is a std::string, VfsOpen constructs the struct in place and FileClose
// destroys it by hand.
struct CrashFile {
  sqlite3_file base;
  sqlite3_file* real;
  uint32_t id;    // 0: not logged
  unsigned kind;  // CrashFileKind, 0 for files of no durable kind
  bool dir_sync_pending;
  std::string path;
};

// Rounds up to a multiple of 16 so that the real VFS's structure behind this one is aligned: a
// size of 72 gives (72 + 15) / 16 * 16 = 80.
constexpr size_t kRealOffset = (sizeof(CrashFile) + 15) / 16 * 16;

CrashFile* Of(sqlite3_file* f) { return reinterpret_cast<CrashFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }
bool Frozen() { return TheLayer().frozen.load(); }

int64_t SizeOf(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  return real->pMethods->xFileSize(real, &size) == SQLITE_OK ? size : 0;
}

// Reads [offset, offset + n) of the real file, as far as it reaches.
std::string ReadRange(sqlite3_file* real, int64_t offset, int64_t n) {
  // A negative n counts as nothing to read, which is what a truncate to beyond the end or a write
  // starting past it passes in.
  std::string bytes(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
  if (n > 0) real->pMethods->xRead(real, &bytes[0], static_cast<int>(n), offset);
  return bytes;
}

int FileClose(sqlite3_file* f) {
  Inside inside;
  CrashFile* cf = Of(f);
  int rc = SQLITE_OK;
  if (cf->real->pMethods != nullptr) rc = cf->real->pMethods->xClose(cf->real);
  // The memory belongs to SQLite, so the object is destroyed but not freed; without this the path
  // string would leak.
  cf->~CrashFile();
  // A frozen layer still closes the real file, which releases its locks, but reports success
  // whatever the real result was.
  return Frozen() ? SQLITE_OK : rc;
}

int FileRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
}

int FileWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  Inside inside;
  // Failing here keeps a connection that is still open from writing a rollback or checkpoint into
  // files that a test regards as cut off.
  if (Frozen()) return SQLITE_IOERR_WRITE;
  CrashFile* cf = Of(f);
  if (cf->id == 0) return cf->real->pMethods->xWrite(cf->real, buf, amount, offset);
  Layer& l = TheLayer();
  // Held across the entry and the real write, so the order of the log is the order of the changes
  // even between threads. Undo depends on that order.
  std::lock_guard<std::mutex> lock(l.mu);
  StopIfDue(l, cf->kind);
  const int64_t size = SizeOf(cf->real);
  // Only bytes that exist can be saved. A write of 4096 bytes at 4096 into a file of 6144 saves
  // the 2048 bytes from 4096 to 6144; the part beyond the old end is undone by cutting the file
  // back to the logged old size.
  const int64_t old_end = std::min<int64_t>(offset + amount, size);
  Log(l, kWriteEntry, cf->id, offset, size, amount, ReadRange(cf->real, offset, old_end - offset));
  return cf->real->pMethods->xWrite(cf->real, buf, amount, offset);
}

int FileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_TRUNCATE;
  CrashFile* cf = Of(f);
  if (cf->id == 0) return cf->real->pMethods->xTruncate(cf->real, size);
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  StopIfDue(l, cf->kind);
  const int64_t old = SizeOf(cf->real);
  // Saves the tail about to be lost: truncating 8192 bytes to 4096 logs bytes 4096 to 8191. When
  // the new size is larger the payload is empty and the old size alone is enough to undo it.
  Log(l, kResizeEntry, cf->id, size, old, 0, ReadRange(cf->real, size, old - size));
  return cf->real->pMethods->xTruncate(cf->real, size);
}

int FileSync(sqlite3_file* f, int flags) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_FSYNC;
  CrashFile* cf = Of(f);
  if (cf->id == 0) return cf->real->pMethods->xSync(cf->real, flags);
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  // A sync counts as a change to stop at, so a test can cut the power when the data is written but
  // not yet durable.
  StopIfDue(l, cf->kind);
  const int rc = cf->real->pMethods->xSync(cf->real, flags);
  // A failed sync leaves no entry, so the cut still treats the changes before it as not durable.
  if (rc != SQLITE_OK) return rc;
  Log(l, kSyncEntry, cf->id, 0, 0, 0, std::string());
  // The unix VFS syncs the directory too at the first sync of a journal or
  // WAL it opened for creating, which makes its creation durable.
  if (cf->dir_sync_pending) {
    cf->dir_sync_pending = false;
    // Kind 0 tells CountLoggedChanges to skip this entry, since it comes along with the file sync
    // that StopIfDue has already counted.
    Log(l, kDirSyncEntry, 0, 0, 0, 0, DirectoryOf(cf->path));
  }
  return rc;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_FSTAT;
  return Real(f)->pMethods->xFileSize(Real(f), size);
}

int FileLock(sqlite3_file* f, int level) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_LOCK;
  return Real(f)->pMethods->xLock(Real(f), level);
}

// Goes through even when frozen, so that other connections are not left waiting on a lock of a
// connection that has been given up.
int FileUnlock(sqlite3_file* f, int level) {
  Inside inside;
  return Real(f)->pMethods->xUnlock(Real(f), level);
}

int FileCheckReservedLock(sqlite3_file* f, int* out) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}

int FileControl(sqlite3_file* f, int op, void* arg) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR;
  CrashFile* cf = Of(f);
  if (op == SQLITE_FCNTL_SIZE_HINT && cf->id != 0) {
    // The real VFS may grow the file for the hint (it does, beyond its
    // memory map): the old size is what a cut restores.
    Layer& l = TheLayer();
    std::lock_guard<std::mutex> lock(l.mu);
    StopIfDue(l, cf->kind);
    // The size the hint leads to is not known here, so -1 is logged and Undo works out the grown
    // range from the file's length at that point of the undoing.
    Log(l, kResizeEntry, cf->id, -1, SizeOf(cf->real), 0, std::string());
    return cf->real->pMethods->xFileControl(cf->real, op, arg);
  }
  return cf->real->pMethods->xFileControl(cf->real, op, arg);
}

int FileSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }

int FileDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

int FileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  Inside inside;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  // kIoMethods claims version 3 for whatever file lies below, so SQLite may call methods the real
  // file lacks. The shared memory and mapping methods therefore test the real version and pointer
  // first.
  if (Frozen() || m->iVersion < 2 || m->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(Real(f), region, size, extend, out);
}

int FileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  Inside inside;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 2 || m->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  // Taking a lock fails once frozen, but releasing one is let through.
  if (Frozen() && (flags & SQLITE_SHM_UNLOCK) == 0) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(Real(f), offset, n, flags);
}

void FileShmBarrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier != nullptr) m->xShmBarrier(Real(f));
}

int FileShmUnmap(sqlite3_file* f, int delete_flag) {
  Inside inside;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 2 || m->xShmUnmap == nullptr) return SQLITE_OK;
  // A frozen connection leaves the shared memory file in place, as a process that died would;
  // ApplyPowerCut removes it later.
  return m->xShmUnmap(Real(f), Frozen() ? 0 : delete_flag);
}

int FileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  Inside inside;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  *out = nullptr;
  // Success with a null pointer tells SQLite that no mapping is available, so it falls back to
  // xRead, which reports the error when frozen.
  if (Frozen() || m->iVersion < 3 || m->xFetch == nullptr) return SQLITE_OK;
  return m->xFetch(Real(f), offset, amount, out);
}

int FileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  Inside inside;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 3 || m->xUnfetch == nullptr) return SQLITE_OK;
  return m->xUnfetch(Real(f), offset, p);
}

// One table serves files of whatever kind. The entries are positional, in the order that
// sqlite3_io_methods declares them.
const sqlite3_io_methods kIoMethods = {
    3,
    FileClose,
    FileRead,
    FileWrite,
    FileTruncate,
    FileSync,
    FileSize,
    FileLock,
    FileUnlock,
    FileCheckReservedLock,
    FileControl,
    FileSectorSize,
    FileDeviceCharacteristics,
    FileShmMap,
    FileShmLock,
    FileShmBarrier,
    FileShmUnmap,
    FileFetch,
    FileUnfetch,
};

sqlite3_vfs* RealVfs() { return TheLayer().real; }

int VfsOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  Inside inside;
  Layer& l = TheLayer();
  CrashFile* cf = new (f) CrashFile();
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open. Leaving it null
  // until the end means the failure paths below must clean up themselves, and that no half-built
  // file is used.
  cf->base.pMethods = nullptr;
  cf->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  // Lets the failure path and FileClose tell whether the real VFS set up its file and so needs its
  // xClose.
  cf->real->pMethods = nullptr;
  if (Frozen()) {
    cf->~CrashFile();
    return SQLITE_CANTOPEN;
  }
  // SQLite passes a null name for a temporary file that it wants deleted on close; there is
  // nothing durable to track in it.
  const unsigned kind = name != nullptr ? KindOfOpen(flags) : 0;
  std::unique_lock<std::mutex> lock(l.mu);
  // Settled once per open: a file opened while no log was active keeps id 0, and stays unlogged
  // even if a log is opened later.
  const bool logged = kind != 0 && l.log != nullptr;
  if (logged) cf->path = Canonical(name);
  if (logged && (flags & SQLITE_OPEN_CREATE) != 0) {
    int exists = 0;
    RealVfs()->xAccess(RealVfs(), name, SQLITE_ACCESS_EXISTS, &exists);
    // SQLite passes the create flag for existing files too, so this check decides whether a
    // creation is logged. The entry is written before the real open; the file's identity follows
    // in the open entry, as it exists only once the file does.
    if (!exists) {
      StopIfDue(l, kind);
      Log(l, kCreateEntry, 0, kind, 0, 0, cf->path);
    }
  }
  const int rc = RealVfs()->xOpen(RealVfs(), name, cf->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite will not close this file because base.pMethods is still null, so whatever the real
    // VFS left open is closed here.
    if (cf->real->pMethods != nullptr) cf->real->pMethods->xClose(cf->real);
    cf->~CrashFile();
    return rc;
  }
  cf->kind = kind;
  // Counted whether or not a log is open, so the count also works for a layer installed without
  // one.
  if (kind == kCrashDatabaseFile) ++l.database_opens;
  if (logged) {
    cf->id = l.next_file++;
    std::string identity;
    FileIdentityOf(cf->path, &identity);
    // The cut follows files by identity and not by name, so that writes stay tied to their file
    // through renames and deletions.
    Log(l, kOpenEntry, cf->id, kind, 0, 0, cf->path + std::string(1, '\0') + identity);
    // As the unix VFS: a journal or WAL opened for creating has its
    // directory synced at its first sync.
    cf->dir_sync_pending =
        (flags & SQLITE_OPEN_CREATE) != 0 && (kind == kCrashWalFile || kind == kCrashJournalFile);
  }
  // Set last, once the real file is open and the fields are filled in, because from here SQLite
  // may call the methods.
  cf->base.pMethods = &kIoMethods;
  return SQLITE_OK;
}

int VfsDelete(sqlite3_vfs*, const char* name, int dir_sync) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_DELETE;
  Layer& l = TheLayer();
  std::unique_lock<std::mutex> lock(l.mu);
  if (l.log == nullptr) return RealVfs()->xDelete(RealVfs(), name, dir_sync);
  std::string identity;
  // A name for which no identity is found, such as a missing file, is left to the real VFS so that
  // SQLite gets the error code it expects.
  if (!FileIdentityOf(name, &identity)) return RealVfs()->xDelete(RealVfs(), name, dir_sync);
  const std::string path = Canonical(name);
  StopIfDue(l, KindOfName(path));
  const std::string grave = NewGrave(l, path);
  // The kind in b stays 0 for SQLite's own deletions; CountLoggedChanges then works it out from
  // the path with KindOfName, as the stop check above does.
  Log(l, kDeleteEntry, 0, dir_sync, 0, 0,
      path + std::string(1, '\0') + grave + std::string(1, '\0') + identity);
  // Moved aside rather than removed, so that a cut can bring it back.
  std::error_code ec;
  fs::rename(fs::u8path(name), fs::u8path(grave), ec);
  // A rename can fail, for instance between two file systems. Then a copy goes to the grave and
  // the real VFS removes the original.
  if (ec) {
    fs::copy_file(fs::u8path(name), fs::u8path(grave), fs::copy_options::overwrite_existing, ec);
    const int rc = RealVfs()->xDelete(RealVfs(), name, 0);
    if (rc != SQLITE_OK) return rc;
  }
  // This entry makes the cut treat the deletion as durable; without it the deletion can still be
  // undone. The unix VFS tests the same bit of the argument.
  if (dir_sync & 1) Log(l, kDirSyncEntry, 0, 0, 0, 0, DirectoryOf(path));
  return SQLITE_OK;
}

int VfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  Inside inside;
  if (Frozen()) return SQLITE_IOERR_ACCESS;
  return RealVfs()->xAccess(RealVfs(), name, flags, out);
}

// From here on the calls pass through even when frozen, as they change no database file. They hand
// over the real VFS's own pointer, since it looks up its private data there and not in this
// layer's struct.
int VfsFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return RealVfs()->xFullPathname(RealVfs(), name, n, out);
}

void* VfsDlOpen(sqlite3_vfs*, const char* name) { return RealVfs()->xDlOpen(RealVfs(), name); }
void VfsDlError(sqlite3_vfs*, int n, char* out) { RealVfs()->xDlError(RealVfs(), n, out); }
void (*VfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return RealVfs()->xDlSym(RealVfs(), handle, symbol);
}
void VfsDlClose(sqlite3_vfs*, void* handle) { RealVfs()->xDlClose(RealVfs(), handle); }
int VfsRandomness(sqlite3_vfs*, int n, char* out) {
  return RealVfs()->xRandomness(RealVfs(), n, out);
}
int VfsSleep(sqlite3_vfs*, int microseconds) { return RealVfs()->xSleep(RealVfs(), microseconds); }
int VfsCurrentTime(sqlite3_vfs*, double* out) { return RealVfs()->xCurrentTime(RealVfs(), out); }
int VfsGetLastError(sqlite3_vfs*, int n, char* out) {
  return RealVfs()->xGetLastError != nullptr ? RealVfs()->xGetLastError(RealVfs(), n, out) : 0;
}
// This call needs a VFS of version 2 and the system call functions below need version 3;
// InstallCrashVfs refuses an older one, so they are called without a test.
int VfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return RealVfs()->xCurrentTimeInt64(RealVfs(), out);
}
int VfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return RealVfs()->xSetSystemCall(RealVfs(), name, p);
}
sqlite3_syscall_ptr VfsGetSystemCall(sqlite3_vfs*, const char* name) {
  return RealVfs()->xGetSystemCall(RealVfs(), name);
}
const char* VfsNextSystemCall(sqlite3_vfs*, const char* name) {
  return RealVfs()->xNextSystemCall(RealVfs(), name);
}

// Opens the log named in the options (closing any other). Caller holds mu.
bool OpenLog(Layer& l, std::string* why) {
  Inside inside;
  if (l.log != nullptr) std::fclose(l.log);
  l.log = nullptr;
  l.logging = false;
  // An empty path is no error: the layer then counts database opens and can be frozen, but logs
  // nothing and stops nowhere.
  if (l.options.log_path.empty()) return true;
  // Appending lets several processes run one after another add to one log, which the cut then
  // reads as a single history.
  l.log = std::fopen(l.options.log_path.c_str(), "ab");
  if (l.log == nullptr) {
    *why = "cannot open the crash log " + l.options.log_path;
    return false;
  }
  l.graveyard = l.options.log_path + ".deleted";
  std::error_code ec;
  fs::create_directories(fs::u8path(l.graveyard), ec);
  std::random_device random;
  l.grave_prefix = std::to_string(random()) + std::to_string(random());
  l.logging = true;
  return true;
}

}  // namespace

// The stop files become a comma list, "db,wal" for a mask of those two. A stop_at that is not
// positive becomes an empty string, which the reading side turns back into 0.
std::map<std::string, std::string> CrashVfsEnvironment(const CrashVfsOptions& options) {
  std::string files;
  const std::pair<unsigned, const char*> names[] = {{kCrashDatabaseFile, "db"},
                                                    {kCrashWalFile, "wal"},
                                                    {kCrashJournalFile, "journal"},
                                                    {kCrashOtherFile, "other"}};
  for (const auto& n : names) {
    if (options.stop_files & n.first) files += std::string(files.empty() ? "" : ",") + n.second;
  }
  return {{kLogVariable, options.log_path},
          {kStopAtVariable, options.stop_at > 0 ? std::to_string(options.stop_at) : ""},
          {kStopFilesVariable, files}};
}

bool CrashVfsOptionsFromEnvironment(CrashVfsOptions* options) {
  const char* log = std::getenv(kLogVariable);
  // Returns before options is touched, so the caller keeps its own values when no log is named.
  if (log == nullptr || *log == '\0') return false;
  *options = CrashVfsOptions();
  options->log_path = log;
  if (const char* stop = std::getenv(kStopAtVariable)) options->stop_at = std::atol(stop);
  if (const char* files = std::getenv(kStopFilesVariable)) {
    const std::string s = files;
    unsigned mask = 0;
    // Plain substring searches are enough because none of the four names occurs inside another.
    if (s.find("db") != std::string::npos) mask |= kCrashDatabaseFile;
    if (s.find("wal") != std::string::npos) mask |= kCrashWalFile;
    if (s.find("journal") != std::string::npos) mask |= kCrashJournalFile;
    if (s.find("other") != std::string::npos) mask |= kCrashOtherFile;
    // An empty or unknown list leaves the default of CrashVfsOptions in place instead of a mask
    // that matches nothing.
    if (mask != 0) options->stop_files = mask;
  }
  return true;
}

bool InstallCrashVfs(const CrashVfsOptions& options, bool as_default, std::string* why) {
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  // A second call is allowed: it takes the new options, starts counting from zero, thaws the layer
  // and opens the new log.
  l.options = options;
  l.stop_count = 0;
  l.frozen = false;
  if (!OpenLog(l, why)) return false;
  // Must come before the lookup below. With the layer already the default VFS, sqlite3_vfs_find
  // would return the layer itself, and it would end up calling itself.
  if (l.registered) {
    if (as_default) sqlite3_vfs_register(&l.vfs, 1);
    return true;
  }
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) {
    *why = "SQLite has no default VFS";
    return false;
  }
  // The layer offers a version 3 VFS and forwards those members unconditionally, so the one below
  // has to have them.
  if (real->iVersion < 3) {
    *why = std::string("the default VFS ") + real->zName + " is of version " +
           std::to_string(real->iVersion) + ", not 3";
    return false;
  }
  l.real = real;
  std::memset(&l.vfs, 0, sizeof l.vfs);
  l.vfs.iVersion = 3;
  // SQLite allocates this many bytes per file: the CrashFile rounded up, then the real VFS's
  // structure.
  l.vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  l.vfs.mxPathname = real->mxPathname;
  l.vfs.zName = kCrashVfsName;
  l.vfs.xOpen = VfsOpen;
  l.vfs.xDelete = VfsDelete;
  l.vfs.xAccess = VfsAccess;
  l.vfs.xFullPathname = VfsFullPathname;
  l.vfs.xDlOpen = VfsDlOpen;
  l.vfs.xDlError = VfsDlError;
  l.vfs.xDlSym = VfsDlSym;
  l.vfs.xDlClose = VfsDlClose;
  l.vfs.xRandomness = VfsRandomness;
  l.vfs.xSleep = VfsSleep;
  l.vfs.xCurrentTime = VfsCurrentTime;
  l.vfs.xGetLastError = VfsGetLastError;
  l.vfs.xCurrentTimeInt64 = VfsCurrentTimeInt64;
  l.vfs.xSetSystemCall = VfsSetSystemCall;
  l.vfs.xGetSystemCall = VfsGetSystemCall;
  l.vfs.xNextSystemCall = VfsNextSystemCall;
  if (sqlite3_vfs_register(&l.vfs, as_default ? 1 : 0) != SQLITE_OK) {
    *why = "sqlite3_vfs_register failed";
    return false;
  }
  l.registered = true;
  return true;
}

void UninstallCrashVfs() {
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.registered) {
    sqlite3_vfs_unregister(&l.vfs);
    // Makes the wrapped VFS the default again, whether or not the layer had been the default.
    sqlite3_vfs_register(l.real, 1);
    l.registered = false;
  }
  if (l.log != nullptr) std::fclose(l.log);
  l.log = nullptr;
  l.logging = false;
  l.frozen = false;
  // Reset here and not in InstallCrashVfs, so the count runs on when the layer is merely given new
  // options.
  l.database_opens = 0;
}

// Takes no lock, so a call that is already past its check still finishes; later calls see the
// flag.
void FreezeCrashVfs() { TheLayer().frozen = true; }

int CrashVfsDatabaseOpens() { return TheLayer().database_opens.load(); }

// ---- Changes outside SQLite ----------------------------------------------------

bool CrashLayerWatching() { return g_inside == 0 && TheLayer().logging.load(); }

void BeforeOutsideCreate(const std::string& path, bool directory) {
  if (!CrashLayerWatching()) return;
  Inside inside;
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  // The check above runs without the lock, so the log may have been closed in the meantime.
  if (l.log == nullptr) return;
  std::error_code ec;
  // symlink_status looks at a link itself, so a link whose target is missing counts as something
  // that is there.
  if (fs::exists(fs::symlink_status(fs::u8path(path), ec))) return;  // the call fails or opens it
  StopIfDue(l, kCrashOtherFile);
  Log(l, kCreateEntry, 0, kCrashOtherFile, directory ? 1 : 0, 0, Canonical(path));
}

void BeforeOutsideRename(const std::string& from, const std::string& to) {
  if (!CrashLayerWatching()) return;
  Inside inside;
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.log == nullptr) return;
  std::string identity, replaced_identity;
  if (!FileIdentityOf(from, &identity)) return;  // the call fails
  // Nothing has been renamed or moved aside yet, so a stop here leaves both names as they were.
  StopIfDue(l, kCrashOtherFile);
  const std::string to_name = Canonical(to);
  std::string replaced;
  std::error_code ec;
  // When both names already belong to the same file the rename replaces nothing, so nothing is
  // kept.
  if (FileIdentityOf(to, &replaced_identity) && replaced_identity != identity &&
      fs::is_regular_file(fs::u8path(to), ec)) {
    // The file the rename replaces, kept under a second name.
    replaced = NewGrave(l, to_name);
    // Done before the caller's rename, after which the old file might have no name left. A link
    // keeps the same file with its identity; the copy below is for file systems that cannot link.
    fs::create_hard_link(fs::u8path(to), fs::u8path(replaced), ec);
    if (ec) fs::copy_file(fs::u8path(to), fs::u8path(replaced), ec);
    // An empty name in the entry tells the cut that there is no replaced file to put back.
    if (ec) replaced.clear();
  }
  const std::string zero(1, '\0');
  Log(l, kRenameEntry, 0, kCrashOtherFile, 0, 0,
      Canonical(from) + zero + to_name + zero + replaced + zero + identity);
}

// False means nothing was done and the caller must make the real call itself. True means the
// removal was handled here, with 0 or -1 in *result and errno set on failure, as unlink or rmdir
// would report it.
bool RemoveOutside(const std::string& path, bool directory, int* result) {
  if (!CrashLayerWatching()) return false;
  Inside inside;
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.log == nullptr) return false;
  std::error_code ec;
  const fs::path p = fs::u8path(path);
  const fs::file_status status = fs::symlink_status(p, ec);
  if (ec || !fs::exists(status)) return false;
  // What the real call would refuse, it refuses.
  if (fs::is_directory(status) != directory) return false;
  if (directory && !fs::is_empty(p, ec)) return false;
  std::string identity;
  FileIdentityOf(path, &identity);
  const std::string name = Canonical(path);
  StopIfDue(l, kCrashOtherFile);
  const std::string grave = NewGrave(l, name);
  const std::string zero(1, '\0');
  // a is 0 because an outside removal syncs no directory, and b names the kind outright so that
  // counting does not guess it from the path.
  Log(l, kDeleteEntry, 0, 0, kCrashOtherFile, 0, name + zero + grave + zero + identity);
  // Moved aside rather than removed, so that a cut can bring it back.
  fs::rename(p, fs::u8path(grave), ec);
  if (!ec) {
    *result = 0;
    return true;
  }
  // A directory that gets this far is empty, so there is no content to keep before it is removed.
  if (!directory) fs::copy_file(p, fs::u8path(grave), ec);
  fs::remove(p, ec);
  if (ec) errno = ec.value();
  *result = ec ? -1 : 0;
  return true;
}

void BeforeOutsideSync(const std::string& path, bool directory) {
  (void)path;
  (void)directory;
  if (!CrashLayerWatching()) return;
  Inside inside;
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  // Makes the sync a point to stop at. Nothing is logged yet, since it has not happened.
  if (l.log != nullptr) StopIfDue(l, kCrashOtherFile);
}

void AfterOutsideSync(const std::string& path, bool directory) {
  if (!CrashLayerWatching()) return;
  Inside inside;
  Layer& l = TheLayer();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.log == nullptr) return;
  const std::string name = Canonical(path);
  if (directory) {
    // Logs the directory itself, not its parent, because syncing a directory makes the names
    // inside it durable. The kind makes it count as a change of its own.
    Log(l, kDirSyncEntry, 0, kCrashOtherFile, 0, 0, name);
    return;
  }
  std::string identity;
  // The cut matches a sync to pending writes by identity, so without one the entry would have no
  // effect.
  if (FileIdentityOf(path, &identity)) {
    Log(l, kFileSyncEntry, 0, kCrashOtherFile, 0, 0, name + std::string(1, '\0') + identity);
  }
}

// ---- The cut --------------------------------------------------------------------

namespace {

bool ReadLog(const std::string& path, std::vector<Entry>* entries, std::string* error) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) {
    *error = "cannot read the crash log " + path;
    return false;
  }
  for (;;) {
    Entry e;
    // Ends quietly at the end of the log and also on a header cut short, which belongs to a change
    // that was not made.
    if (!in.read(reinterpret_cast<char*>(&e.h), sizeof e.h)) break;
    // Checked before the payload is allocated, so a damaged length cannot ask for more than 4 GiB.
    if (e.h.type < kOpenEntry || e.h.type > kLastEntry || e.h.length > (1ull << 32)) {
      *error = "the crash log " + path + " is damaged";
      return false;
    }
    e.payload.resize(static_cast<size_t>(e.h.length));
    if (e.h.length > 0 && !in.read(&e.payload[0], static_cast<std::streamsize>(e.h.length))) {
      break;  // cut short: its change was never made
    }
    entries->push_back(std::move(e));
  }
  return true;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::u8path(path), ec);
}

// An empty identity matches nothing, so a file whose identity was not recorded is not taken for
// another.
bool IdentityIs(const std::string& path, const std::string& identity) {
  std::string now;
  return !identity.empty() && FileIdentityOf(path, &now) && now == identity;
}

// Where the file of this identity is now: one of the names it had, or
// another name in one of their directories (a link made outside the layer).
std::string Locate(const std::string& identity, const std::vector<std::string>& names) {
  // Newest name first, as that is where the file most likely is. The identity is compared as well,
  // because a name may by now belong to a different file.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (IdentityIs(*it, identity)) return *it;
  }
  std::set<std::string> dirs;
  for (const std::string& n : names) dirs.insert(DirectoryOf(n));
  for (const std::string& dir : dirs) {
    std::error_code ec;
    // A directory that cannot be read yields an empty iteration through the error code, and the
    // search moves on to the next.
    for (const fs::directory_entry& d : fs::directory_iterator(fs::u8path(dir), ec)) {
      std::error_code ec2;
      if (!d.is_regular_file(ec2)) continue;
      const std::string p = d.path().u8string();
      if (IdentityIs(p, identity)) return p;
    }
  }
  return std::string();
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // For an empty file this marks s as failed and not in, and s.str() is simply empty, so an empty
  // file reads as success.
  s << in.rdbuf();
  *bytes = s.str();
  return true;
}

// Rewrites the file in place (the same file, so that its other names see
// the new content too).
bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Growing fills with zero bytes, as a file extended past its end reads.
void Resize(std::string* s, int64_t size) {
  s->resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
}

// The file's content with its pending changes undone, newest first, and
// the byte ranges those changes touched.
void Undo(const std::string& current, const std::vector<const Entry*>& pending,
          std::string* durable, std::vector<std::pair<int64_t, int64_t>>* touched) {
  *durable = current;
  // An entry holds the bytes and size from just before its own change, so it fits only once the
  // later changes are off. Taken oldest first, an older state would be overwritten with a newer
  // one.
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const Entry& e = **it;
    const int64_t now = static_cast<int64_t>(durable->size());
    if (e.h.type == kWriteEntry) {
      const int64_t offset = e.h.a;
      const int64_t n = static_cast<int64_t>(e.payload.size());
      if (n > 0) {
        // Makes room first, so that the copy stays inside the string even if the file is now
        // shorter than the saved bytes reach.
        if (offset + n > now) Resize(durable, offset + n);
        std::memcpy(&(*durable)[static_cast<size_t>(offset)], e.payload.data(), e.payload.size());
      }
      // For a 4096-byte write at 4096 into a file of 6144, the 2048 saved bytes go back at 4096
      // and the file shrinks from 8192 to 6144. The touched range is still the full write, 4096 to
      // 8192.
      Resize(durable, e.h.b);
      touched->push_back({offset, offset + e.h.c});
    } else {  // a resize
      const int64_t old = e.h.b;
      // Undoing a truncate from 8192 to 4096 puts 4096 bytes back at 4096 and marks 4096 to 8192
      // as touched. A size hint saved no bytes, so just the size goes back.
      const int64_t cut_at = e.h.a >= 0 ? e.h.a : old;
      const int64_t n = static_cast<int64_t>(e.payload.size());
      if (n > 0) {
        Resize(durable, std::max(now, cut_at + n));
        std::memcpy(&(*durable)[static_cast<size_t>(cut_at)], e.payload.data(), e.payload.size());
      }
      Resize(durable, old);
      // For a hint the new size is unknown, so the file's length before this step stands in: one
      // that grew 4096 to 12288 marks that range as touched.
      const int64_t lo = std::min(old, e.h.a >= 0 ? e.h.a : now);
      const int64_t hi = std::max(old, e.h.a >= 0 ? e.h.a : now);
      touched->push_back({lo, hi});
    }
  }
}

// What a power cut leaves of a file: per sector that a pending change
// touched, the current bytes, the durable ones, or garbage in the bytes
// written; the size at the durable or the current end or a sector between.
std::string Tear(const std::string& current, const std::string& durable,
                 const std::vector<std::pair<int64_t, int64_t>>& touched, std::mt19937& random,
                 CutReport* report) {
  const int64_t cur = static_cast<int64_t>(current.size());
  const int64_t dur = static_cast<int64_t>(durable.size());
  int64_t size = cur;
  if (cur != dur) {
    const int64_t lo = std::min(cur, dur), hi = std::max(cur, dur);
    // With ends at 1000 and 3000, first is 2 and last is 2999 / 512 = 5, so the file may end at
    // 1024, 1536, 2048 or 2560. Between 512 and 1024 no boundary lies strictly inside, first
    // exceeds last, and the size stays at the current end.
    const int64_t first = lo / kSector + 1, last = (hi - 1) / kSector;  // boundaries between
    switch (random() % 3) {
      case 0:
        size = dur;
        break;
      case 1:
        size = cur;
        break;
      default:
        if (first <= last) {
          size =
              (first + static_cast<int64_t>(random() % static_cast<uint64_t>(last - first + 1))) *
              kSector;
        }
    }
  }
  // Covers the longer of the two contents, so the lookups below stay in range whichever size was
  // drawn. Touched ranges can reach further when a file grew and shrank again, and are clipped to
  // it.
  const int64_t span = std::max(size, std::max(cur, dur));
  std::vector<bool> written(static_cast<size_t>(span), false);
  for (const auto& r : touched) {
    for (int64_t i = std::max<int64_t>(r.first, 0); i < r.second && i < span; ++i) {
      written[static_cast<size_t>(i)] = true;
    }
  }
  std::string out(static_cast<size_t>(size), '\0');
  for (int64_t from = 0; from < size; from += kSector) {
    const int64_t to = std::min(size, from + kSector);
    bool any = false;
    // A sector without a touched byte draws no choice and is not counted, as a power cut has no
    // write there to tear.
    for (int64_t i = from; i < to && !any; ++i) any = written[static_cast<size_t>(i)];
    enum { kKeep, kUndo, kGarble } choice = kKeep;
    if (any) {
      choice = static_cast<decltype(choice)>(random() % 3);
      ++(choice == kKeep   ? report->sectors_kept
         : choice == kUndo ? report->sectors_undone
                           : report->sectors_garbled);
    }
    for (int64_t i = from; i < to; ++i) {
      const size_t k = static_cast<size_t>(i);
      // The drawn size may lie past the current end when a truncate was not durable; the bytes
      // there come from the durable content.
      const char kept = i < cur ? current[k] : i < dur ? durable[k] : '\0';
      if (!written[k] || choice == kKeep) {
        out[k] = kept;  // bytes no pending change touched are the same in both
      } else if (choice == kUndo) {
        // Past the durable end there are no old bytes. If the new size survived but the data did
        // not, the sector reads as zeros.
        out[k] = i < dur ? durable[k] : '\0';
      } else {
        out[k] = static_cast<char>(random() & 0xFF);
      }
    }
  }
  return out;
}

}  // namespace

// Counts the entries that StopIfDue counts as changes, so a run repeating the same changes can be
// stopped at 1 through n to try them in turn. A failed sync is counted there but has no entry
// here. An unreadable or damaged log gives -1.
long CountLoggedChanges(const std::string& log_path, unsigned files) {
  std::vector<Entry> entries;
  std::string error;
  if (!ReadLog(log_path, &entries, &error)) return -1;
  std::map<uint32_t, unsigned> kinds;
  long n = 0;
  for (const Entry& e : entries) {
    switch (e.h.type) {
      case kOpenEntry:
        // Later entries carry just the file number, so the kind is remembered here. Opening is not
        // a change in itself.
        kinds[e.h.file] = static_cast<unsigned>(e.h.a);
        break;
      case kCreateEntry:
        if (static_cast<unsigned>(e.h.a) & files) ++n;
        break;
      case kWriteEntry:
      case kResizeEntry:
      case kSyncEntry:
        // A number without an open entry has kind 0 and is not counted.
        if (kinds[e.h.file] & files) ++n;
        break;
      case kDeleteEntry: {
        const unsigned kind =
            e.h.b != 0 ? static_cast<unsigned>(e.h.b) : KindOfName(Parts(e.payload)[0]);
        if (kind & files) ++n;
        break;
      }
      case kRenameEntry:
      case kFileSyncEntry:
      case kDirSyncEntry:  // the real VFS's own (kind 0) come with a change counted already
        if (static_cast<unsigned>(e.h.a) & files) ++n;
        break;
      default:
        break;
    }
  }
  return n;
}

std::string CutReport::ToString() const {
  std::ostringstream s;
  s << files << " files with changes not durable, " << bytes_changed << " bytes changed; sectors "
    << sectors_kept << " kept, " << sectors_undone << " undone, " << sectors_garbled << " garbled; "
    << creations_undone << " creations, " << renames_undone << " renames and " << deletions_undone
    << " deletions undone";
  return s.str();
}

bool ApplyPowerCut(const std::string& log_path, CutModel model, unsigned seed, CutReport* report,
                   std::string* error) {
  *report = CutReport();
  std::vector<Entry> entries;
  if (!ReadLog(log_path, &entries, error)) return false;
  // The same seed, log and files lead to the same cut, so a failing case can be repeated.
  std::mt19937 random(seed);
  // When false, sync entries clear nothing and the cut takes back what was logged from the very
  // start.
  const bool syncs_count = model != CutModel::kLoseSyncedToo;

  struct Open {
    std::string path, identity;
  };
  // The names a file was logged under, oldest first, and its content changes not yet covered by a
  // sync.
  struct File {
    std::vector<std::string> names;
    std::vector<const Entry*> pending;
  };
  std::map<uint32_t, Open> opens;
  std::map<std::string, File> files;                         // by identity
  std::map<std::string, std::vector<const Entry*>> dir_ops;  // by directory
  std::map<const Entry*, std::string> created;               // a creation's file, once opened
  std::set<std::string> databases;
  // Replays the log in order: changes join a pending list and syncs empty it, so what remains at
  // the end is what the power cut may take.
  for (const Entry& e : entries) {
    switch (e.h.type) {
      case kOpenEntry: {
        const std::vector<std::string> parts = Parts(e.payload);
        Open o{parts[0], parts.size() > 1 ? parts[1] : std::string()};
        opens[e.h.file] = o;
        if (!o.identity.empty()) files[o.identity].names.push_back(o.path);
        if (e.h.a == kCrashDatabaseFile) databases.insert(o.path);
        // Ties a creation that is still pending to the file just opened under that path. The undo
        // below can then tell that file from a later one of the same name.
        for (auto& d : dir_ops[DirectoryOf(o.path)]) {
          if (d->h.type == kCreateEntry && d->payload == o.path && created[d].empty()) {
            created[d] = o.identity;
          }
        }
        break;
      }
      case kCreateEntry:
        dir_ops[DirectoryOf(e.payload)].push_back(&e);
        break;
      case kWriteEntry:
      case kResizeEntry: {
        const std::string& id = opens[e.h.file].identity;
        if (!id.empty()) files[id].pending.push_back(&e);
        break;
      }
      case kSyncEntry: {
        const std::string& id = opens[e.h.file].identity;
        // Clears the writes made through other handles of the same file too, as a sync covers the
        // file and not the handle.
        if (syncs_count && !id.empty()) files[id].pending.clear();
        break;
      }
      case kDirSyncEntry:
        if (syncs_count) dir_ops[e.payload].clear();
        break;
      case kDeleteEntry: {
        const std::vector<std::string> parts = Parts(e.payload);
        if (parts.size() < 3) break;
        dir_ops[DirectoryOf(parts[0])].push_back(&e);
        // The deleted file now lies in its grave. Adding that name lets its pending content be
        // undone there before the deletion is.
        if (!parts[2].empty()) files[parts[2]].names.push_back(parts[1]);
        break;
      }
      case kRenameEntry: {
        // Durable with the directory of its new name.
        const std::vector<std::string> parts = Parts(e.payload);
        if (parts.size() < 4) break;
        dir_ops[DirectoryOf(parts[1])].push_back(&e);
        if (!parts[3].empty()) files[parts[3]].names.push_back(parts[1]);
        break;
      }
      case kFileSyncEntry: {
        const std::vector<std::string> parts = Parts(e.payload);
        if (syncs_count && parts.size() > 1 && !parts[1].empty()) files[parts[1]].pending.clear();
        break;
      }
      default:
        break;
    }
  }

  // File contents first, wherever each file is now.
  for (auto& f : files) {
    if (f.second.pending.empty()) continue;
    const std::string where = Locate(f.first, f.second.names);
    if (where.empty()) continue;  // removed outside the layer: for good
    std::string current, durable, result;
    if (!ReadWhole(where, &current)) {
      *error = "cannot read " + where;
      return false;
    }
    std::vector<std::pair<int64_t, int64_t>> touched;
    Undo(current, f.second.pending, &durable, &touched);
    ++report->files;
    // The torn model mixes old, new and garbage; the other models leave exactly the durable
    // content.
    result = model == CutModel::kTorn ? Tear(current, durable, touched, random, report) : durable;
    if (result == current) continue;
    for (size_t i = 0; i < std::max(result.size(), current.size()); ++i) {
      // Where the lengths differ, the bytes beyond the shorter content count as changed.
      if (i >= result.size() || i >= current.size() || result[i] != current[i]) {
        ++report->bytes_changed;
      }
    }
    if (!WriteWhole(where, result)) {
      *error = "cannot write " + where;
      return false;
    }
  }

  // Then the creations, renames and deletions not durable, newest first, in
  // the deepest directories first (a directory whose creation is undone
  // goes with everything in it).
  for (auto d = dir_ops.rbegin(); d != dir_ops.rend(); ++d) {
    // A directory's path sorts before the paths beneath it, "a" before "a/b", so walking the map
    // backwards reaches the deeper one first.
    std::vector<const Entry*>& ops = d->second;
    size_t undo = ops.size();
    // Picks from none to all of the newest operations. After create x, rename x to y and delete y,
    // undoing two brings y back, renames it to x and keeps x: a state the directory really passed
    // through. Other models undo the whole list.
    if (model == CutModel::kTorn && !ops.empty()) undo = random() % (ops.size() + 1);
    for (size_t i = 0; i < undo; ++i) {
      const Entry* e = ops[ops.size() - 1 - i];
      std::error_code ec;
      if (e->h.type == kCreateEntry) {
        const std::string& path = e->payload;
        const std::string& identity = created[e];
        if (Exists(path) && (e->h.b & 1) != 0) {
          fs::remove_all(fs::u8path(path), ec);
          ++report->creations_undone;
        } else if (Exists(path) && (identity.empty() || IdentityIs(path, identity))) {
          fs::remove(fs::u8path(path), ec);
          ++report->creations_undone;
        }
      } else if (e->h.type == kRenameEntry) {
        const std::vector<std::string> parts = Parts(e->payload);
        const std::string &from = parts[0], &to = parts[1], &replaced = parts[2];
        // Skipped when the old name is taken or its directory is gone, which can happen when that
        // directory's own creation was undone earlier in this loop.
        if (Exists(to) && !Exists(from) && Exists(DirectoryOf(from))) {
          fs::rename(fs::u8path(to), fs::u8path(from), ec);
          if (ec) {
            *error = "cannot rename " + to + " back: " + ec.message();
            return false;
          }
          ++report->renames_undone;
        }
        // Comes after the rename back, because the replaced file can return only once its name is
        // free.
        if (!replaced.empty() && Exists(replaced) && !Exists(to)) {
          fs::rename(fs::u8path(replaced), fs::u8path(to), ec);
        }
      } else {
        const std::vector<std::string> parts = Parts(e->payload);
        // Needs the grave to exist and the old name to be free, so a newer file under that name is
        // not overwritten.
        if (Exists(parts[1]) && !Exists(parts[0]) && Exists(DirectoryOf(parts[0]))) {
          fs::rename(fs::u8path(parts[1]), fs::u8path(parts[0]), ec);
          if (ec) {
            *error = "cannot bring back " + parts[0] + ": " + ec.message();
            return false;
          }
          ++report->deletions_undone;
        }
      }
    }
  }

  // The shared memory of WAL databases does not outlive the power.
  for (const std::string& db : databases) {
    // SQLite rebuilds this index from the WAL at the next open. Left in place, it could describe
    // WAL content that the cut has just taken back.
    std::error_code ec;
    fs::remove(fs::u8path(db + "-shm"), ec);
  }
  return true;
}

}  // namespace pelmarin_test
