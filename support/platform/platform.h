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

}  // namespace platform
}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_PLATFORM_PLATFORM_H_
