// The SQLite backend: a data set is one SQLite database in its directory,
// named kDatabaseName, holding every record file as a table:
//
//   data_set     the format version (one row)
//   record_file  file_no, name (compared ignoring ASCII case), record length
//                and key count of each record file
//   key_segment  per file, key and segment: offset, length, type, flags
//   counter      per file and autoincrement key the highest number ever
//                given; key_no -1 numbers the file's records in insertion
//                order (positions, and sequences of duplicate keys)
//   r<file_no>   the records: pos (never reused), ver, data, and per key i
//                k<i> (memcmp-ordered value) and s<i> (insertion sequence)
//   property     name, value: the data set's properties (a database made
//                before they existed has no such table until the first is
//                set; older builds open a database that has one, as the
//                format version stays)
//
// Nested levels inside a transaction are savepoints, all of one name: RELEASE
// and ROLLBACK TO act on the innermost.
//
// Key i of a file has an index on (k<i>, s<i>), or a unique index on k<i>.
// SQL text is built from file and key numbers only; values are bound.
//
// The journal follows where the database lies, decided at every open: on a
// local file system the WAL (readers never wait for writers), on a shared
// one (network, FUSE) the rollback journal, since the WAL's shared memory
// cannot reach processes of other machines. Beside the database a lock file
// (kDatabaseName + "-lock") queues the writers (writer_queue.h) and marks
// the processes that use the data set from a share, so that a local open
// leaves the rollback journal alone while they do.
//
// The WAL is kept small: a writer that finds it past kCheckpointFrames after
// its commit, a reader that finds the file past kWalSizeLimit after its
// transaction, a write that failed with a full disk and the close of a
// connection run a truncating checkpoint that waits for nobody; SQLite
// cuts a WAL that it starts again to kWalSizeLimit.
#include "sqlite/sqlite_backend.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.h"
#include "pelmarin_recordmgr.h"
#include "platform/platform.h"
#include "sqlite/writer_queue.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

constexpr int32_t kDataSetApplicationId = 0x504D4453;  // "PMDS"
constexpr int kDataSetFormatVersion = 2;

// Page cache and memory map per connection. Reads go through the memory map
// (no copy into the page cache for a page that is not cached); SQLite maps
// no more than the file's size. A 32-bit process keeps the map small to
// leave its address space to the host.
constexpr int kCacheSizeKiB = 8192;
constexpr long long kMmapSize = sizeof(void*) >= 8 ? 256LL * 1024 * 1024 : 32LL * 1024 * 1024;

// The WAL's bounds: a writer checkpoints after a commit that leaves more
// frames than kCheckpointFrames (about 4 MiB of 4 KiB pages), and a WAL
// file past kWalSizeLimit is cut back when it starts again.
constexpr int kCheckpointFrames = 1000;
constexpr int64_t kWalSizeLimit = 4LL * 1024 * 1024;
// The database file's growth step.
constexpr int kDatabaseChunk = 1024 * 1024;
// A read transaction that lasted this long looks at the WAL's size at its
// end: a shorter one cannot have kept writers from cutting it for long.
constexpr int kLongReadMs = 20;

// The index of a key that allows duplicates carries the records of a file
// whose records are at most this long (an area's links): a walk along the
// key, or a seek, then reads one B-tree rather than the index and the table
// row by row. Longer records, and files made by earlier builds, have the
// index of the key alone; the statements are the same for both.
constexpr int kCarriedRecordLength = 64;

// Later writes go in statements of at most this many deletes, and of these
// many inserts.
constexpr int kLaterDeletes = 16;
constexpr int kLaterInserts[3] = {16, 4, 1};

// Numbers a connection reserves at a time (see Numbers).
constexpr int kNumberBlock = 64;

// A group of records removed one by one from its start (seek, delete, seek
// again) is read ahead in steps that grow from the first to the most.
constexpr int kReadAheadFirst = 4;
constexpr int kReadAheadMost = 64;

// The lock file beside the database, and its slot that the processes using
// the data set from a shared file system hold shared.
constexpr char kLockFileSuffix[] = "-lock";
constexpr int kShareUsersSlot = platform::kLockSlots + 1;

int32_t MapError(int rc) {
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return PELMARIN_STATUS_DUPLICATE_KEY;
  }
  switch (rc & 0xFF) {
    case SQLITE_FULL:
      return PELMARIN_STATUS_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return PELMARIN_STATUS_ACCESS_DENIED;
    case SQLITE_BUSY:
      return PELMARIN_STATUS_FILE_BUSY;
    case SQLITE_LOCKED:
      return PELMARIN_STATUS_RECORD_BUSY;
    default:
      return PELMARIN_STATUS_IO_ERROR;
  }
}

bool Prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** out) {
  return sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1),
                            SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Resets a statement when leaving a scope.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() { sqlite3_reset(stmt); }
};

std::string DatabasePath(const std::string& directory) { return directory + kDatabaseName; }

// shared: the database lies on a shared file system, where pages are read
// through the file (a memory map would not see other machines' writes).
// Durable commits sync with EXTRA rather than FULL: the same in the WAL, and
// in the rollback journal (a share, or a local open while a share uses it)
// the directory is synced once the journal is deleted, without which a power
// cut may bring the journal back and roll the last commit back.
void ConfigureConnection(sqlite3* db, bool shared) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, BusyTimeoutMs());
  char sql[200];
  snprintf(sql, sizeof sql,
           "PRAGMA synchronous = %s; PRAGMA cache_size = -%d; PRAGMA mmap_size = %lld; "
           "PRAGMA journal_size_limit = %lld",
           FullSyncEnabled() ? "EXTRA" : "NORMAL", kCacheSizeKiB, shared ? 0LL : kMmapSize,
           static_cast<long long>(kWalSizeLimit));
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  // The database file grows a chunk at a time: a checkpoint then finds room
  // for the pages it copies even when the WAL has filled the disk, and the
  // WAL can be cut.
  int chunk = kDatabaseChunk;
  if (!shared) sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
}

// ---- Names SQLite can open --------------------------------------------------

// The default VFS, except that an absolute name is taken as it stands: the
// default resolves links in it, which would turn a directory alias
// ("/proc/self/fd/7/") back into the long path it stands for.
sqlite3_vfs* g_alias_base = nullptr;

int AliasOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  return g_alias_base->xOpen(g_alias_base, name, file, flags, out_flags);
}
int AliasDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_alias_base->xDelete(g_alias_base, name, sync_dir);
}
int AliasAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_alias_base->xAccess(g_alias_base, name, flags, out);
}
int AliasFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name[0] != '/') return g_alias_base->xFullPathname(g_alias_base, name, size, out);
  const size_t n = strlen(name);
  if (n + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  memcpy(out, name, n + 1);
  return SQLITE_OK;
}
void* AliasDlOpen(sqlite3_vfs*, const char* name) {
  return g_alias_base->xDlOpen(g_alias_base, name);
}
void AliasDlError(sqlite3_vfs*, int n, char* out) { g_alias_base->xDlError(g_alias_base, n, out); }
void (*AliasDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_alias_base->xDlSym(g_alias_base, handle, symbol);
}
void AliasDlClose(sqlite3_vfs*, void* handle) { g_alias_base->xDlClose(g_alias_base, handle); }
int AliasRandomness(sqlite3_vfs*, int n, char* out) {
  return g_alias_base->xRandomness(g_alias_base, n, out);
}
int AliasSleep(sqlite3_vfs*, int us) { return g_alias_base->xSleep(g_alias_base, us); }
int AliasCurrentTime(sqlite3_vfs*, double* out) {
  return g_alias_base->xCurrentTime(g_alias_base, out);
}
int AliasGetLastError(sqlite3_vfs*, int n, char* out) {
  return g_alias_base->xGetLastError ? g_alias_base->xGetLastError(g_alias_base, n, out) : 0;
}
int AliasCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_alias_base->xCurrentTimeInt64(g_alias_base, out);
}

const char* AliasVfsName() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  static bool registered = false;
  std::call_once(once, [] {
    g_alias_base = sqlite3_vfs_find(nullptr);
    if (g_alias_base == nullptr) return;
    memset(&vfs, 0, sizeof vfs);
    vfs.iVersion = g_alias_base->iVersion >= 2 ? 2 : 1;
    vfs.szOsFile = g_alias_base->szOsFile;
    vfs.mxPathname = g_alias_base->mxPathname;
    vfs.zName = "pelmarin-alias";
    vfs.xOpen = AliasOpen;
    vfs.xDelete = AliasDelete;
    vfs.xAccess = AliasAccess;
    vfs.xFullPathname = AliasFullPathname;
    vfs.xDlOpen = AliasDlOpen;
    vfs.xDlError = AliasDlError;
    vfs.xDlSym = AliasDlSym;
    vfs.xDlClose = AliasDlClose;
    vfs.xRandomness = AliasRandomness;
    vfs.xSleep = AliasSleep;
    vfs.xCurrentTime = AliasCurrentTime;
    vfs.xGetLastError = AliasGetLastError;
    if (vfs.iVersion >= 2) vfs.xCurrentTimeInt64 = AliasCurrentTimeInt64;
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? "pelmarin-alias" : nullptr;
}

// The name under which SQLite opens a file of a directory, and the VFS: the
// path itself, or, where it is too long for SQLite, the file's name in an
// alias of its directory that stays open with the connection.
struct SqliteName {
  std::string file;
  const char* vfs = nullptr;
  platform::DirectoryAlias alias;
  SqliteName() = default;
  SqliteName(const SqliteName&) = delete;
  SqliteName& operator=(const SqliteName&) = delete;
  ~SqliteName() { platform::CloseDirectoryAlias(&alias); }
};

// 0, or 11 when the path is too long and the platform has no alias.
int32_t NameForSqlite(const std::string& directory, const std::string& name, SqliteName* out) {
  const std::string path = directory + name;
  if (!platform::TooLongForSqlite(path)) {
    out->file = platform::SqliteFileName(path);
    return PELMARIN_STATUS_OK;
  }
  const char* vfs = AliasVfsName();
  if (vfs == nullptr || platform::OpenDirectoryAlias(directory, &out->alias) != 0) {
    return PELMARIN_STATUS_INVALID_FILE_NAME;
  }
  out->file = out->alias.prefix + name;
  out->vfs = vfs;
  return PELMARIN_STATUS_OK;
}

// ---- Journal mode -------------------------------------------------------------

// Runs a journal_mode pragma; the mode it reports ("wal", "delete"), or ""
// on an error.
std::string JournalMode(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string mode;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    if (text != nullptr) mode = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return mode;
}

// Gives the journal the mode that fits where the database lies. On a shared
// file system the rollback journal: 85 when it cannot be had, because
// another process has the database open in WAL mode (a process on the
// database's own machine, or an earlier build). On a local one the WAL,
// unless the lock file marks users on a share (users_slot held shared) or
// another process uses the rollback journal right now: the database then
// keeps it, which is as safe, and takes the WAL at a later open.
int32_t ChooseJournal(sqlite3* db, bool shared, platform::LockFile* lock_file) {
  const std::string mode = JournalMode(db, "PRAGMA journal_mode");
  if (shared) {
    if (mode == "delete") return PELMARIN_STATUS_OK;
    return JournalMode(db, "PRAGMA journal_mode = DELETE") == "delete" ? PELMARIN_STATUS_OK
                                                                       : PELMARIN_STATUS_FILE_BUSY;
  }
  if (mode == "wal" || mode.empty()) return PELMARIN_STATUS_OK;
  if (lock_file != nullptr && !platform::TryLockSlot(lock_file, kShareUsersSlot)) {
    return PELMARIN_STATUS_OK;
  }
  JournalMode(db, "PRAGMA journal_mode = WAL");
  if (lock_file != nullptr) platform::UnlockSlot(lock_file, kShareUsersSlot);
  return PELMARIN_STATUS_OK;
}

// Says once per process and data set which journal a data set on a shared
// file system got.
void NoteSharedDataSet(const std::string& directory, const std::string& kind, int32_t status) {
  static std::mutex mu;
  static std::set<std::string> noted;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!noted.insert(directory).second) return;
  }
  const std::string where = directory.empty() ? "the current directory" : directory;
  if (status == PELMARIN_STATUS_OK) {
    PostSupportNotice("the data set in " + where + " lies on a shared file system (" + kind +
                      "): it uses the rollback journal, not the WAL; writers take turns through "
                      "file locks and readers wait for their commits");
  } else {
    PostSupportNotice("the data set in " + where + " lies on a shared file system (" + kind +
                      ") but another process has it open in WAL mode: it opens (with the "
                      "rollback journal) once that process has closed it");
  }
}

class SqliteDataSet;

// The numbers of a record file: the positions of new records and the
// insertion sequences of its duplicate keys come from the file's counter row,
// which stays above every number given (as every build relies on). A
// connection reserves them a block at a time, and keeps the block from one
// write transaction to the next while no other connection writes (the data
// version tells) and nothing is rolled back: records written one after
// another are then neighbours in the table, so a walk along a key steps from
// row to row, and a write needs no statement for its number. Numbers that
// go unused are skipped, never reused. A data set keeps them per record file,
// shared by every open of it.
struct Numbers {
  int file_no = 0;
  uint64_t epoch = 0;  // valid while it equals the data set's cache epoch
  int64_t next = 0;    // the reserved block: [next, end]
  int64_t end = -1;
};

// A record file's stored definition: its number, its name as stored, and
// its definition, or the status that tells why it cannot be used (30).
struct StoredDefinition {
  int64_t file_no = 0;
  std::string name;
  int32_t status = PELMARIN_STATUS_OK;
  FileDef def;
};

class SqliteTable final : public Table {
 public:
  SqliteTable(SqliteDataSet* data_set, int file_no, const FileDef& def);
  ~SqliteTable() override;

  int32_t Read(int key, Seek seek, const unsigned char* k, int64_t seq, int64_t pos,
               Row* row) override;
  int32_t Insert(unsigned char* record, int64_t* pos, int64_t* seq) override;
  int32_t Update(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) override;
  int32_t Delete(int64_t pos, int64_t ver) override;
  // Writes whose answer may come later: held by the data set and done in as
  // few statements as they fit (see SqliteDataSet::DoLaterWrites).
  int32_t InsertLater(unsigned char* record, int64_t* pos, int64_t* seq) override;
  int32_t UpdateLater(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) override;
  int32_t DeleteLater(int64_t pos, int64_t ver) override;
  int file_no() const { return file_no_; }

  // The cursor is open on the row at pos.
  bool CursorOn(int64_t pos) const { return cursor_ != nullptr && cursor_pos_ == pos; }

  // Ends the open cursor, if any, and drops what it read ahead.
  void EndCursor() {
    if (cursor_ != nullptr) sqlite3_reset(cursor_);
    cursor_ = nullptr;
    ahead_next_ = ahead_count_ = 0;
    ahead_done_ = ahead_broken_ = false;
  }

 private:
  enum KeyStmt { kFromEqual, kExact, kFirst, kLast, kAfter, kBefore, kDirect, kMax, kKeyStmtCount };
  enum WriteStmt { kInsert, kDelete, kOldRow, kReserve, kCounterGet, kCounterRaise, kWriteCount };

  sqlite3_stmt* KeyStatement(int key, KeyStmt which);
  sqlite3_stmt* WriteStatement(WriteStmt which);
  // The UPDATE that sets the data and the keys in mask (bit i: key i).
  sqlite3_stmt* UpdateStatement(uint32_t mask);
  int32_t Error();
  // Hands the row the statement stands on to *row: the record into
  // row->out (else into deliver_data_), the key value into row_k_. With
  // equal_to, a row whose key value differs is kNoRow, and nothing is
  // copied; found_by_value: the statement found the row by equal_to and
  // gives no key value (kExact). The statement stays positioned.
  int32_t Deliver(sqlite3_stmt* stmt, int key, const unsigned char* equal_to, bool found_by_value,
                  Row* row);
  // The same for the next row read ahead.
  int32_t DeliverAhead(int key, const unsigned char* equal_to, Row* row);
  // Copies the record into the row cache of the last row delivered (what an
  // Update of it compares against), when a write may follow.
  void KeepRow(int64_t pos, int64_t ver, const unsigned char* data);
  // Reads up to n rows after the one the cursor stands on into the buffer.
  void ReadAhead(int key, int n);
  // The file's next number (see Numbers).
  int32_t TakeNumber(int64_t* number);
  int32_t Autoincrement(unsigned char* record, bool assign_zero, uint32_t mask);
  int32_t RaiseCounter(int key, uint64_t value);
  int32_t StepInt(sqlite3_stmt* stmt, int64_t* out);

  SqliteDataSet* const ds_;
  const int file_no_;
  const FileDef def_;
  bool has_duplicate_keys_ = false;
  uint32_t duplicate_mask_ = 0;  // bit i: key i allows duplicates
  sqlite3_stmt* key_stmts_[PELMARIN_MAX_KEYS][kKeyStmtCount] = {};
  sqlite3_stmt* write_stmts_[kWriteCount] = {};
  std::vector<std::pair<uint32_t, sqlite3_stmt*>> update_stmts_;

  Numbers& numbers_;  // the data set's for this file

  // The cursor left open inside a transaction: the statement last stepped,
  // its key and direction, the pos of the row it delivered last, and the
  // data set's write count when it was last known to be valid. A cursor
  // opened by a seek (GetEqual, GetGreaterOrEqual) keeps the value sought
  // and how many of the rows it delivered are still there: when the Delete
  // of each row it delivered was all that happened since, the same seek
  // again is the cursor's next step (how a group of records is removed one
  // by one from its start). Such a removal reads the rows after it ahead,
  // in steps that grow: they stay valid as long as nothing but the deletes
  // of the rows delivered happens, and each seek again is one of them.
  sqlite3_stmt* cursor_ = nullptr;
  int cursor_key_ = 0;
  bool cursor_forward_ = true;
  int64_t cursor_pos_ = 0;
  uint64_t cursor_writes_ = 0;
  bool cursor_from_seek_ = false;
  int cursor_rows_left_ = 0;
  unsigned char cursor_seek_[PELMARIN_MAX_KEY_LENGTH];
  // The bound key value of the open statement (bound without a copy).
  unsigned char bind_k_[PELMARIN_MAX_KEY_LENGTH];

  // Rows read ahead: ahead_next_ is the next to deliver of ahead_count_;
  // ahead_done_: the statement has no row after them; ahead_broken_: it
  // failed after them (the next step seeks afresh). Each row is its pos,
  // ver, seq, record and key value.
  struct AheadRow {
    int64_t pos, ver, seq;
  };
  std::vector<AheadRow> ahead_rows_;
  std::vector<unsigned char> ahead_bytes_;
  int ahead_count_ = 0;
  int ahead_next_ = 0;
  bool ahead_done_ = false;
  bool ahead_broken_ = false;
  int ahead_step_ = kReadAheadFirst;

  // The last row delivered or written where a write may follow: an Update
  // of (row_pos_, row_ver_) compares the new record with row_data_ and sets
  // only the keys that change.
  uint64_t row_epoch_ = 0;
  int64_t row_pos_ = 0;
  int64_t row_ver_ = 0;
  unsigned char row_data_[PELMARIN_MAX_RECORD_LENGTH];
  // Where a row's record goes when the caller gives no place for it.
  unsigned char deliver_data_[PELMARIN_MAX_RECORD_LENGTH];
  unsigned char row_k_[PELMARIN_MAX_KEY_LENGTH];
  unsigned char enc_[PELMARIN_MAX_KEYS][PELMARIN_MAX_KEY_LENGTH];
  unsigned char old_enc_[PELMARIN_MAX_KEY_LENGTH];
};

class SqliteDataSet final : public DataSet {
 public:
  SqliteDataSet(sqlite3* db, std::string path, bool read_only, const platform::FileInfo& info,
                bool shared)
      : db_(db),
        path_(std::move(path)),
        read_only_(read_only),
        info_(info),
        shared_(shared),
        busy_ms_(BusyTimeoutMs()) {
    sqlite3_wal_hook(db_, &SqliteDataSet::WalHook, this);
  }
  ~SqliteDataSet() override {
    for (sqlite3_stmt*& s : stmts_) sqlite3_finalize(s);
    for (LaterStatements& l : later_stmts_) {
      sqlite3_finalize(l.deletes);
      sqlite3_finalize(l.one_delete);
      for (sqlite3_stmt* i : l.inserts) sqlite3_finalize(i);
    }
    // A process that leaves behind a WAL past its bound cuts it, if nobody
    // is in the way; the last connection of all removes it anyway.
    if (WalCanShrink() && platform::FileSize(path_ + "-wal") > kWalSizeLimit) Checkpoint();
    sqlite3_close_v2(db_);
    queue_.Close();
    platform::CloseDirectoryAlias(&alias_);
  }

  // Takes the directory alias the connection's name goes through.
  void KeepAlias(platform::DirectoryAlias* alias) {
    alias_ = *alias;
    alias->handle = -1;
    alias->prefix.clear();
  }
  // Sets up the journal and the lock file for where the database lies
  // (ChooseJournal). 0 or 85.
  int32_t SetUpJournal(const std::string& directory, const std::string& kind);

  int32_t OpenTable(const std::string& name, FileDef* def, std::unique_ptr<Table>* table) override;
  bool ReadOnly() const override { return read_only_; }
  // The database file, by device and inode (volume and file index).
  std::string Identity() const override {
    if (info_.device == 0 && info_.inode == 0) return "";
    return "sqlite " + std::to_string(info_.device) + " " + std::to_string(info_.inode);
  }
  int32_t Begin(bool write) override;
  int32_t End() override;
  int32_t Abort() override;
  bool TransactionAlive() override { return in_transaction_ && !sqlite3_get_autocommit(db_); }
  int32_t BeginNested() override;
  int32_t EndNested() override;
  int32_t AbortNested() override;
  int32_t GetProperty(const std::string& name, std::string* value) override;
  int32_t SetProperty(const std::string& name, const std::string& value) override;
  int32_t Settle() override { return DoLaterWrites(); }

  sqlite3* db() const { return db_; }

  // Writes whose answer may come later (the Later writes, inside a write
  // transaction): held here in order, and done, the deletes and the inserts
  // of a file each in as few statements as they fit, before the next call
  // on the data set that could see them or tell their answer, and before
  // the transaction or nested level they belong to ends; an undone level
  // or transaction drops them. A delete holds the row's pos and ver, an
  // insert its record and key values with its numbers given.
  struct LaterWrite {
    int file_no;
    bool insert;
    int64_t pos;
    int64_t ver;
    const SqliteTable* by;
    std::vector<unsigned char> bytes;  // insert: the record, then each key's value
  };
  void AddLaterWrite(LaterWrite write) { later_.push_back(std::move(write)); }
  bool HasLaterWrites() const { return !later_.empty(); }
  // Every write held is a delete through open t (a removal cursor of t may
  // read on past them).
  bool OnlyLaterDeletesBy(const SqliteTable* t) const {
    for (const LaterWrite& w : later_) {
      if (w.insert || w.by != t) return false;
    }
    return true;
  }
  // Does the writes held: 0, or the status of the first one refused (the
  // rest are dropped: the transaction or level they belong to fails).
  int32_t DoLaterWrites();
  bool in_transaction() const { return in_transaction_; }
  uint64_t writes() const { return writes_; }

  // Brackets one write operation: outside a transaction it runs in one of
  // its own (BEGIN IMMEDIATE ... COMMIT); inside one it only counts as a
  // write, which ends the open cursors but that of keep.
  int32_t BeginWrite(SqliteTable* keep = nullptr);
  int32_t EndWrite(int32_t status);

  // Notes the status of a failed step: a full disk makes the end of the
  // write transaction shrink the WAL whatever its size.
  int32_t Failed(int32_t status) {
    if (status == PELMARIN_STATUS_DISK_FULL) disk_full_ = true;
    return status;
  }

  // True inside a transaction that may write (or outside any): the rows
  // delivered are kept for an Update that may follow.
  bool MayWriteNow() const { return !in_transaction_ || txn_write_; }

  // The epoch of what the tables keep from one write to the next (their
  // numbers, the row delivered last): it moves on whenever that may be
  // stale, after a rollback and when another connection wrote.
  uint64_t cache_epoch() const { return cache_epoch_; }

  // The numbers of a record file (stays at its place while the data set is
  // open).
  Numbers& NumbersOf(int file_no) {
    for (Numbers& n : numbers_) {
      if (n.file_no == file_no) return n;
    }
    numbers_.emplace_back();
    numbers_.back().file_no = file_no;
    return numbers_.back();
  }

  void Register(SqliteTable* t) { tables_.push_back(t); }
  void Unregister(SqliteTable* t) {
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (tables_[i] == t) {
        tables_.erase(tables_.begin() + static_cast<long>(i));
        break;
      }
    }
  }

 private:
  enum Stmt {
    kBeginRead,
    kBeginWrite,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kStmtCount
  };

  int32_t Run(Stmt which, const char* sql);
  // The database must still be the file at its path: a file deleted or
  // replaced under an open connection would take writes that nobody sees.
  int32_t CheckIdentity();
  // BEGIN IMMEDIATE after this writer's turn in the queue; the busy timeout
  // bounds both waits together.
  int32_t BeginImmediate();
  // After the COMMIT or ROLLBACK of a write transaction: the checkpoint it
  // calls for, then the queue's turn goes on.
  void AfterWrite(int32_t status);
  // After a read transaction: a WAL left large by a reader is cut.
  void AfterRead();
  bool WalCanShrink() const { return !read_only_ && !shared_; }
  // A checkpoint that waits for nobody; outside transactions. truncate: the
  // WAL file is cut to nothing as well (else it is used again from its
  // start once no reader needs it). True when it finished.
  bool Checkpoint(bool truncate = true);
  static int WalHook(void* self, sqlite3*, const char*, int frames) {
    static_cast<SqliteDataSet*>(self)->wal_frames_ = frames;
    return SQLITE_OK;
  }
  void EndCursors(SqliteTable* keep = nullptr) {
    for (SqliteTable* t : tables_) {
      if (t != keep) t->EndCursor();
    }
  }
  // Drops what the tables keep between writes.
  void ForgetCaches() {
    ++cache_epoch_;
    data_version_known_ = false;
  }
  // At the start of a write transaction: what the tables keep stays valid
  // when the database is as this connection's last commit left it.
  void CheckDataVersion() {
    unsigned int version = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK ||
        !data_version_known_ || version != data_version_) {
      ForgetCaches();
    }
  }
  // After a commit of this connection.
  void NoteDataVersion() {
    unsigned int version = 0;
    data_version_known_ =
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
    data_version_ = version;
  }

  sqlite3* const db_;
  const std::string path_;
  const bool read_only_;
  const platform::FileInfo info_;
  const bool shared_;
  const int busy_ms_;
  platform::DirectoryAlias alias_;
  WriterQueue queue_;
  int wal_frames_ = 0;      // the WAL's frames after this connection's last commit
  bool disk_full_ = false;  // a step of the write transaction found the disk full
  bool txn_write_ = false;
  sqlite3_stmt* stmts_[kStmtCount] = {};
  bool in_transaction_ = false;
  uint64_t writes_ = 0;
  uint64_t cache_epoch_ = 1;
  std::deque<Numbers> numbers_;
  bool data_version_known_ = false;
  unsigned int data_version_ = 0;
  // When the read transaction began.
  std::chrono::steady_clock::time_point read_began_;
  std::vector<SqliteTable*> tables_;
  std::vector<StoredDefinition> definitions_;  // as last read (OpenTable)
  std::vector<LaterWrite> later_;
  // Statements of DoLaterWrites: by file, the deletes of up to
  // kLaterDeletes rows, and the inserts of kLaterInserts[i] rows.
  struct LaterStatements {
    int file_no;
    sqlite3_stmt* deletes = nullptr;
    sqlite3_stmt* one_delete = nullptr;
    sqlite3_stmt* inserts[3] = {};
  };
  std::vector<LaterStatements> later_stmts_;
};

// ---- Data set ---------------------------------------------------------------

int32_t SqliteDataSet::Run(Stmt which, const char* sql) {
  if (stmts_[which] == nullptr && !Prepare(db_, sql, &stmts_[which])) {
    return Failed(MapError(sqlite3_extended_errcode(db_)));
  }
  sqlite3_stmt* stmt = stmts_[which];
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? PELMARIN_STATUS_OK : Failed(MapError(sqlite3_extended_errcode(db_)));
}

int32_t SqliteDataSet::SetUpJournal(const std::string& directory, const std::string& kind) {
  if (read_only_) return PELMARIN_STATUS_OK;
  const std::string lock_path = path_ + kLockFileSuffix;
  queue_.Open(lock_path, !shared_);
  if (shared_) {
    // Marked as a user on a share for as long as the connection is open.
    if (queue_.file() != nullptr) platform::TryLockSlotShared(queue_.file(), kShareUsersSlot);
    const int32_t status = ChooseJournal(db_, true, nullptr);
    NoteSharedDataSet(directory, kind, status);
    return status;
  }
  return ChooseJournal(db_, false, queue_.file());
}

int32_t SqliteDataSet::BeginImmediate() {
  const auto start = std::chrono::steady_clock::now();
  if (!queue_.Take(busy_ms_)) return PELMARIN_STATUS_FILE_BUSY;
  // The last write found the disk full and could not shrink the WAL then: a
  // WAL that can shrink now gives this one room.
  if (disk_full_) disk_full_ = !Checkpoint();
  if (queue_.open()) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    sqlite3_busy_timeout(db_, waited < busy_ms_ ? busy_ms_ - static_cast<int>(waited) : 0);
  }
  int32_t status = Run(kBeginWrite, "BEGIN IMMEDIATE");
  if (queue_.open()) sqlite3_busy_timeout(db_, busy_ms_);
  if (status != PELMARIN_STATUS_OK) queue_.Give();
  return status;
}

bool SqliteDataSet::Checkpoint(bool truncate) {
  if (!WalCanShrink() || !sqlite3_get_autocommit(db_)) return false;
  sqlite3_busy_timeout(db_, 0);
  int log = -1, done = -1;
  int rc = sqlite3_wal_checkpoint_v2(
      db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  sqlite3_busy_timeout(db_, busy_ms_);
  // A passive one finished when it copied every frame.
  if (rc == SQLITE_OK && !truncate && log != done) rc = SQLITE_BUSY;
  if (rc == SQLITE_OK) {
    wal_frames_ = 0;
    return true;
  }
  // A reader keeps what its snapshot needs: the next commit tries again
  // (cheap: what could be copied was).
  return false;
}

void SqliteDataSet::AfterWrite(int32_t status) {
  const bool full = disk_full_ || status == PELMARIN_STATUS_DISK_FULL;
  disk_full_ = false;
  if (full) {
    // A write that found the disk full leaves no WAL behind that could
    // shrink; what a reader keeps, the next write tries again.
    disk_full_ = !Checkpoint();
  } else if (wal_frames_ >= kCheckpointFrames) {
    // Before the turn goes on, so that the writers behind do not meet it. A
    // WAL within its bound is used again from its start (cheaper than
    // growing it anew); one that a reader made larger is cut.
    Checkpoint(platform::FileSize(path_ + "-wal") > kWalSizeLimit);
  }
  queue_.Give();
}

void SqliteDataSet::AfterRead() {
  if (!WalCanShrink()) return;
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - read_began_)
                          .count();
  if (lasted >= kLongReadMs && platform::FileSize(path_ + "-wal") > kWalSizeLimit) Checkpoint();
}

int32_t SqliteDataSet::CheckIdentity() {
  uint64_t device = 0, inode = 0;
  if (platform::FileIdentity(path_, &device, &inode) != 0 || device != info_.device ||
      inode != info_.inode) {
    return PELMARIN_STATUS_FILE_NOT_FOUND;
  }
  return PELMARIN_STATUS_OK;
}

int32_t SqliteDataSet::Begin(bool write) {
  EndCursors();
  int32_t status = PELMARIN_STATUS_OK;
  if (write) {
    if (read_only_) return PELMARIN_STATUS_ACCESS_DENIED;
    status = CheckIdentity();
    if (status == PELMARIN_STATUS_OK) status = BeginImmediate();
    if (status == PELMARIN_STATUS_OK) CheckDataVersion();
  } else {
    status = Run(kBeginRead, "BEGIN");
    read_began_ = std::chrono::steady_clock::now();
  }
  in_transaction_ = status == PELMARIN_STATUS_OK;
  txn_write_ = write;
  return status;
}

int32_t SqliteDataSet::End() {
  EndCursors();
  int32_t status = PELMARIN_STATUS_IO_ERROR;
  if (!sqlite3_get_autocommit(db_)) {
    status = DoLaterWrites();
    if (status == PELMARIN_STATUS_OK) status = Run(kCommit, "COMMIT");
    if (status != PELMARIN_STATUS_OK && !sqlite3_get_autocommit(db_)) {
      Run(kRollback, "ROLLBACK");
    }
  }
  in_transaction_ = false;
  if (txn_write_) {
    if (status == PELMARIN_STATUS_OK) {
      NoteDataVersion();
    } else {
      ForgetCaches();
    }
    AfterWrite(status);
  } else {
    AfterRead();
  }
  return status;
}

int32_t SqliteDataSet::Abort() {
  EndCursors();
  later_.clear();
  in_transaction_ = false;
  const int32_t status =
      sqlite3_get_autocommit(db_) ? PELMARIN_STATUS_OK : Run(kRollback, "ROLLBACK");
  if (txn_write_) {
    ForgetCaches();
    AfterWrite(status);
  } else {
    AfterRead();
  }
  return status;
}

// A level's reads may leave cursors open: they stay valid across SAVEPOINT
// and RELEASE, which change no row.
int32_t SqliteDataSet::BeginNested() {
  // Outside a transaction SAVEPOINT would begin one of its own.
  if (!TransactionAlive()) return PELMARIN_STATUS_TRANSACTION_ERROR;
  const int32_t status = DoLaterWrites();
  if (status != PELMARIN_STATUS_OK) return status;
  return Run(kSavepoint, "SAVEPOINT level");
}

int32_t SqliteDataSet::EndNested() {
  int32_t status = DoLaterWrites();
  if (status == PELMARIN_STATUS_OK) status = Run(kRelease, "RELEASE level");
  // A level that cannot be merged is undone, so that the transaction goes on
  // without half of it.
  if (status != PELMARIN_STATUS_OK && TransactionAlive()) AbortNested();
  return status;
}

int32_t SqliteDataSet::AbortNested() {
  // Rows change under the cursors, and what the level reserved of the
  // numbers goes back with the counters: neither is used again.
  EndCursors();
  later_.clear();  // the level's own: BeginNested did those before it
  ++writes_;
  ForgetCaches();
  int32_t status = Run(kRollbackTo, "ROLLBACK TO level");
  const int32_t released = Run(kRelease, "RELEASE level");
  return status != PELMARIN_STATUS_OK ? status : released;
}

// True when the database has a table of that name (a database made before
// properties existed has no property table).
int32_t HasTable(sqlite3* db, const char* table, bool* has) {
  Statement find;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", -1,
                         &find.stmt, nullptr) != SQLITE_OK) {
    return MapError(sqlite3_extended_errcode(db));
  }
  sqlite3_bind_text(find.stmt, 1, table, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(find.stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));
  *has = rc == SQLITE_ROW;
  return PELMARIN_STATUS_OK;
}

constexpr char kPropertyTable[] =
    "CREATE TABLE property (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";

// Records the properties, inside the caller's write transaction, creating
// the table when the database has none.
int32_t PutProperties(sqlite3* db, const std::vector<Property>& properties) {
  if (properties.empty()) return PELMARIN_STATUS_OK;
  bool has = false;
  int32_t status = HasTable(db, "property", &has);
  if (status != PELMARIN_STATUS_OK) return status;
  if (!has && sqlite3_exec(db, kPropertyTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return MapError(sqlite3_extended_errcode(db));
  }
  Statement put;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO property (name, value) VALUES (?1, ?2)", -1,
                         &put.stmt, nullptr) != SQLITE_OK) {
    return MapError(sqlite3_extended_errcode(db));
  }
  for (const Property& p : properties) {
    sqlite3_bind_text(put.stmt, 1, p.name.data(), static_cast<int>(p.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(put.stmt, 2, p.value.data(), static_cast<int>(p.value.size()), SQLITE_STATIC);
    if (sqlite3_step(put.stmt) != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));
    sqlite3_reset(put.stmt);
  }
  return PELMARIN_STATUS_OK;
}

// Property statements are prepared for each call: the table may appear (or,
// with an undone level, vanish) between calls.
int32_t SqliteDataSet::GetProperty(const std::string& name, std::string* value) {
  const int32_t held = DoLaterWrites();
  if (held != PELMARIN_STATUS_OK) return held;
  Statement get;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM property WHERE name = ?1", -1, &get.stmt,
                         nullptr) != SQLITE_OK) {
    const int32_t error = MapError(sqlite3_extended_errcode(db_));
    bool has = true;
    if (HasTable(db_, "property", &has) == PELMARIN_STATUS_OK && !has) return kNoRow;
    return error;
  }
  sqlite3_bind_text(get.stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(get.stmt);
  if (rc == SQLITE_DONE) return kNoRow;
  if (rc != SQLITE_ROW) return MapError(sqlite3_extended_errcode(db_));
  const unsigned char* text = sqlite3_column_text(get.stmt, 0);
  value->assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                static_cast<size_t>(sqlite3_column_bytes(get.stmt, 0)));
  return PELMARIN_STATUS_OK;
}

int32_t SqliteDataSet::SetProperty(const std::string& name, const std::string& value) {
  const int32_t held = DoLaterWrites();
  if (held != PELMARIN_STATUS_OK) return held;
  int32_t status = BeginWrite();
  if (status != PELMARIN_STATUS_OK) return status;
  return EndWrite(PutProperties(db_, {Property{name, value}}));
}

int32_t SqliteDataSet::BeginWrite(SqliteTable* keep) {
  if (read_only_) return PELMARIN_STATUS_ACCESS_DENIED;
  ++writes_;
  EndCursors(keep);
  if (in_transaction_) return PELMARIN_STATUS_OK;
  int32_t status = CheckIdentity();
  if (status == PELMARIN_STATUS_OK) status = BeginImmediate();
  if (status == PELMARIN_STATUS_OK) CheckDataVersion();
  return status;
}

int32_t SqliteDataSet::EndWrite(int32_t status) {
  if (in_transaction_) return status;
  if (status == PELMARIN_STATUS_OK) status = Run(kCommit, "COMMIT");
  if (status != PELMARIN_STATUS_OK && !sqlite3_get_autocommit(db_)) Run(kRollback, "ROLLBACK");
  if (status == PELMARIN_STATUS_OK) {
    NoteDataVersion();
  } else {
    ForgetCaches();
  }
  AfterWrite(status);
  return status;
}

// ASCII letters compare ignoring case, as record_file.name does (NOCASE).
bool SameFileName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Reads the definitions of every record file of the database: two statements
// however many files there are. A file whose definition is unusable gets
// status 30, the others are not affected by it. 30 for all when the tables
// of definitions cannot be read.
int32_t ReadDefinitions(sqlite3* db, std::vector<StoredDefinition>* out) {
  out->clear();
  Statement files;
  if (sqlite3_prepare_v2(db, "SELECT file_no, name, record_length, key_count FROM record_file", -1,
                         &files.stmt, nullptr) != SQLITE_OK) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  int rc;
  while ((rc = sqlite3_step(files.stmt)) == SQLITE_ROW) {
    StoredDefinition d;
    d.file_no = sqlite3_column_int64(files.stmt, 0);
    const unsigned char* name = sqlite3_column_text(files.stmt, 1);
    if (name != nullptr) {
      d.name.assign(reinterpret_cast<const char*>(name),
                    static_cast<size_t>(sqlite3_column_bytes(files.stmt, 1)));
    }
    memset(&d.def, 0, sizeof d.def);
    const int64_t rl = sqlite3_column_int64(files.stmt, 2),
                  kc = sqlite3_column_int64(files.stmt, 3);
    if (rl < 1 || rl > PELMARIN_MAX_RECORD_LENGTH || kc < 1 || kc > PELMARIN_MAX_KEYS) {
      d.status = PELMARIN_STATUS_NOT_A_RECORD_FILE;
    } else {
      d.def.record_length = static_cast<int>(rl);
      d.def.key_count = static_cast<int>(kc);
    }
    out->push_back(d);
  }
  if (rc != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));

  Statement segs;
  if (sqlite3_prepare_v2(db,
                         "SELECT file_no, key_no, segment_no, offset, length, type, flags "
                         "FROM key_segment ORDER BY file_no, key_no, segment_no",
                         -1, &segs.stmt, nullptr) != SQLITE_OK) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  StoredDefinition* d = nullptr;
  while ((rc = sqlite3_step(segs.stmt)) == SQLITE_ROW) {
    const int64_t f = sqlite3_column_int64(segs.stmt, 0);
    if (d == nullptr || d->file_no != f) {
      d = nullptr;
      for (StoredDefinition& candidate : *out) {
        if (candidate.file_no == f) d = &candidate;
      }
      if (d == nullptr) continue;  // segments of no file
    }
    if (d->status != PELMARIN_STATUS_OK) continue;
    FileDef* def = &d->def;
    const int64_t k = sqlite3_column_int64(segs.stmt, 1), s = sqlite3_column_int64(segs.stmt, 2);
    if (k < 0 || k >= def->key_count || s != def->keys[k].segment_count ||
        s >= PELMARIN_MAX_SEGMENTS) {
      d->status = PELMARIN_STATUS_NOT_A_RECORD_FILE;
      continue;
    }
    const int64_t offset = sqlite3_column_int64(segs.stmt, 3);
    const int64_t length = sqlite3_column_int64(segs.stmt, 4);
    const int64_t type = sqlite3_column_int64(segs.stmt, 5);
    const int64_t flags = sqlite3_column_int64(segs.stmt, 6);
    if (offset < 0 || offset > 0xFFFF || length < 0 || length > 0xFFFF || type < 0 || type > 255 ||
        flags < 0 || (flags & ~(kStoredDuplicatesFlag | 0xFF)) != 0) {
      d->status = PELMARIN_STATUS_NOT_A_RECORD_FILE;
      continue;
    }
    KeyDef& key = def->keys[k];
    Segment& seg = key.segments[s];
    seg.offset = static_cast<int>(offset);
    seg.length = static_cast<int>(length);
    seg.type = static_cast<int>(type);
    seg.flags = static_cast<int>(flags) & PELMARIN_SEGMENT_CASE_INSENSITIVE;
    const bool dup = (flags & kStoredDuplicatesFlag) != 0;
    if (s == 0) {
      key.duplicates = dup;
    } else if (key.duplicates != dup) {
      d->status = PELMARIN_STATUS_NOT_A_RECORD_FILE;
      continue;
    }
    key.segment_count += 1;
  }
  if (rc != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));
  for (StoredDefinition& one : *out) {
    if (one.status == PELMARIN_STATUS_OK && CheckDefinition(&one.def) != PELMARIN_STATUS_OK) {
      one.status = PELMARIN_STATUS_NOT_A_RECORD_FILE;
    }
  }
  return PELMARIN_STATUS_OK;
}

// A definition never changes once its file is made, and no file goes away:
// a usable definition read once stays true. A name not read yet (a file made
// since) or one found unusable reads them again.
int32_t SqliteDataSet::OpenTable(const std::string& name, FileDef* def,
                                 std::unique_ptr<Table>* table) {
  const int32_t held = DoLaterWrites();
  if (held != PELMARIN_STATUS_OK) return held;
  const StoredDefinition* found = nullptr;
  for (const StoredDefinition& d : definitions_) {
    if (d.status == PELMARIN_STATUS_OK && SameFileName(d.name, name)) found = &d;
  }
  if (found == nullptr) {
    const int32_t status = ReadDefinitions(db_, &definitions_);
    if (status != PELMARIN_STATUS_OK) {
      definitions_.clear();
      return status;
    }
    for (const StoredDefinition& d : definitions_) {
      if (SameFileName(d.name, name)) found = &d;
    }
  }
  if (found == nullptr) return PELMARIN_STATUS_FILE_NOT_FOUND;
  if (found->status != PELMARIN_STATUS_OK) return found->status;
  *def = found->def;
  table->reset(new SqliteTable(this, static_cast<int>(found->file_no), found->def));
  return PELMARIN_STATUS_OK;
}

std::string K(int i) { return "k" + std::to_string(i); }
std::string S(int i) { return "s" + std::to_string(i); }

int32_t SqliteDataSet::DoLaterWrites() {
  if (later_.empty()) return PELMARIN_STATUS_OK;
  std::vector<LaterWrite> writes;
  writes.swap(later_);
  int32_t status = PELMARIN_STATUS_OK;
  for (size_t at = 0; at < writes.size() && status == PELMARIN_STATUS_OK;) {
    // A run of deletes or of inserts of one file.
    size_t end = at + 1;
    while (end < writes.size() && writes[end].file_no == writes[at].file_no &&
           writes[end].insert == writes[at].insert) {
      ++end;
    }
    const FileDef* def = nullptr;
    for (const StoredDefinition& d : definitions_) {
      if (d.file_no == writes[at].file_no && d.status == PELMARIN_STATUS_OK) def = &d.def;
    }
    LaterStatements* stmts = nullptr;
    for (LaterStatements& l : later_stmts_) {
      if (l.file_no == writes[at].file_no) stmts = &l;
    }
    if (stmts == nullptr) {
      later_stmts_.push_back(LaterStatements{writes[at].file_no});
      stmts = &later_stmts_.back();
    }
    const std::string table = "r" + std::to_string(writes[at].file_no);
    while (at < end && status == PELMARIN_STATUS_OK && def != nullptr) {
      const size_t left = end - at;
      sqlite3_stmt** stmt;
      size_t rows;
      std::string sql;
      if (!writes[at].insert && left == 1) {
        stmt = &stmts->one_delete;
        rows = 1;
        if (*stmt == nullptr) sql = "DELETE FROM " + table + " WHERE pos = ?1 AND ver = ?2";
      } else if (!writes[at].insert) {
        // Rows that another write changed since are no longer (pos, ver):
        // fewer changes than rows is a conflict.
        stmt = &stmts->deletes;
        rows = left < static_cast<size_t>(kLaterDeletes) ? left : kLaterDeletes;
        if (*stmt == nullptr) {
          sql = "DELETE FROM " + table + " WHERE ";
          for (int i = 0; i < kLaterDeletes; ++i) {
            sql += (i > 0 ? " OR " : "") + std::string("(pos = ?") + std::to_string(2 * i + 1) +
                   " AND ver = ?" + std::to_string(2 * i + 2) + ")";
          }
        }
      } else {
        int size = 0;
        while (static_cast<size_t>(kLaterInserts[size]) > left) ++size;
        stmt = &stmts->inserts[size];
        rows = static_cast<size_t>(kLaterInserts[size]);
        if (*stmt == nullptr) {
          // Per row: ?pos, ?data, then ?k<i> of each key.
          const int per_row = 2 + def->key_count;
          std::string names = "pos, ver, data";
          for (int i = 0; i < def->key_count; ++i) names += ", " + K(i) + ", " + S(i);
          sql = "INSERT INTO " + table + " (" + names + ") VALUES ";
          for (size_t r = 0; r < rows; ++r) {
            const int base = static_cast<int>(r) * per_row;
            const std::string pos = "?" + std::to_string(base + 1);
            sql += (r > 0 ? ", (" : "(") + pos + ", 1, ?" + std::to_string(base + 2);
            for (int i = 0; i < def->key_count; ++i) {
              sql += ", ?" + std::to_string(base + 3 + i) +
                     (def->keys[i].duplicates ? ", " + pos : ", 0");
            }
            sql += ")";
          }
        }
      }
      if (*stmt == nullptr && !Prepare(db_, sql, stmt)) {
        *stmt = nullptr;
        status = Failed(MapError(sqlite3_extended_errcode(db_)));
        break;
      }
      sqlite3_stmt* st = *stmt;
      if (!writes[at].insert && stmt == &stmts->one_delete) {
        sqlite3_bind_int64(st, 1, writes[at].pos);
        sqlite3_bind_int64(st, 2, writes[at].ver);
      } else if (!writes[at].insert) {
        for (int i = 0; i < kLaterDeletes; ++i) {
          if (static_cast<size_t>(i) < rows) {
            sqlite3_bind_int64(st, 2 * i + 1, writes[at + i].pos);
            sqlite3_bind_int64(st, 2 * i + 2, writes[at + i].ver);
          } else {
            sqlite3_bind_null(st, 2 * i + 1);
            sqlite3_bind_null(st, 2 * i + 2);
          }
        }
      } else {
        const int per_row = 2 + def->key_count;
        for (size_t r = 0; r < rows; ++r) {
          const LaterWrite& w = writes[at + r];
          const int base = static_cast<int>(r) * per_row;
          const unsigned char* bytes = w.bytes.data();
          sqlite3_bind_int64(st, base + 1, w.pos);
          sqlite3_bind_blob(st, base + 2, bytes, def->record_length, SQLITE_STATIC);
          bytes += def->record_length;
          for (int i = 0; i < def->key_count; ++i) {
            sqlite3_bind_blob(st, base + 3 + i, bytes, def->keys[i].length, SQLITE_STATIC);
            bytes += def->keys[i].length;
          }
        }
      }
      const int rc = sqlite3_step(st);
      sqlite3_reset(st);
      if (rc != SQLITE_DONE) {
        status = Failed(MapError(sqlite3_extended_errcode(db_)));
      } else if (sqlite3_changes(db_) != static_cast<int>(rows)) {
        status = PELMARIN_STATUS_CONFLICT;
      }
      at += rows;
    }
    if (def == nullptr && status == PELMARIN_STATUS_OK) status = PELMARIN_STATUS_IO_ERROR;
    at = end;
  }
  return status;
}

// ---- Table ------------------------------------------------------------------

SqliteTable::SqliteTable(SqliteDataSet* data_set, int file_no, const FileDef& def)
    : ds_(data_set), file_no_(file_no), def_(def), numbers_(data_set->NumbersOf(file_no)) {
  for (int i = 0; i < def_.key_count; ++i) {
    if (def_.keys[i].duplicates) {
      has_duplicate_keys_ = true;
      duplicate_mask_ |= 1u << i;
    }
  }
  ds_->Register(this);
}

SqliteTable::~SqliteTable() {
  EndCursor();
  ds_->Unregister(this);
  for (auto& per_key : key_stmts_) {
    for (sqlite3_stmt* s : per_key) sqlite3_finalize(s);
  }
  for (sqlite3_stmt* s : write_stmts_) sqlite3_finalize(s);
  for (auto& update : update_stmts_) sqlite3_finalize(update.second);
}

int32_t SqliteTable::Error() { return ds_->Failed(MapError(sqlite3_extended_errcode(ds_->db()))); }

// Statements are prepared when first used.
sqlite3_stmt* SqliteTable::KeyStatement(int key, KeyStmt which) {
  sqlite3_stmt*& stmt = key_stmts_[key][which];
  if (stmt != nullptr) return stmt;
  const bool dup = def_.keys[key].duplicates;
  const std::string k = K(key), s = S(key), table = " FROM r" + std::to_string(file_no_) + " ";
  const std::string cols = "SELECT pos, ver, data, " + k + ", " + s + table;
  const std::string asc = dup ? " ORDER BY " + k + ", " + s : " ORDER BY " + k;
  const std::string desc =
      dup ? " ORDER BY " + k + " DESC, " + s + " DESC" : " ORDER BY " + k + " DESC";
  std::string sql;
  switch (which) {
    case kFromEqual:
      sql = cols + "WHERE " + k + " >= ?1" + asc;
      break;
    case kExact:
      // The value sought is the row's: it is not read back (see Deliver).
      sql = "SELECT pos, ver, data, NULL, " + s + table + "WHERE " + k + " = ?1" +
            (dup ? " ORDER BY " + s : "") + " LIMIT 1";
      break;
    case kFirst:
      sql = cols + asc;
      break;
    case kLast:
      sql = cols + desc;
      break;
    case kAfter:
      sql = cols + (dup ? "WHERE (" + k + ", " + s + ") > (?1, ?2)" : "WHERE " + k + " > ?1") + asc;
      break;
    case kBefore:
      sql =
          cols + (dup ? "WHERE (" + k + ", " + s + ") < (?1, ?2)" : "WHERE " + k + " < ?1") + desc;
      break;
    case kDirect:
      sql = cols + "WHERE pos = ?1";
      break;
    case kMax:
      sql = "SELECT " + k + table + "ORDER BY " + k + " DESC LIMIT 1";
      break;
    default:
      return nullptr;
  }
  if (!Prepare(ds_->db(), sql, &stmt)) stmt = nullptr;
  return stmt;
}

sqlite3_stmt* SqliteTable::WriteStatement(WriteStmt which) {
  sqlite3_stmt*& stmt = write_stmts_[which];
  if (stmt != nullptr) return stmt;
  const std::string table = "r" + std::to_string(file_no_);
  const std::string file = std::to_string(file_no_);
  std::string sql;
  switch (which) {
    case kInsert: {
      // ?1 data, ?2 the file's next number (the position, and the insertion
      // sequence of its duplicate keys), ?(3+i) k<i>.
      std::string names = "pos, ver, data", values = "?2, 1, ?1";
      for (int i = 0; i < def_.key_count; ++i) {
        names += ", " + K(i) + ", " + S(i);
        values += ", ?" + std::to_string(3 + i) + (def_.keys[i].duplicates ? ", ?2" : ", 0");
      }
      sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
      break;
    }
    case kDelete:
      sql = "DELETE FROM " + table + " WHERE pos = ?1 AND ver = ?2";
      break;
    case kOldRow:
      sql = "SELECT data FROM " + table + " WHERE pos = ?1 AND ver = ?2";
      break;
    case kReserve:
      sql = "UPDATE counter SET last = ?1 WHERE file_no = " + file + " AND key_no = -1";
      break;
    case kCounterGet:
      sql = "SELECT last FROM counter WHERE file_no = " + file + " AND key_no = ?1";
      break;
    case kCounterRaise:
      sql =
          "UPDATE counter SET last = ?2 WHERE file_no = " + file + " AND key_no = ?1 AND last < ?2";
      break;
    default:
      return nullptr;
  }
  if (!Prepare(ds_->db(), sql, &stmt)) stmt = nullptr;
  return stmt;
}

// ?1 data, ?2 pos, ?3 ver, ?4 the new insertion sequence (when a duplicate
// key changes), ?(5+i) k<i>. A key left out keeps its index entry: SQLite
// rewrites the entries of every column the SET names.
sqlite3_stmt* SqliteTable::UpdateStatement(uint32_t mask) {
  for (const auto& update : update_stmts_) {
    if (update.first == mask) return update.second;
  }
  std::string sets = "ver = ver + 1, data = ?1";
  for (int i = 0; i < def_.key_count; ++i) {
    if ((mask & (1u << i)) == 0) continue;
    sets += ", " + K(i) + " = ?" + std::to_string(5 + i);
    if (def_.keys[i].duplicates) sets += ", " + S(i) + " = ?4";
  }
  const std::string sql =
      "UPDATE r" + std::to_string(file_no_) + " SET " + sets + " WHERE pos = ?2 AND ver = ?3";
  sqlite3_stmt* stmt = nullptr;
  if (!Prepare(ds_->db(), sql, &stmt)) return nullptr;
  update_stmts_.emplace_back(mask, stmt);
  return stmt;
}

void SqliteTable::KeepRow(int64_t pos, int64_t ver, const unsigned char* data) {
  if (data != row_data_) memcpy(row_data_, data, static_cast<size_t>(def_.record_length));
  row_pos_ = pos;
  row_ver_ = ver;
  row_epoch_ = ds_->cache_epoch();
}

int32_t SqliteTable::Deliver(sqlite3_stmt* stmt, int key, const unsigned char* equal_to,
                             bool found_by_value, Row* row) {
  const KeyDef& kd = def_.keys[key];
  const size_t rl = static_cast<size_t>(def_.record_length);
  // The key value comes from the index: a seek that finds another value
  // reads nothing of the row. (A column's value once, then its bytes and
  // length from it.) A statement that found the row by its value gives
  // none: it is the value sought.
  const void* k = equal_to;
  if (!found_by_value) {
    sqlite3_value* k_value = sqlite3_column_value(stmt, 3);
    k = sqlite3_value_blob(k_value);
    if (k == nullptr || sqlite3_value_bytes(k_value) != kd.length) return PELMARIN_STATUS_IO_ERROR;
  }
  row->pos = sqlite3_column_int64(stmt, 0);
  if (equal_to != nullptr && !found_by_value &&
      memcmp(k, equal_to, static_cast<size_t>(kd.length)) != 0) {
    return kNoRow;
  }
  memcpy(row_k_, k, static_cast<size_t>(kd.length));
  sqlite3_value* data_value = sqlite3_column_value(stmt, 2);
  const void* data = sqlite3_value_blob(data_value);
  if (data == nullptr || sqlite3_value_bytes(data_value) != def_.record_length) {
    return PELMARIN_STATUS_IO_ERROR;
  }
  unsigned char* to = row->out != nullptr ? row->out : deliver_data_;
  memcpy(to, data, rl);
  row->ver = sqlite3_column_int64(stmt, 1);
  // A unique key's sequence is 0.
  row->seq = kd.duplicates ? sqlite3_column_int64(stmt, 4) : 0;
  row->data = to;
  row->k = row_k_;
  if (ds_->MayWriteNow()) KeepRow(row->pos, row->ver, to);
  return PELMARIN_STATUS_OK;
}

int32_t SqliteTable::DeliverAhead(int key, const unsigned char* equal_to, Row* row) {
  const KeyDef& kd = def_.keys[key];
  const size_t rl = static_cast<size_t>(def_.record_length);
  const size_t stride = rl + static_cast<size_t>(kd.length);
  const AheadRow& ahead = ahead_rows_[static_cast<size_t>(ahead_next_)];
  const unsigned char* data = ahead_bytes_.data() + stride * static_cast<size_t>(ahead_next_);
  const unsigned char* k = data + rl;
  ++ahead_next_;
  row->pos = ahead.pos;
  if (equal_to != nullptr && memcmp(k, equal_to, static_cast<size_t>(kd.length)) != 0) {
    return kNoRow;
  }
  memcpy(row_k_, k, static_cast<size_t>(kd.length));
  unsigned char* to = row->out != nullptr ? row->out : deliver_data_;
  memcpy(to, data, rl);
  row->ver = ahead.ver;
  row->seq = ahead.seq;
  row->data = to;
  row->k = row_k_;
  if (ds_->MayWriteNow()) KeepRow(row->pos, row->ver, to);
  return PELMARIN_STATUS_OK;
}

void SqliteTable::ReadAhead(int key, int n) {
  const KeyDef& kd = def_.keys[key];
  const size_t rl = static_cast<size_t>(def_.record_length);
  const size_t stride = rl + static_cast<size_t>(kd.length);
  if (ahead_rows_.size() < static_cast<size_t>(n)) ahead_rows_.resize(static_cast<size_t>(n));
  if (ahead_bytes_.size() < stride * static_cast<size_t>(n)) {
    ahead_bytes_.resize(stride * static_cast<size_t>(n));
  }
  ahead_next_ = ahead_count_ = 0;
  ahead_done_ = ahead_broken_ = false;
  while (ahead_count_ < n) {
    const int rc = sqlite3_step(cursor_);
    if (rc == SQLITE_DONE) {
      ahead_done_ = true;
      return;
    }
    const void* data = rc == SQLITE_ROW ? sqlite3_column_blob(cursor_, 2) : nullptr;
    const void* k = rc == SQLITE_ROW ? sqlite3_column_blob(cursor_, 3) : nullptr;
    if (data == nullptr || sqlite3_column_bytes(cursor_, 2) != def_.record_length || k == nullptr ||
        sqlite3_column_bytes(cursor_, 3) != kd.length) {
      // The rows read so far stand; the step after them seeks afresh, which
      // meets the error again if it lasts.
      ahead_broken_ = true;
      return;
    }
    AheadRow& ahead = ahead_rows_[static_cast<size_t>(ahead_count_)];
    ahead.pos = sqlite3_column_int64(cursor_, 0);
    ahead.ver = sqlite3_column_int64(cursor_, 1);
    ahead.seq = sqlite3_column_int64(cursor_, 4);
    unsigned char* to = ahead_bytes_.data() + stride * static_cast<size_t>(ahead_count_);
    memcpy(to, data, rl);
    memcpy(to + rl, k, static_cast<size_t>(kd.length));
    ++ahead_count_;
  }
}

int32_t SqliteTable::Read(int key, Seek seek, const unsigned char* k, int64_t seq, int64_t pos,
                          Row* row) {
  const KeyDef& kd = def_.keys[key];
  const bool in_txn = ds_->in_transaction();
  const bool forward = seek != Seek::kLast && seek != Seek::kBefore;
  const unsigned char* equal_to = seek == Seek::kEqual ? k : nullptr;
  // Inside a transaction the step on from the row this table delivered last
  // is one step of the cursor that delivered it; so is a seek again of the
  // value the cursor sought, once every row it delivered was deleted.
  const bool usable = in_txn && cursor_ != nullptr && cursor_key_ == key &&
                      cursor_forward_ == forward && cursor_writes_ == ds_->writes();
  const bool step_on = (seek == Seek::kAfter || seek == Seek::kBefore) && cursor_pos_ == pos;
  const bool seek_again = (seek == Seek::kEqual || seek == Seek::kGreaterOrEqual) &&
                          cursor_from_seek_ && cursor_rows_left_ == 0 &&
                          memcmp(cursor_seek_, k, static_cast<size_t>(kd.length)) == 0;
  // Writes held for later are done first, except the deletes of the rows
  // this cursor delivered, which it has passed.
  if (ds_->HasLaterWrites() &&
      !(usable && (step_on || seek_again) && ds_->OnlyLaterDeletesBy(this))) {
    const int32_t held = ds_->DoLaterWrites();
    if (held != PELMARIN_STATUS_OK) {
      EndCursor();
      return held;
    }
  }
  if (usable && (step_on || seek_again) && !(ahead_broken_ && ahead_next_ == ahead_count_)) {
    int32_t status;
    if (ahead_next_ < ahead_count_) {
      status = DeliverAhead(key, equal_to, row);
    } else if (ahead_done_) {
      EndCursor();
      return kNoRow;
    } else {
      const int rc = sqlite3_step(cursor_);
      if (rc != SQLITE_ROW) {
        EndCursor();
        return rc == SQLITE_DONE ? kNoRow : Error();
      }
      status = Deliver(cursor_, key, equal_to, false, row);
      if (status == PELMARIN_STATUS_OK && seek_again) {
        // A removal from the group's start: the rows after this one are
        // read while the cursor still stands among them.
        ReadAhead(key, ahead_step_);
        if (ahead_step_ < kReadAheadMost) ahead_step_ *= 2;
      }
    }
    if (status != PELMARIN_STATUS_OK && status != kNoRow) {
      EndCursor();
      return status;
    }
    // A seek delivers only an equal value; the cursor stays for the next
    // step either way.
    cursor_pos_ = row->pos;
    cursor_rows_left_ += 1;
    return status;
  }
  EndCursor();
  KeyStmt which;
  switch (seek) {
    case Seek::kEqual:
      // Inside a transaction the cursor may go on from the row found.
      which = in_txn ? kFromEqual : kExact;
      break;
    case Seek::kGreaterOrEqual:
      which = kFromEqual;
      break;
    case Seek::kFirst:
      which = kFirst;
      break;
    case Seek::kLast:
      which = kLast;
      break;
    case Seek::kAfter:
      which = kAfter;
      break;
    case Seek::kBefore:
      which = kBefore;
      break;
    default:
      which = kDirect;
      break;
  }
  sqlite3_stmt* stmt = KeyStatement(key, which);
  if (stmt == nullptr) return Error();
  if (which == kDirect) {
    sqlite3_bind_int64(stmt, 1, pos);
  } else if (which != kFirst && which != kLast) {
    // Bound without a copy: the value stays here while the statement runs.
    memcpy(bind_k_, k, static_cast<size_t>(kd.length));
    sqlite3_bind_blob(stmt, 1, bind_k_, kd.length, SQLITE_STATIC);
    if (kd.duplicates && (which == kAfter || which == kBefore)) sqlite3_bind_int64(stmt, 2, seq);
  }
  const int rc = sqlite3_step(stmt);
  int32_t status;
  if (rc == SQLITE_ROW) {
    status = Deliver(stmt, key, equal_to, which == kExact, row);
  } else {
    status = rc == SQLITE_DONE ? kNoRow : Error();
  }
  if (status == PELMARIN_STATUS_OK && in_txn && which != kDirect) {
    cursor_ = stmt;
    cursor_key_ = key;
    cursor_forward_ = forward;
    cursor_pos_ = row->pos;
    cursor_writes_ = ds_->writes();
    cursor_from_seek_ = which == kFromEqual;
    cursor_rows_left_ = 1;
    ahead_step_ = kReadAheadFirst;
    if (cursor_from_seek_) memcpy(cursor_seek_, k, static_cast<size_t>(kd.length));
  } else {
    // Outside a transaction every read ends its own read transaction.
    sqlite3_reset(stmt);
  }
  return status;
}

int32_t SqliteTable::StepInt(sqlite3_stmt* stmt, int64_t* out) {
  if (stmt == nullptr) return Error();
  ResetGuard guard{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    *out = sqlite3_column_int64(stmt, 0);
    return PELMARIN_STATUS_OK;
  }
  return rc == SQLITE_DONE ? PELMARIN_STATUS_IO_ERROR : Error();
}

int32_t SqliteTable::TakeNumber(int64_t* number) {
  if (numbers_.epoch != ds_->cache_epoch() || numbers_.next > numbers_.end) {
    // Inside the write transaction: nobody else takes numbers meanwhile.
    int64_t last = 0;
    sqlite3_stmt* get = WriteStatement(kCounterGet);
    if (get != nullptr) sqlite3_bind_int(get, 1, -1);
    int32_t status = StepInt(get, &last);
    if (status != PELMARIN_STATUS_OK) return status;
    sqlite3_stmt* reserve = WriteStatement(kReserve);
    if (reserve == nullptr) return Error();
    {
      ResetGuard guard{reserve};
      sqlite3_bind_int64(reserve, 1, last + kNumberBlock);
      if (sqlite3_step(reserve) != SQLITE_DONE) return Error();
    }
    numbers_.epoch = ds_->cache_epoch();
    numbers_.next = last + 1;
    numbers_.end = last + kNumberBlock;
  }
  *number = numbers_.next++;
  return PELMARIN_STATUS_OK;
}

int32_t SqliteTable::RaiseCounter(int key, uint64_t value) {
  sqlite3_stmt* stmt = WriteStatement(kCounterRaise);
  if (stmt == nullptr) return Error();
  ResetGuard guard{stmt};
  sqlite3_bind_int(stmt, 1, key);
  sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(value));
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? PELMARIN_STATUS_OK : Error();
}

// Gives every autoincrement segment that holds 0 a new number (when
// assign_zero) and raises the counters to the values the record holds, for
// the keys in mask (an unchanged value raised its counter when it was
// stored). A failed insert may leave a counter raised: a number is skipped,
// never reused.
int32_t SqliteTable::Autoincrement(unsigned char* record, bool assign_zero, uint32_t mask) {
  for (int i = 0; i < def_.key_count; ++i) {
    const KeyDef& kd = def_.keys[i];
    if (!kd.autoincrement || (mask & (1u << i)) == 0) continue;
    const Segment& seg = kd.segments[0];
    unsigned char* field = record + seg.offset;
    uint64_t value = LoadLittle(field, seg.length);
    if (value == 0 && assign_zero) {
      sqlite3_stmt* get = WriteStatement(kCounterGet);
      if (get == nullptr) return Error();
      sqlite3_bind_int(get, 1, i);
      int64_t last = 0;
      int32_t status = StepInt(get, &last);
      if (status != PELMARIN_STATUS_OK) return status;
      uint64_t highest = static_cast<uint64_t>(last);
      sqlite3_stmt* max = KeyStatement(i, kMax);
      if (max == nullptr) return Error();
      {
        ResetGuard guard{max};
        int rc = sqlite3_step(max);
        if (rc == SQLITE_ROW) {
          const unsigned char* k = static_cast<const unsigned char*>(sqlite3_column_blob(max, 0));
          if (k != nullptr && sqlite3_column_bytes(max, 0) == seg.length) {
            uint64_t existing = 0;
            for (int b = 0; b < seg.length; ++b) existing = (existing << 8) | k[b];
            if (existing > highest) highest = existing;
          }
        } else if (rc != SQLITE_DONE) {
          return Error();
        }
      }
      const uint64_t limit = seg.length == 8 ? INT64_MAX : (uint64_t{1} << (8 * seg.length)) - 1;
      if (highest >= limit) return PELMARIN_STATUS_DUPLICATE_KEY;
      value = highest + 1;
      StoreLittle(value, field, seg.length);
    }
    if (value > static_cast<uint64_t>(INT64_MAX)) value = INT64_MAX;
    int32_t status = RaiseCounter(i, value);
    if (status != PELMARIN_STATUS_OK) return status;
  }
  return PELMARIN_STATUS_OK;
}

int32_t SqliteTable::Insert(unsigned char* record, int64_t* pos, int64_t* seq) {
  int32_t status = ds_->DoLaterWrites();
  if (status != PELMARIN_STATUS_OK) return status;
  status = ds_->BeginWrite();
  if (status != PELMARIN_STATUS_OK) return status;
  // The file's next number is the position (never reused) and the insertion
  // sequence of the duplicate keys, so that duplicates sort in insertion
  // order.
  int64_t number = 0;
  status = TakeNumber(&number);
  if (status == PELMARIN_STATUS_OK) status = Autoincrement(record, true, ~0u);
  *seq = has_duplicate_keys_ ? number : 0;
  sqlite3_stmt* ins = status == PELMARIN_STATUS_OK ? WriteStatement(kInsert) : nullptr;
  if (status == PELMARIN_STATUS_OK && ins == nullptr) status = Error();
  if (status == PELMARIN_STATUS_OK) {
    ResetGuard guard{ins};
    sqlite3_bind_blob(ins, 1, record, def_.record_length, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, number);
    for (int i = 0; i < def_.key_count; ++i) {
      EncodeRecordKey(def_.keys[i], record, enc_[i]);
      sqlite3_bind_blob(ins, 3 + i, enc_[i], def_.keys[i].length, SQLITE_STATIC);
    }
    int rc = sqlite3_step(ins);
    status = rc == SQLITE_DONE ? PELMARIN_STATUS_OK : Error();
    *pos = number;
  }
  if (status == PELMARIN_STATUS_OK) KeepRow(number, 1, record);
  return ds_->EndWrite(status);
}

int32_t SqliteTable::Update(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) {
  int32_t status = ds_->DoLaterWrites();
  if (status != PELMARIN_STATUS_OK) return status;
  status = ds_->BeginWrite();
  if (status != PELMARIN_STATUS_OK) return status;
  *seq = 0;
  const size_t rl = static_cast<size_t>(def_.record_length);
  // The stored record, to find the keys that change: the row delivered last
  // when it is this version of this record, else read.
  if (row_epoch_ != ds_->cache_epoch() || row_pos_ != pos || row_ver_ != ver) {
    sqlite3_stmt* old = WriteStatement(kOldRow);
    if (old == nullptr) {
      status = Error();
    } else {
      ResetGuard guard{old};
      sqlite3_bind_int64(old, 1, pos);
      sqlite3_bind_int64(old, 2, ver);
      const int rc = sqlite3_step(old);
      if (rc == SQLITE_ROW) {
        const void* data = sqlite3_column_blob(old, 0);
        if (data == nullptr || sqlite3_column_bytes(old, 0) != def_.record_length) {
          status = PELMARIN_STATUS_IO_ERROR;
        } else {
          KeepRow(pos, ver, static_cast<const unsigned char*>(data));
        }
      } else {
        status = rc == SQLITE_DONE ? PELMARIN_STATUS_CONFLICT : Error();
      }
    }
  }
  uint32_t changed = 0;
  if (status == PELMARIN_STATUS_OK) {
    for (int i = 0; i < def_.key_count; ++i) {
      const KeyDef& kd = def_.keys[i];
      EncodeRecordKey(kd, record, enc_[i]);
      EncodeRecordKey(kd, row_data_, old_enc_);
      if (memcmp(enc_[i], old_enc_, static_cast<size_t>(kd.length)) != 0) changed |= 1u << i;
    }
  }
  // A duplicate key that gets a new value goes after the records holding it
  // already: a new insertion sequence.
  if (status == PELMARIN_STATUS_OK && (changed & duplicate_mask_) != 0) status = TakeNumber(seq);
  if (status == PELMARIN_STATUS_OK) {
    status = Autoincrement(const_cast<unsigned char*>(record), false, changed);
  }
  sqlite3_stmt* upd = status == PELMARIN_STATUS_OK ? UpdateStatement(changed) : nullptr;
  if (status == PELMARIN_STATUS_OK && upd == nullptr) status = Error();
  if (status == PELMARIN_STATUS_OK) {
    ResetGuard guard{upd};
    sqlite3_bind_blob(upd, 1, record, def_.record_length, SQLITE_STATIC);
    sqlite3_bind_int64(upd, 2, pos);
    sqlite3_bind_int64(upd, 3, ver);
    if ((changed & duplicate_mask_) != 0) sqlite3_bind_int64(upd, 4, *seq);
    for (int i = 0; i < def_.key_count; ++i) {
      if ((changed & (1u << i)) == 0) continue;
      sqlite3_bind_blob(upd, 5 + i, enc_[i], def_.keys[i].length, SQLITE_STATIC);
    }
    int rc = sqlite3_step(upd);
    status = rc == SQLITE_DONE ? PELMARIN_STATUS_OK : Error();
    if (status == PELMARIN_STATUS_OK && sqlite3_changes(ds_->db()) != 1) {
      status = PELMARIN_STATUS_CONFLICT;
    }
  }
  if (status == PELMARIN_STATUS_OK) {
    memcpy(row_data_, record, rl);
    KeepRow(pos, ver + 1, row_data_);
  }
  return ds_->EndWrite(status);
}

int32_t SqliteTable::Delete(int64_t pos, int64_t ver) {
  int32_t status = ds_->DoLaterWrites();
  if (status != PELMARIN_STATUS_OK) {
    EndCursor();
    return status;
  }
  // A cursor on the deleted row goes on from where the row stood.
  const bool keep = ds_->in_transaction() && CursorOn(pos);
  status = ds_->BeginWrite(keep ? this : nullptr);
  if (status != PELMARIN_STATUS_OK) {
    EndCursor();
    return status;
  }
  sqlite3_stmt* del = WriteStatement(kDelete);
  if (del == nullptr) {
    status = Error();
  } else {
    ResetGuard guard{del};
    sqlite3_bind_int64(del, 1, pos);
    sqlite3_bind_int64(del, 2, ver);
    int rc = sqlite3_step(del);
    status = rc == SQLITE_DONE ? PELMARIN_STATUS_OK : Error();
    if (status == PELMARIN_STATUS_OK && sqlite3_changes(ds_->db()) != 1) {
      status = PELMARIN_STATUS_CONFLICT;
    }
  }
  if (keep && status == PELMARIN_STATUS_OK) {
    cursor_writes_ = ds_->writes();
    cursor_rows_left_ -= 1;
  } else if (keep) {
    EndCursor();
  }
  return ds_->EndWrite(status);
}

int32_t SqliteTable::InsertLater(unsigned char* record, int64_t* pos, int64_t* seq) {
  // Outside a transaction a write is answered at once; so is one with an
  // autoincrement number to give or counters to raise.
  bool numbered = false;
  for (int i = 0; i < def_.key_count; ++i) numbered |= def_.keys[i].autoincrement;
  if (!ds_->in_transaction() || numbered) return Insert(record, pos, seq);
  int32_t status = ds_->BeginWrite();
  if (status != PELMARIN_STATUS_OK) return status;
  int64_t number = 0;
  status = TakeNumber(&number);
  if (status != PELMARIN_STATUS_OK) return status;
  SqliteDataSet::LaterWrite write{file_no_, true, number, 1, this, {}};
  size_t size = static_cast<size_t>(def_.record_length);
  for (int i = 0; i < def_.key_count; ++i) size += static_cast<size_t>(def_.keys[i].length);
  write.bytes.resize(size);
  unsigned char* at = write.bytes.data();
  memcpy(at, record, static_cast<size_t>(def_.record_length));
  at += def_.record_length;
  for (int i = 0; i < def_.key_count; ++i) {
    EncodeRecordKey(def_.keys[i], record, at);
    at += def_.keys[i].length;
  }
  ds_->AddLaterWrite(std::move(write));
  *pos = number;
  *seq = has_duplicate_keys_ ? number : 0;
  KeepRow(number, 1, record);
  return PELMARIN_STATUS_OK;
}

int32_t SqliteTable::UpdateLater(int64_t pos, int64_t ver, const unsigned char* record,
                                 int64_t* seq) {
  return Update(pos, ver, record, seq);
}

int32_t SqliteTable::DeleteLater(int64_t pos, int64_t ver) {
  if (!ds_->in_transaction()) return Delete(pos, ver);
  // As Delete: a cursor on the row goes on from where the row stands.
  const bool keep = CursorOn(pos);
  const int32_t status = ds_->BeginWrite(keep ? this : nullptr);
  if (status != PELMARIN_STATUS_OK) {
    EndCursor();
    return status;
  }
  ds_->AddLaterWrite(SqliteDataSet::LaterWrite{file_no_, false, pos, ver, this, {}});
  if (keep) {
    cursor_writes_ = ds_->writes();
    cursor_rows_left_ -= 1;
  }
  return PELMARIN_STATUS_OK;
}

// ---- Opening ----------------------------------------------------------------

// Maps an error while reading the data set's header.
int32_t OpenReadError(sqlite3* db) {
  int rc = sqlite3_extended_errcode(db) & 0xFF;
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_ERROR) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  if (rc == SQLITE_CANTOPEN) return PELMARIN_STATUS_ACCESS_DENIED;
  return MapError(sqlite3_extended_errcode(db));
}

int32_t CheckHeader(sqlite3* db) {
  Statement app;
  if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &app.stmt, nullptr) != SQLITE_OK) {
    return OpenReadError(db);
  }
  int rc = sqlite3_step(app.stmt);
  if (rc != SQLITE_ROW) return OpenReadError(db);
  const int64_t id = sqlite3_column_int64(app.stmt, 0);
  if (id == kApplicationId) return PELMARIN_STATUS_OLDER_FORMAT;
  if (id != kDataSetApplicationId) return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  Statement version;
  if (sqlite3_prepare_v2(db, "SELECT format_version FROM data_set", -1, &version.stmt, nullptr) !=
      SQLITE_OK) {
    return OpenReadError(db);
  }
  rc = sqlite3_step(version.stmt);
  if (rc != SQLITE_ROW)
    return rc == SQLITE_DONE ? PELMARIN_STATUS_NOT_A_RECORD_FILE : OpenReadError(db);
  if (sqlite3_column_int64(version.stmt, 0) != kDataSetFormatVersion) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  return PELMARIN_STATUS_OK;
}

// True when the last error says that the -shm file of a WAL database could
// not be created or opened.
bool NeedsSharedMemoryFile(sqlite3* db) {
  const int rc = sqlite3_extended_errcode(db) & 0xFF;
  return rc == SQLITE_READONLY || rc == SQLITE_CANTOPEN;
}

bool HasWalContent(const std::string& path) {
  platform::FileInfo info;
  return platform::StatPath(path + "-wal", &info) == 0 && info.size > 0;
}

int32_t OpenStatus(int rc, sqlite3* db) {
  const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  const int32_t sys = err != 0 ? platform::ErrorStatus(err) : PELMARIN_STATUS_IO_ERROR;
  if (sys == PELMARIN_STATUS_HANDLE_TABLE_FULL) return sys;
  if ((rc & 0xFF) == SQLITE_CANTOPEN) return sys;
  return MapError(rc);
}

}  // namespace

const char kDatabaseName[] = PELMARIN_SQLITE_DATABASE;

int32_t OpenSqliteDataSet(const std::string& directory, std::unique_ptr<DataSet>* out) {
  const std::string path = DatabasePath(directory);
  platform::FileInfo info;
  int err = platform::StatPath(path, &info);
  if (err != 0) return platform::ErrorStatus(err);
  if (!info.regular) return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  if (!info.readable) return PELMARIN_STATUS_ACCESS_DENIED;
  const bool read_only = !info.writable;
  SqliteName name;
  int32_t status = NameForSqlite(directory, kDatabaseName, &name);
  if (status != PELMARIN_STATUS_OK) return status;
  std::string kind;
  const bool shared = platform::OnSharedFileSystem(directory, &kind);

  sqlite3* db = nullptr;
  const int flags =
      (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(name.file.c_str(), &db, flags, name.vfs);
  if (rc != SQLITE_OK) {
    status = OpenStatus(rc, db);
    sqlite3_close_v2(db);
    return status;
  }
  ConfigureConnection(db, shared);
  status = CheckHeader(db);
  if (status != PELMARIN_STATUS_OK && read_only && NeedsSharedMemoryFile(db) &&
      !HasWalContent(path)) {
    // A database this process may not write, in a directory where it cannot
    // create the -shm file, and no WAL content: nobody is writing it (a
    // writer would have created the -shm), so it is read as it stands.
    sqlite3_close_v2(db);
    db = nullptr;
    rc = sqlite3_open_v2(platform::SqliteImmutableUri(name.file).c_str(), &db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, name.vfs);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      return PELMARIN_STATUS_ACCESS_DENIED;
    }
    ConfigureConnection(db, shared);
    status = CheckHeader(db);
  }
  if (status != PELMARIN_STATUS_OK) {
    sqlite3_close_v2(db);
    return status;
  }
  std::unique_ptr<SqliteDataSet> ds(new SqliteDataSet(db, path, read_only, info, shared));
  ds->KeepAlias(&name.alias);
  status = ds->SetUpJournal(directory, kind);
  if (status != PELMARIN_STATUS_OK) return status;
  *out = std::move(ds);
  return PELMARIN_STATUS_OK;
}

bool IsOlderFormatDirectory(const std::string& directory, const std::string& name) {
  platform::FileInfo info;
  if (platform::StatPath(DatabasePath(directory), &info) == 0) return false;
  return platform::StatPath(directory + name, &info) == 0 && info.regular;
}

namespace {

std::string SchemaSql(int file_no, const FileDef& def) {
  const std::string t = "r" + std::to_string(file_no);
  std::string sql = "CREATE TABLE " + t +
                    " (pos INTEGER PRIMARY KEY, ver INTEGER NOT NULL, "
                    "data BLOB NOT NULL";
  for (int i = 0; i < def.key_count; ++i) {
    sql += ", " + K(i) + " BLOB NOT NULL, " + S(i) + " INTEGER NOT NULL";
  }
  sql += ");";
  for (int i = 0; i < def.key_count; ++i) {
    const std::string n = std::to_string(i);
    if (def.keys[i].duplicates) {
      // A short record rides along in the index: a walk along the key reads
      // the index alone.
      const std::string rest = def.record_length <= kCarriedRecordLength ? ", ver, data" : "";
      sql +=
          "CREATE INDEX " + t + "_key" + n + " ON " + t + " (" + K(i) + ", " + S(i) + rest + ");";
    } else {
      sql += "CREATE UNIQUE INDEX " + t + "_key" + n + " ON " + t + " (" + K(i) + ");";
    }
  }
  const std::string f = std::to_string(file_no);
  sql += "INSERT INTO counter (file_no, key_no, last) VALUES (" + f + ", -1, 0);";
  for (int i = 0; i < def.key_count; ++i) {
    if (def.keys[i].autoincrement) {
      sql += "INSERT INTO counter (file_no, key_no, last) VALUES (" + f + ", " + std::to_string(i) +
             ", 0);";
    }
  }
  return sql;
}

constexpr char kDataSetSchema[] =
    "CREATE TABLE data_set (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "format_version INTEGER NOT NULL);"
    "CREATE TABLE record_file (file_no INTEGER PRIMARY KEY, "
    "name TEXT NOT NULL UNIQUE COLLATE NOCASE, record_length INTEGER NOT NULL, "
    "key_count INTEGER NOT NULL);"
    "CREATE TABLE key_segment (file_no INTEGER NOT NULL, key_no INTEGER NOT NULL, "
    "segment_no INTEGER NOT NULL, offset INTEGER NOT NULL, length INTEGER NOT NULL, "
    "type INTEGER NOT NULL, flags INTEGER NOT NULL, "
    "PRIMARY KEY (file_no, key_no, segment_no)) WITHOUT ROWID;"
    "CREATE TABLE counter (file_no INTEGER NOT NULL, key_no INTEGER NOT NULL, "
    "last INTEGER NOT NULL, PRIMARY KEY (file_no, key_no)) WITHOUT ROWID;";

// Adds the record files to the database, inside the caller's transaction.
int32_t AddFiles(sqlite3* db, const std::string* names, const FileDef* defs, int count) {
  for (int i = 0; i < count; ++i) {
    Statement find;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM record_file WHERE name = ?1", -1, &find.stmt,
                           nullptr) != SQLITE_OK) {
      return MapError(sqlite3_extended_errcode(db));
    }
    sqlite3_bind_text(find.stmt, 1, names[i].data(), static_cast<int>(names[i].size()),
                      SQLITE_STATIC);
    int rc = sqlite3_step(find.stmt);
    if (rc == SQLITE_ROW) return PELMARIN_STATUS_FILE_EXISTS;
    if (rc != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));
  }
  for (int i = 0; i < count; ++i) {
    const FileDef& def = defs[i];
    Statement add;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO record_file (file_no, name, record_length, key_count) "
                           "VALUES ((SELECT coalesce(max(file_no), 0) + 1 FROM record_file), "
                           "?1, ?2, ?3) RETURNING file_no",
                           -1, &add.stmt, nullptr) != SQLITE_OK) {
      return MapError(sqlite3_extended_errcode(db));
    }
    sqlite3_bind_text(add.stmt, 1, names[i].data(), static_cast<int>(names[i].size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(add.stmt, 2, def.record_length);
    sqlite3_bind_int(add.stmt, 3, def.key_count);
    if (sqlite3_step(add.stmt) != SQLITE_ROW) {
      int32_t status = MapError(sqlite3_extended_errcode(db));
      return status == PELMARIN_STATUS_DUPLICATE_KEY ? PELMARIN_STATUS_FILE_EXISTS : status;
    }
    const int file_no = static_cast<int>(sqlite3_column_int64(add.stmt, 0));
    sqlite3_reset(add.stmt);
    Statement seg;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO key_segment (file_no, key_no, segment_no, offset, length, "
                           "type, flags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &seg.stmt, nullptr) != SQLITE_OK) {
      return MapError(sqlite3_extended_errcode(db));
    }
    for (int k = 0; k < def.key_count; ++k) {
      const KeyDef& key = def.keys[k];
      for (int s = 0; s < key.segment_count; ++s) {
        const Segment& sg = key.segments[s];
        sqlite3_bind_int(seg.stmt, 1, file_no);
        sqlite3_bind_int(seg.stmt, 2, k);
        sqlite3_bind_int(seg.stmt, 3, s);
        sqlite3_bind_int(seg.stmt, 4, sg.offset);
        sqlite3_bind_int(seg.stmt, 5, sg.length);
        sqlite3_bind_int(seg.stmt, 6, sg.type);
        sqlite3_bind_int(seg.stmt, 7, sg.flags | (key.duplicates ? kStoredDuplicatesFlag : 0));
        if (sqlite3_step(seg.stmt) != SQLITE_DONE) return MapError(sqlite3_extended_errcode(db));
        sqlite3_reset(seg.stmt);
      }
    }
    if (sqlite3_exec(db, SchemaSql(file_no, def).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return MapError(sqlite3_extended_errcode(db));
    }
  }
  return PELMARIN_STATUS_OK;
}

// Opens the database file `name` of directory for reading and writing
// (through *sqlite_name, which must outlive the connection). Returns 0 or a
// status (nothing to close then).
int32_t OpenForWriting(const std::string& directory, const std::string& name,
                       SqliteName* sqlite_name, sqlite3** db) {
  int32_t status = NameForSqlite(directory, name, sqlite_name);
  if (status != PELMARIN_STATUS_OK) return status;
  int rc = sqlite3_open_v2(sqlite_name->file.c_str(), db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, sqlite_name->vfs);
  if (rc == SQLITE_OK) return PELMARIN_STATUS_OK;
  status = OpenStatus(rc, *db);
  sqlite3_close_v2(*db);
  *db = nullptr;
  return status;
}

// Adds record files and properties to an existing database in one
// transaction.
int32_t AddToExisting(const std::string& directory, const std::string* names, const FileDef* defs,
                      int count, const std::vector<Property>& properties) {
  sqlite3* db = nullptr;
  SqliteName sqlite_name;
  int32_t opened = OpenForWriting(directory, kDatabaseName, &sqlite_name, &db);
  if (opened != PELMARIN_STATUS_OK) return opened;
  int rc = SQLITE_OK;
  std::string kind;
  const bool shared = platform::OnSharedFileSystem(directory, &kind);
  ConfigureConnection(db, shared);
  int32_t status = CheckHeader(db);
  // On a share the database is written with the rollback journal only.
  if (status == PELMARIN_STATUS_OK && shared) status = ChooseJournal(db, true, nullptr);
  if (status == PELMARIN_STATUS_OK) {
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    status = rc == SQLITE_OK ? AddFiles(db, names, defs, count) : MapError(rc);
    if (status == PELMARIN_STATUS_OK) status = PutProperties(db, properties);
    if (rc == SQLITE_OK) {
      if (status == PELMARIN_STATUS_OK &&
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        status = MapError(sqlite3_extended_errcode(db));
      }
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close(db);
  return status;
}

void RemoveTemporary(const std::string& temp) {
  platform::RemoveFile(temp);
  platform::RemoveFile(temp + "-wal");
  platform::RemoveFile(temp + "-shm");
  platform::RemoveFile(temp + "-journal");
}

// Writes a new database with the record files and properties in the empty
// file `name` of directory, in the journal mode that fits where it lies.
int32_t WriteNewDatabase(const std::string& directory, const std::string& name,
                         const std::string* names, const FileDef* defs, int count,
                         const std::vector<Property>& properties) {
  sqlite3* db = nullptr;
  SqliteName sqlite_name;
  int32_t opened = OpenForWriting(directory, name, &sqlite_name, &db);
  if (opened != PELMARIN_STATUS_OK) return opened;
  int rc = SQLITE_OK;
  sqlite3_extended_result_codes(db, 1);
  std::string kind;
  const bool shared = platform::OnSharedFileSystem(directory, &kind);
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(kDataSetApplicationId) +
                              "; PRAGMA journal_mode = " + (shared ? "DELETE" : "WAL") +
                              "; PRAGMA synchronous = FULL;";
  rc = sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  int chunk = kDatabaseChunk;
  if (!shared) sqlite3_file_control(db, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
  int32_t status = rc == SQLITE_OK ? PELMARIN_STATUS_OK : MapError(rc);
  if (status == PELMARIN_STATUS_OK) {
    const std::string sql = std::string("BEGIN IMMEDIATE;") + kDataSetSchema + kPropertyTable +
                            "INSERT INTO data_set (id, format_version) VALUES (1, " +
                            std::to_string(kDataSetFormatVersion) + ");";
    rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    status = rc == SQLITE_OK ? AddFiles(db, names, defs, count) : MapError(rc);
    if (status == PELMARIN_STATUS_OK) status = PutProperties(db, properties);
  }
  if (status == PELMARIN_STATUS_OK &&
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = MapError(sqlite3_extended_errcode(db));
  }
  // Closing the last connection checkpoints the WAL into the file and
  // removes the -wal and -shm files.
  int close_rc = sqlite3_close(db);
  if (status == PELMARIN_STATUS_OK && close_rc != SQLITE_OK) status = MapError(close_rc);
  return status;
}

}  // namespace

int32_t CreateSqliteRecordFiles(const std::string& directory, const std::string* names,
                                const FileDef* defs, int count,
                                const std::vector<Property>& properties) {
  const std::string path = DatabasePath(directory);
  // Record files of the older format under these names: the data set
  // exists in another form, and nothing is created over it.
  for (int i = 0; i < count; ++i) {
    if (platform::NameExists(directory + names[i])) return PELMARIN_STATUS_FILE_EXISTS;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::NameExists(path)) {
      return AddToExisting(directory, names, defs, count, properties);
    }
    // A new database is written under a temporary name and linked into
    // place, so that it appears complete or not at all.
    static std::atomic<unsigned> counter{0};
    std::string temp_name, temp;
    int err = 0;
    for (int tries = 0; tries < 100; ++tries) {
      temp_name = std::string(kDatabaseName) + ".create-" + std::to_string(platform::ProcessId()) +
                  "-" + std::to_string(counter++);
      temp = directory + temp_name;
      err = platform::CreateExclusive(temp);
      if (!platform::IsExistsError(err)) break;
    }
    if (err != 0) return platform::ErrorStatus(err);
    int32_t status = WriteNewDatabase(directory, temp_name, names, defs, count, properties);
    if (status == PELMARIN_STATUS_OK) {
      err = platform::LinkNoReplace(temp, path);
      if (err != 0) status = platform::IsExistsError(err) ? -1 : platform::ErrorStatus(err);
    }
    RemoveTemporary(temp);
    if (status == PELMARIN_STATUS_OK) {
      std::string dir, name;
      platform::SplitPath(path, &dir, &name);
      platform::SyncDirectory(dir);
      return status;
    }
    if (status != -1) return status;
    // Another process created the database meanwhile: add to it.
  }
  return PELMARIN_STATUS_FILE_EXISTS;
}

}  // namespace pelmarin_support
