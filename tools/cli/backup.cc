// pelmarin backup and restore: a consistent copy of a live data set, and a
// new data set made from one.
//
// A data set in a directory is copied page by page with SQLite's online
// backup, inside one read transaction of its database (a snapshot: writers
// go on meanwhile), into a new file beside FILE that is checked, made
// durable and renamed into place. A data set on a database server is
// written as an export document, read in one read transaction. restore
// takes either: a copy of a database becomes the new directory's database
// as it stands (or, for a server, its records are copied into the new data
// set in one transaction); a document is imported into a new data set of
// its encoding.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli.h"
#include "damage.h"
#include "data_encoding.h"
#include "json.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform.h"
#include "platform/platform.h"
#include "record_file.h"
#include "standard_files.h"
#include "text_encoding.h"
#include "transaction.h"
#include "transfer.h"

namespace pelmarin_cli {

namespace {

namespace platform = pelmarin_support::platform;

const CommandSpec kBackupSpec = {
    "backup",
    "backup [-q] FILE",
    "Writes a consistent copy of the data set to FILE while hosts go on using it.",
    {{"quiet", nullptr, "show no progress (also -q)"}},
    "A data set in a directory is copied as its database, one snapshot of it\n"
    "taken while writers go on; a data set on a database server is written as\n"
    "an export document, read in one snapshot. The copy is written beside FILE\n"
    "under a new name, checked, made durable and then renamed, so that FILE is\n"
    "either the old file or the whole copy. 'pelmarin restore FILE DIR' makes a\n"
    "data set from it. Exit status 3 when the data set cannot be read whole."};

const CommandSpec kRestoreSpec = {
    "restore",
    "restore [-q] FILE DIR",
    "Makes the data set DIR (a directory, or a data set on a database server)\n"
    "from FILE, a copy written by backup or a document written by export.",
    {{"quiet", nullptr, "show no progress (also -q)"}},
    "Refuses, changing nothing (exit status 4), when DIR holds a data set\n"
    "already. A copy of a database is checked first and refused when damaged\n"
    "(exit status 3); it becomes the new directory's database as it stands\n"
    "(records, their positions, the numbers and the encoding), or on a server\n"
    "its records are copied in one transaction. A document is imported into a\n"
    "new data set of the encoding it names, in one transaction."};

constexpr int kPagesPerStep = 256;

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
};

bool IsDatabaseCopy(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  char header[16] = {};
  in.read(header, sizeof header);
  return in && std::memcmp(header, "SQLite format 3", 16) == 0;
}

// Copies the database src into dst (an empty file) with the online backup,
// in steps, inside one read transaction of src, showing progress. Returns ""
// or what went wrong.
std::string CopyDatabase(sqlite3* src, sqlite3* dst, const char* verb) {
  // The destination is written once and made durable afterwards.
  sqlite3_exec(dst, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", nullptr, nullptr,
               nullptr);
  // One snapshot: the read transaction holds it for every step, so that
  // writers of other connections neither wait nor restart the copy.
  if (sqlite3_exec(src, "BEGIN; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return sqlite3_errmsg(src);
  }
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (backup == nullptr) {
    std::string why = sqlite3_errmsg(dst);
    sqlite3_exec(src, "COMMIT", nullptr, nullptr, nullptr);
    return why;
  }
  Progress progress(verb);
  int rc;
  do {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    const int total = sqlite3_backup_pagecount(backup);
    progress.Step("pages", static_cast<std::size_t>(total - sqlite3_backup_remaining(backup)),
                  static_cast<std::size_t>(total));
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  progress.Done();
  sqlite3_backup_finish(backup);
  sqlite3_exec(src, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_DONE) return sqlite3_errstr(rc);
  return std::string();
}

// The first finding of SQLite's quick check of db, or "" when it is whole.
std::string QuickCheck(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string first;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) != SQLITE_OK) {
    return sqlite3_errmsg(db);
  }
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* line = sqlite3_column_text(st, 0);
    first = line != nullptr ? reinterpret_cast<const char*>(line) : "";
  } else {
    first = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return first == "ok" ? std::string() : first;
}

// A new empty file beside path, for SQLite to write into; "" with *error.
std::string ReserveBeside(const std::string& path, std::string* error) {
  std::string temp;
  return WriteNewFileBeside(path, std::string(), &temp, error) ? temp : std::string();
}

void RemoveDatabaseFiles(const std::string& path) {
  RemovePath(path);
  RemovePath(path + "-journal");
  RemovePath(path + "-wal");
  RemovePath(path + "-shm");
}

int64_t FileSize(const std::string& path) {
  platform::FileInfo info;
  return platform::StatPath(path, &info) == 0 ? info.size : -1;
}

void PrintDone(bool json, const char* key, const std::string& value, const std::string& line) {
  if (json) {
    JsonWriter w;
    w.BeginObject(true);
    w.Key(key);
    w.String(value);
    w.EndObject();
    std::fputs(w.str().c_str(), stdout);
  } else {
    std::printf("%s\n", line.c_str());
  }
}

// backup of a data set in a directory: its database.
void BackupDatabase(const std::string& file) {
  const char* dir = DataDirectory();
  const std::string source = std::string(dir != nullptr ? dir : "") + PELMARIN_SQLITE_DATABASE;
  Sqlite src;
  if (sqlite3_open_v2(platform::SqliteFileName(source).c_str(), &src.db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    throw CommandFailure{kExitUnavailable, "cannot read " + source + ": " + sqlite3_errmsg(src.db)};
  }
  sqlite3_busy_timeout(src.db, 5000);
  std::string error;
  const std::string temp = ReserveBeside(file, &error);
  if (temp.empty()) throw CommandFailure{kExitUnavailable, "cannot write " + file + ": " + error};
  std::string why;
  {
    Sqlite dst;
    if (sqlite3_open_v2(platform::SqliteFileName(temp).c_str(), &dst.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      why = sqlite3_errmsg(dst.db);
    } else {
      why = CopyDatabase(src.db, dst.db, "copying");
      if (why.empty()) {
        // The copy keeps the rollback journal: reading it (restore's check,
        // the sqlite3 shell) leaves no -wal or -shm beside it. restore gives
        // the database it makes the data set's WAL.
        sqlite3_exec(dst.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
        const std::string damage = QuickCheck(dst.db);
        if (!damage.empty()) {
          sqlite3_close(dst.db);
          dst.db = nullptr;
          RemoveDatabaseFiles(temp);
          throw CommandFailure{kExitUnavailable,
                               "the copy of " + source + " fails SQLite's check (" + damage +
                                   "): the data set is damaged, and nothing was written; "
                                   "'pelmarin check' tells more"};
        }
      }
    }
  }
  if (why.empty() && !SyncFile(temp, &why)) why = "cannot make it durable: " + why;
  if (why.empty() && !RenameDurably(temp, file, &why)) why = "cannot rename it: " + why;
  if (!why.empty()) {
    RemoveDatabaseFiles(temp);
    throw CommandFailure{kExitUnavailable, "cannot write " + file + ": " + why};
  }
  RemovePath(temp + "-wal");
  RemovePath(temp + "-shm");
}

}  // namespace

int RunBackup(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kBackupSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 1) throw UsageError{"backup needs one FILE"};
  if (args.Has("quiet")) SetQuiet(true);
  const std::string& file = args.positional[0];
  if (file.empty() || file == "-") throw UsageError{"backup needs a FILE to write"};
  ResolveDataEncoding(ctx);
  RequireFiles();
  if (pelmarin_tools::IsServerDataSet(DataDirectoryShown())) {
    const std::string document = SnapshotDocument("reading", "backing up");
    std::string error;
    if (!ReplaceFileDurably(file, document, &error)) {
      throw CommandFailure{kExitUnavailable, "cannot write " + file + ": " + error};
    }
    PrintDone(WantJson(args, ctx), "backup", file,
              "wrote " + DataDirectoryShown() + " to " + file + " as an export document");
    return kExitOk;
  }
  BackupDatabase(file);
  PrintDone(WantJson(args, ctx), "backup", file,
            "wrote a copy of " + DataDirectoryShown() + " to " + file + " (" +
                std::to_string(FileSize(file)) + " bytes)");
  return kExitOk;
}

namespace {

// A data set named DIR exists already (any of its files, or its database).
bool HoldsDataSet(const std::string& dir) {
  const std::string prefix = platform::DirectoryPrefix(dir);
  if (!pelmarin_tools::IsServerDataSet(dir) &&
      platform::NameExists(prefix + PELMARIN_SQLITE_DATABASE)) {
    return true;
  }
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    const int32_t status = pelmarin_tools::RecordFileStatus(prefix + name);
    if (status == PELMARIN_STATUS_OK || status == PELMARIN_STATUS_OLDER_FORMAT) return true;
  }
  return false;
}

// True when dir holds the five record files and none of them a record: a
// data set that init made, or that a restore from an export document made
// before it was cut short (its import is one transaction: all or nothing).
bool HoldsEmptyDataSet(const std::string& dir) {
  const std::string prefix = platform::DirectoryPrefix(dir);
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    RecordFile file(name, prefix);
    if (file.Open() != PELMARIN_STATUS_OK) return false;
    if (file.Get(PELMARIN_OP_GET_FIRST, 0) != PELMARIN_STATUS_END_OF_FILE) return false;
  }
  return true;
}

CommandFailure Exists(const std::string& dir) {
  return CommandFailure{kExitRefused, dir + " holds a data set already; nothing was restored"};
}

// Refuses a copy that is damaged or no data set, before anything is made.
void CheckCopy(const std::string& file) {
  std::vector<std::string> names(std::begin(pelmarin_tools::kStandardFileNames),
                                 std::end(pelmarin_tools::kStandardFileNames));
  DataSetDamage damage = CheckDamage(file, names, pelmarin_tools::StandardDefinitions());
  std::string why = damage.database;
  if (why.empty() && !(damage.integrity.size() == 1 && damage.integrity[0] == "ok")) {
    why = damage.integrity.empty() ? "it cannot be checked" : damage.integrity[0];
  }
  for (std::size_t i = 0; why.empty() && i < damage.files.size(); ++i) {
    const RecordFileDamage& f = damage.files[i];
    if (f.missing) why = f.name + " is missing";
    if (!f.damage.empty()) why = f.name + ": " + DamageText(f.damage[0]);
    if (!f.integrity.empty()) why = f.name + ": " + f.integrity[0];
  }
  if (!why.empty()) {
    throw CommandFailure{kExitUnavailable, file + " is no whole copy of a data set (" + why +
                                               "); nothing was restored"};
  }
}

// Opens the copy read-only as an unchanging file (it gets no companions).
void OpenCopy(const std::string& file, Sqlite* copy) {
  if (sqlite3_open_v2(platform::SqliteImmutableUri(file).c_str(), &copy->db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    throw CommandFailure{kExitUnavailable, "cannot read " + file + ": " + sqlite3_errmsg(copy->db)};
  }
}

// restore of a copy into a new directory: the copy becomes its database.
void RestoreDatabase(const std::string& file, const std::string& dir) {
  std::vector<std::string> made;
  if (const int err = pelmarin_tools::MakeDirectories(dir, &made)) {
    throw CommandFailure{kExitUnavailable,
                         "cannot make " + dir + ": " + StatusText(platform::ErrorStatus(err))};
  }
  const std::string database = platform::DirectoryPrefix(dir) + PELMARIN_SQLITE_DATABASE;
  std::string why;
  const std::string temp = ReserveBeside(database, &why);
  if (!temp.empty()) {
    Sqlite src, dst;
    OpenCopy(file, &src);
    if (sqlite3_open_v2(platform::SqliteFileName(temp).c_str(), &dst.db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      why = sqlite3_errmsg(dst.db);
    } else {
      why = CopyDatabase(src.db, dst.db, "restoring");
      if (why.empty()) sqlite3_exec(dst.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
  }
  if (why.empty() && !SyncFile(temp, &why)) why = "cannot make it durable: " + why;
  // Never over a database that appeared meanwhile.
  int err = 0;
  if (why.empty()) err = platform::LinkNoReplace(temp, database);
  if (!temp.empty()) RemoveDatabaseFiles(temp);
  if (err != 0 && platform::IsExistsError(err)) throw Exists(dir);
  if (err != 0) why = StatusText(platform::ErrorStatus(err));
  if (!why.empty()) {
    pelmarin_tools::RemoveDirectories(made);
    throw CommandFailure{kExitUnavailable,
                         "cannot write " + database + ": " + why + "; nothing was restored"};
  }
  platform::SyncDirectory(dir);
}

// restore of a copy into a new data set on a server: its records, copied in
// one transaction of the new data set.
void RestoreRecords(const std::string& file, const std::string& dir) {
  // The copy is read through the record manager, from a directory of its
  // own beside nothing else.
  const std::string temp_dir = file + ".restoring-" + std::to_string(platform::ProcessId());
  RestoreDatabase(file, temp_dir);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      const std::string db = platform::DirectoryPrefix(dir) + PELMARIN_SQLITE_DATABASE;
      RemoveDatabaseFiles(db);
      platform::RemoveEmptyDirectory(dir);
    }
  } cleanup{temp_dir};
  const std::string source = platform::DirectoryPrefix(temp_dir);
  char value[1025] = {};
  const std::string encoding =
      pelmarin_support_get_property(source.c_str(), "encoding", value, sizeof value) == 0
          ? value
          : TextEncoding::Default().name();
  std::string failed;
  int32_t status = pelmarin_tools::CreateStandardDataSet(dir, encoding, &failed);
  if (status == PELMARIN_STATUS_FILE_EXISTS) throw Exists(dir);
  if (status != PELMARIN_STATUS_OK) {
    throw CommandFailure{kExitUnavailable,
                         "cannot create the data set " + dir + ": " + StatusText(status)};
  }
  const std::string target = platform::DirectoryPrefix(dir);
  RecordFile first(pelmarin_tools::kStandardFileNames[0], target);
  status = first.Open();
  if (status == PELMARIN_STATUS_OK) {
    status = first.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE);
  }
  std::string why = status != PELMARIN_STATUS_OK ? StatusText(status) : "";
  Progress progress("restoring");
  for (const char* name : pelmarin_tools::kStandardFileNames) {
    if (!why.empty()) break;
    RecordFile from(name, source), to(name, target);
    status = from.Open();
    if (status == PELMARIN_STATUS_OK) status = to.Open();
    if (status != PELMARIN_STATUS_OK) {
      why = std::string(name) + ": " + StatusText(status);
      break;
    }
    int64_t count = 0;
    status = WalkKey(&from, 0, &count, [&] {
      const int32_t s = to.Insert(from.record(), from.length(), 0);
      if (s != PELMARIN_STATUS_OK && why.empty()) {
        why = std::string(name) + ": writing " + RecordLabel(name, from.record(), from.length()) +
              ": " + StatusText(s);
      }
      progress.Step(name, static_cast<std::size_t>(count), 0);
    });
    if (why.empty() && status != PELMARIN_STATUS_END_OF_FILE) {
      why = WalkFailure(&from, 0, count, status);
    }
  }
  progress.Done();
  if (why.empty()) {
    status = first.Transaction(PELMARIN_OP_END_TRANSACTION);
    if (status != PELMARIN_STATUS_OK) why = StatusText(status);
  } else {
    first.Transaction(PELMARIN_OP_ABORT_TRANSACTION);
  }
  if (!why.empty()) {
    throw CommandFailure{kExitUnavailable, "restoring " + dir + " failed: " + why +
                                               "; the data set was made and holds no records"};
  }
}

}  // namespace

int RunRestore(const std::vector<std::string>& argv, const Context& ctx) {
  Args args;
  if (!ParseArgs(kRestoreSpec, argv, &args)) return kExitOk;
  if (args.positional.size() != 2) throw UsageError{"restore needs a FILE and a DIR"};
  if (args.Has("quiet")) SetQuiet(true);
  const std::string& file = args.positional[0];
  const std::string& dir = args.positional[1];
  if (file.empty() || file == "-") throw UsageError{"restore needs a FILE to read"};
  if (dir.empty()) throw UsageError{"the directory name is empty"};
  if (!platform::NameExists(file)) {
    throw CommandFailure{kExitUsage, "cannot read " + file + ": it does not exist"};
  }
  const bool server = pelmarin_tools::IsServerDataSet(dir);
  if (!server) {
    platform::FileInfo info;
    if (platform::StatPath(dir, &info) == 0 && !info.directory) {
      throw CommandFailure{kExitRefused, dir + " is a file, not a folder; nothing was restored"};
    }
  }
  const bool copy = IsDatabaseCopy(file);
  // An empty data set takes the records of an export document; any other
  // data set is never written over.
  const bool into_empty = HoldsDataSet(dir) && !copy && HoldsEmptyDataSet(dir);
  if (HoldsDataSet(dir) && !into_empty) throw Exists(dir);
  if (copy) {
    if (!ctx.encoding.empty()) {
      throw UsageError{"a copy of a database keeps its own encoding: " + ctx.encoding_from +
                       " does not apply"};
    }
    CheckCopy(file);
    if (server) {
      RestoreRecords(file, dir);
    } else {
      RestoreDatabase(file, dir);
    }
    PrintDone(WantJson(args, ctx), "restored", dir, "restored " + dir + " from " + file);
    return kExitOk;
  }
  // An export document: a new data set of its encoding (or the empty one
  // there, in its own encoding), and the import. The document is read and
  // checked before the data set is made.
  const TextEncoding* encoding = TextEncoding::Find(DocumentEncoding(file));
  char recorded[1025] = {};
  if (into_empty && pelmarin_support_get_property(platform::DirectoryPrefix(dir).c_str(),
                                                  "encoding", recorded, sizeof recorded) == 0) {
    encoding = TextEncoding::Find(recorded);
  }
  if (!ctx.encoding.empty()) encoding = TextEncoding::Find(ctx.encoding);
  if (encoding == nullptr) encoding = &TextEncoding::Default();
  SetDataEncoding(*encoding);
  const ImportDocumentText document = ReadImportDocument(file);
  if (!into_empty) {
    std::string failed;
    const int32_t status = pelmarin_tools::CreateStandardDataSet(dir, encoding->name(), &failed);
    if (status == PELMARIN_STATUS_FILE_EXISTS) throw Exists(dir);
    if (status != PELMARIN_STATUS_OK) {
      throw CommandFailure{kExitUnavailable, "cannot create the data set " + dir + ": " +
                                                 StatusText(status) + "; nothing was restored"};
    }
  }
  if (pelmarin_support_set_data_directory(dir.c_str()) != 0) {
    throw UsageError{"the data directory name is too long"};
  }
  SetDataDirectoryShown(dir);
  InstallNoticeHandler();
  SetDataEncoding(*encoding, true);
  const int imported = ImportDocument(document, false, WantJson(args, ctx));
  if (imported != kExitUnavailable && !WantJson(args, ctx)) {
    std::printf("restored %s from %s\n", dir.c_str(), file.c_str());
  }
  if (imported == kExitUnavailable) {
    std::fprintf(stderr,
                 "pelmarin: the data set %s holds nothing of %s; the same restore fills it\n",
                 dir.c_str(), file.c_str());
  }
  return imported;
}

const CommandSpec& BackupSpec() { return kBackupSpec; }
const CommandSpec& RestoreSpec() { return kRestoreSpec; }

}  // namespace pelmarin_cli
