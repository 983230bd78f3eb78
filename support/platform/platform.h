// The support library's platform layer: everything that differs between
// POSIX and Windows (paths, file identity, creating a file without replacing
// another, directory sync, appending a line atomically, the program name and
// the mapping of system errors to record-manager statuses). The record
// manager and the host services use only these functions for system work.
#ifndef PELMARIN_SUPPORT_PLATFORM_PLATFORM_H_
#define PELMARIN_SUPPORT_PLATFORM_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace pelmarin_support {
namespace platform {

// The calling thread's last system error (errno, or GetLastError on Windows).
int LastError();

// The record-manager status for a system error of this platform (an errno
// value, or a Win32 error code on Windows; sqlite3_system_errno gives the
// same kind): 12 not found, 46 access denied, 18 disk full, 59 exists,
// 86 too many open files, else 2.
int32_t ErrorStatus(int error);

// True for a path separator ('/', and '\\' on Windows).
bool IsSeparator(char c);

// True for a path that does not depend on the current directory ("/x";
// on Windows also "C:\x", "C:/x" and "\\server\share\x").
bool IsAbsolute(const std::string& path);

// Splits a path at its last separator: *directory receives everything up to
// and including that separator ("" when there is none), *name the rest.
void SplitPath(const std::string& path, std::string* directory, std::string* name);

// The directory as a prefix that file names are joined to directly: a
// separator is appended unless it ends in one (or, on Windows, is a bare
// drive "C:"). The one appended is the separator the path uses already (the
// last one in it), '/' when it has none.
std::string DirectoryPrefix(const std::string& directory);

// The name to hand to sqlite3_open_v2 so that path is read as the plain path
// of a file: never as a URI ("file:..."), never as ":memory:".
std::string SqliteFileName(const std::string& path);

// A "file:" URI naming path read-only and immutable: every byte outside a
// small safe set percent-encoded, so that the path adds no URI parameter of
// its own.
std::string SqliteImmutableUri(const std::string& path);

// Appends path[start..] to uri as a URI path: each separator as '/', every
// byte outside a small safe set percent-encoded. Shared by the platforms'
// SqliteImmutableUri.
void AppendUriPath(const std::string& path, size_t start, std::string* uri);

struct FileInfo {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
  bool readable = false;
  // The process may write the file, and its mode allows writing (root may
  // write any file: the mode's write bits decide too).
  bool writable = false;
  // Identifies the file on its volume (device and inode, or volume serial
  // and file index): a file replaced under the same name differs.
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Facts about the file at path (links followed). Returns 0 or a system error.
int StatPath(const std::string& path, FileInfo* info);

// The device and inode (volume serial and file index) of the file at path,
// as StatPath gives them, without asking what the process may do with it.
// Returns 0 or a system error.
int FileIdentity(const std::string& path, uint64_t* device, uint64_t* inode);

// True when something (a file, a directory, a dangling link) has that name.
bool NameExists(const std::string& path);

// Creates an empty file that must not exist yet, with the default
// permissions. Returns 0 or a system error (the "exists" error when it
// exists: see IsExistsError).
int CreateExclusive(const std::string& path);
bool IsExistsError(int error);

// Creates a directory with the default permissions. Returns 0 or a system
// error (the "exists" error when something has that name).
int MakeDirectory(const std::string& path);

// Removes an empty directory; errors are ignored.
void RemoveEmptyDirectory(const std::string& path);

// Gives the complete file at from the name to, never replacing a file that
// has that name (that gives the "exists" error). from keeps its name where
// the platform makes a second link; the caller removes it either way.
// Returns 0 or a system error.
int LinkNoReplace(const std::string& from, const std::string& to);

// Removes a file; a missing one is no error.
void RemoveFile(const std::string& path);

// Makes a directory's entries durable (fsync of the directory; nothing where
// the platform makes them durable with the file).
void SyncDirectory(const std::string& directory);

// Registers fn to run in the child process after a fork() (nothing where the
// platform has no fork).
void AtForkChild(void (*fn)());

// The current process's id.
long ProcessId();

// The short name of the running program (no directory, no ".exe"), or "".
std::string ProgramName();

// The value of the environment variable name, in UTF-8 (on Windows read
// through the UTF-16 API, not the ANSI code page); false when it is not set.
bool GetEnvironment(const char* name, std::string* value);

// Appends data to the file at path (created if missing) in one write that
// lines of other processes never interleave with; never blocks on a FIFO
// without reader. Returns false when it cannot be opened or written.
bool AppendToFile(const char* path, const char* data, size_t length);

// Writes data to standard error in one write. Returns false on failure.
bool WriteStandardError(const char* data, size_t length);

// ---- Modules -----------------------------------------------------------------------
// A backend kept in a shared library of its own, loaded when first needed and
// never unloaded.

// False where the builds load no such module (Windows: the Windows builds
// have no PostgreSQL backend).
bool LoadsModules();

// The directory of the file this code was loaded from (the support
// library), as a prefix ending in a separator; "" when it cannot be told.
std::string OwnDirectory();

// Loads the shared library at path and looks up its symbol entry. Returns
// the symbol's address, or null with *error saying why in the system
// loader's words.
void* LoadModuleSymbol(const std::string& path, const char* entry, std::string* error);

// ---- Lock files ----------------------------------------------------------------
// A small file beside a database that holds kLockSlots + 2 locks ("slots",
// numbered from 0) and a counter. A slot's lock belongs to one open of the
// file, not to the process (two opens in one process exclude each other),
// and goes when that open is closed or the process ends, however it ends.
// Waiting for a slot blocks until its holder lets it go (or the timeout
// passes), without polling where the platform allows. The file is there
// while someone has it open: the last to close it removes it.
constexpr int kLockSlots = 1024;

struct LockFile {
  intptr_t handle = -1;    // file descriptor or HANDLE; -1: not open
  void* shared = nullptr;  // the file's shared mapping, where one is used
  std::string path;
};

// Opens (creating when missing) the lock file at path. Returns 0 or a system
// error; where the platform has no such locks, an error too (the caller goes
// on without them). local: only processes of this machine use the file, so
// that memory shared through it may wake waiters (else they look again
// every millisecond, and the counter is read and written through the file).
int OpenLockFile(const std::string& path, LockFile* file, bool local = true);
// Closes it, removing the file when no other open has it.
void CloseLockFile(LockFile* file);

// Takes slot (0..kLockSlots + 1) without waiting; true when taken.
bool TryLockSlot(LockFile* file, int slot);
// Takes slot shared with other opens that take it shared, without waiting.
// UnlockSlot lets it go.
bool TryLockSlotShared(LockFile* file, int slot);
// Takes slot, waiting at most timeout_ms; true when taken.
bool LockSlot(LockFile* file, int slot, int timeout_ms);
// Lets slot go and wakes whoever waits for it.
void UnlockSlot(LockFile* file, int slot);
// Waits until no other open holds slot, at most timeout_ms; true when free.
// This open takes nothing.
bool WaitForSlot(LockFile* file, int slot, int timeout_ms);

// The lock file's counter; only read and written by a holder of the slot
// kLockSlots, which guards it.
uint64_t ReadLockCounter(LockFile* file);
void WriteLockCounter(LockFile* file, uint64_t value);

// ---- Where a data directory lies ----------------------------------------------------
// True when the directory lies on a file system that processes of other
// machines may share (a network file system, or a user-space one whose
// backing store this machine does not control); *kind gets a short name of
// it ("nfs", "cifs", "fuse", "remote drive", "UNC path"). False for a local
// one, and when it cannot be told.
bool OnSharedFileSystem(const std::string& directory, std::string* kind);

// The name of a Linux file system type (statfs f_type) that is shared in
// that sense, or null for a local one. The table behind OnSharedFileSystem
// on Linux, built on every platform for its tests.
const char* SharedFileSystemName(uint64_t type);

// Whether a Windows path lies on a network volume: a UNC path
// ("\\server\share\...", "\\?\UNC\server\share\...") does; a path on a drive
// ("C:\...", "\\?\C:\...") does when drive_type(root) is kWindowsDriveRemote
// for its root ("C:\\"). full_path is a full path. The decision behind
// OnSharedFileSystem on Windows, built on every platform for its tests.
constexpr unsigned kWindowsDriveRemote = 4;  // DRIVE_REMOTE
bool WindowsPathOnNetwork(const std::string& full_path,
                          unsigned (*drive_type)(const std::string& root), std::string* kind);

// ---- Long paths -------------------------------------------------------------------------
// SQLite takes database names of at most this many bytes (after making them
// absolute).
constexpr size_t kSqlitePathLimit = 512;

// A short stand-in for a directory whose path is too long for SQLite: a
// prefix (such as "/proc/self/fd/7/") that names the same directory for as
// long as the alias stays open, so that files in it (and SQLite's
// companions beside them) open through it.
struct DirectoryAlias {
  intptr_t handle = -1;
  std::string prefix;
};

// Whether path (a file) is too long for SQLite as it stands: its directory's
// absolute path, links resolved, and the file's name exceed kSqlitePathLimit
// less room for SQLite's suffixes ("-journal").
bool TooLongForSqlite(const std::string& path);

// Opens an alias of directory ("" for the current one). Returns 0, or a
// system error where the platform has none (the path is then too long).
int OpenDirectoryAlias(const std::string& directory, DirectoryAlias* alias);
void CloseDirectoryAlias(DirectoryAlias* alias);

// The size of the file at path, or -1 when it cannot be had (missing).
int64_t FileSize(const std::string& path);

}  // namespace platform
}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_PLATFORM_PLATFORM_H_
