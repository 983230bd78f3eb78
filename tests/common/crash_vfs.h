// A layer under SQLite that simulates a loss of power, for the power-cut
// tests.
//
// The layer is a SQLite VFS over the real one, installed as SQLite's default
// (so that every connection of the process, the support library's included,
// goes through it) or under its own name. It passes every call on, and keeps
// a log of what a power cut could still undo. Before each change to a main
// database, WAL or rollback-journal file (a write, a truncation, a change of
// size, a creation, a deletion) it appends what the change replaces: the old
// bytes and the old size. After each sync of a file it notes that the file's
// changes so far are durable; after each sync of a directory, that the
// creations and deletions in it are. The real VFS syncs the directory where
// the unix VFS does: when it deletes a file with the dirSync flag, and at the
// first sync of a journal or WAL that it opened for creating. Creations,
// links and removals that other code makes outside SQLite (the support
// library's platform layer) are out of its sight and count as durable at
// once, unless the program reports them (see "Changes outside SQLite"
// below), as the preloaded layer of crash/crash_preload.cc does for the
// pelmarin command.
//
// The log is a file, flushed after each entry, so that it outlives the
// process that writes it: a writer killed at any moment, or ended by the
// layer itself at a chosen change, leaves a log that describes the files on
// disk. One process at a time writes a log. A deletion through the layer
// moves the file into a directory beside the log ("LOG.deleted"), so that
// an undone deletion can bring it back; so does a file that a reported
// rename replaces.
//
// ApplyPowerCut then does to the files on disk what a loss of power would
// have done: it undoes every change that was not durable, or (torn) only
// some of them, as a real disk may: per 512-byte sector a write is kept,
// undone or garbled, the size of a file that grew or shrank lands at either
// end or a sector between, and of the creations, renames and deletions in
// a directory since its last sync a random latest part is undone. A garbled
// sector changes only the bytes written into it since the last sync: the
// real VFS reports powersafe overwrite, on which SQLite relies. The shared
// memory of WAL databases (the -shm files) is removed: it lives in memory.
// The data set is then opened again with the real VFS.
//
// CutModel::kLoseSyncedToo undoes synced changes as well, which no disk
// would: a self-test that shows the checks after a cut find lost calls.
#ifndef PELMARIN_TESTS_COMMON_CRASH_VFS_H_
#define PELMARIN_TESTS_COMMON_CRASH_VFS_H_

#include <map>
#include <string>

namespace pelmarin_test {

// The name the layer is registered under.
extern const char kCrashVfsName[];

// The kinds of file whose changes the layer logs.
enum CrashFileKind : unsigned {
  kCrashDatabaseFile = 1,
  kCrashWalFile = 2,
  kCrashJournalFile = 4,  // rollback and super journals
  // Files and directories the program changes outside SQLite and reports
  // (see below): creations, renames, links, removals and syncs.
  kCrashOtherFile = 8,
  kCrashAnyFile = 15
};

// The exit status of a process the layer ended at its stop point.
constexpr int kPowerCutExitStatus = 71;

struct CrashVfsOptions {
  // The log; empty: the layer only passes calls on (and counts opens).
  std::string log_path;
  // The process ends at once (std::_Exit with kPowerCutExitStatus) just
  // before its stop_at-th change to a file of the kinds stop_files; 0: never.
  long stop_at = 0;
  unsigned stop_files = kCrashAnyFile;
};

// The options as environment variables, for a child process that installs
// the layer from its environment: PELMARIN_TEST_CRASH_LOG,
// PELMARIN_TEST_CRASH_STOP_AT and PELMARIN_TEST_CRASH_STOP_FILES ("db",
// "wal", "journal", "other", joined by commas).
std::map<std::string, std::string> CrashVfsEnvironment(const CrashVfsOptions& options);
// Reads them back; false when no log is named.
bool CrashVfsOptionsFromEnvironment(CrashVfsOptions* options);

// Registers the layer over the VFS that is SQLite's default now, as the new
// default when as_default is set; installed already, it takes the new
// options (a new log). False, with the reason in *why, when it cannot.
bool InstallCrashVfs(const CrashVfsOptions& options, bool as_default, std::string* why);
// Unregisters it, making the real VFS the default again, and closes the
// log. Files still open through it must be closed first.
void UninstallCrashVfs();
// From now on every call through the layer fails with an I/O error and
// changes nothing, but for closing files and releasing locks: the files
// stay as a power cut at this moment finds them.
void FreezeCrashVfs();
// Main database files opened through the layer since it was installed.
int CrashVfsDatabaseOpens();

// ---- Changes outside SQLite ----------------------------------------------------
//
// A program reports the changes it makes to files and directories itself
// (not through SQLite) with these calls, made just before each change; the
// layer logs them as changes of kCrashOtherFile, which a cut undoes until
// they were made durable, and each is a stop point. A creation, link,
// rename or removal is durable once its directory is synced (a rename: the
// directory of its new name); a file's content once the file is synced.
// Writes outside SQLite are not logged: they count as durable at once.
// Without a log, or while the layer itself works (its own renames into the
// graveyard, the real VFS's calls), the calls do nothing and return false:
// CrashLayerWatching tells which, for wrappers that must not look twice.
bool CrashLayerWatching();
// path is about to be created (a file, or a directory), or linked to an
// existing file. Logged only when nothing is there yet.
void BeforeOutsideCreate(const std::string& path, bool directory);
// from is about to be renamed to `to`; a file at `to` that the rename
// replaces is kept aside, so that a cut can bring it back.
void BeforeOutsideRename(const std::string& from, const std::string& to);
// Removes path (a file, or an empty directory) as a power cut can undo: it
// is moved aside rather than removed. True with *result the call's result
// (0, or -1 with errno set); false when the caller is to remove it itself
// (not watching, nothing there, a directory that is not empty).
bool RemoveOutside(const std::string& path, bool directory, int* result);
// path (a file, or a directory) is about to be synced, and was synced.
void BeforeOutsideSync(const std::string& path, bool directory);
void AfterOutsideSync(const std::string& path, bool directory);

// Changes of the kinds in `files` that a log records (a way to learn how
// many stop points a run has).
long CountLoggedChanges(const std::string& log_path, unsigned files = kCrashAnyFile);

enum class CutModel {
  kLoseUnsynced,  // every change that was not durable is undone
  kTorn,          // some of them, by sectors, some garbled
  kLoseSyncedToo  // self-test: every change the log holds is undone
};

struct CutReport {
  int files = 0;                // files that had changes a power cut could undo
  long long bytes_changed = 0;  // bytes the cut changed on disk
  int sectors_kept = 0, sectors_undone = 0, sectors_garbled = 0;
  int creations_undone = 0, renames_undone = 0, deletions_undone = 0;
  std::string ToString() const;
};

// Applies a power cut to the files a log describes (see above); random
// choices come from seed. The process that wrote the log must be gone, or
// its layer frozen and its files closed. False, with *error, when the log
// cannot be read or a file cannot be changed.
bool ApplyPowerCut(const std::string& log_path, CutModel model, unsigned seed, CutReport* report,
                   std::string* error);

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_CRASH_VFS_H_
