// The record manager's PostgreSQL backend (see pg_backend.h for names, the
// schema and the time bounds).
//
// One connection per data set (pg_connection.h: every wait bounded), kept in
// pipeline mode: every request is a pipeline of prepared statements (parsed
// on first use, in the same round trip) closed by a sync, with binary
// parameters and results. Expected refusals never raise a server error, so
// that a refused write inside a transaction leaves it usable: inserts use ON
// CONFLICT DO NOTHING, updates test the unique keys and (pos, ver) in the
// statement itself, deletes test (pos, ver). An insert assigns its
// autoincrement numbers and raises the counters in its own statement.
//
// Round trips. A read transaction's BEGIN is sent with its first statement
// and its COMMIT is sent without waiting (its result is read with the next
// request), so a transaction of two lookups costs two round trips; so is
// the COMMIT of a write transaction that wrote nothing. A write transaction
// waits at Begin for the data set's write lock, or (BeginLockingLater, the
// library's calls) takes it with its first statement; it waits at End for
// the commit, unless its last write took the commit along. A write whose
// answer may come later is sent without waiting and answered with the next
// request. A write outside a transaction sends the lock and the write in
// one implicit transaction. Nested levels cost none of their own: SAVEPOINT,
// RELEASE and ROLLBACK TO wait in a queue and go with the next request (the
// End of a level with writes still to be answered waits for them).
// Inside a transaction the data cannot change under the reader (a read
// transaction is one snapshot; a write transaction holds the write lock), so
// reads go ahead: a step that continues from the row delivered last fetches
// the following rows in growing batches, and a GetGreaterOrEqual fetches a
// batch from its key value on, which serves the same seek again after the
// rows found were deleted through the same file (an area's links).
//
// Failures. A request that fails never reads as "no row": a lost
// connection or a request past its deadline gives 95 and drops the
// connection (the next request connects again); a statement the server
// refuses gives its status. Either ends an open transaction (the front end
// then fails its later calls), except a refusal inside a nested level, which
// fails that level until it is ended or aborted (ROLLBACK TO), after which
// the transaction goes on.
#include "postgres/pg_backend.h"

#include <libpq-fe.h>
#include <string.h>

#include <map>
#include <vector>

#include "pelmarin_recordmgr.h"
#include "postgres/pg_connection.h"
#include "server_error.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

using pg::Clock;
using pg::Connection;
using pg::Result;
using pg::Wait;

constexpr int32_t kInvalidName = 11;
constexpr int kPgFormatVersion = 1;
// First key of the advisory lock that serializes a data set's writers ("PMRF").
constexpr int32_t kLockClass = 0x504D5246;
constexpr Oid kInt4Oid = 23, kInt8Oid = 20, kByteaOid = 17, kTextOid = 25;
constexpr int kStoredDuplicatesFlagPg = 0x100;
// Read-ahead of a walk inside a transaction: the first step that continues
// from a delivered row fetches kFirstBatch rows, each later one four times
// as many, up to kMaxBatch.
constexpr int64_t kFirstBatch = 128;
constexpr int64_t kMaxBatch = 4096;

std::string QuoteIdent(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string QuoteLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

uint32_t Hash32(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

bool IsWordChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string LowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A schema of our own: letters, digits and '_', not one the server keeps
// for itself or shares with everything else (public, information_schema,
// pg_*), whatever the letter case.
bool ValidSchema(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (unsigned char c : s) {
    if (!IsWordChar(c)) return false;
  }
  const std::string lower = LowerAscii(s);
  return lower.compare(0, 3, "pg_") != 0 && lower != "public" && lower != "information_schema";
}

// A service name: a plain identifier (letters, digits, '_') that may go on
// with '.' and '-', never two dots in a row ("..", "." and "" are refused).
bool ValidService(const std::string& s) {
  if (s.empty() || s.size() > 63 || !IsWordChar(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!IsWordChar(c) && c != '.' && c != '-') return false;
    if (c == '.' && i + 1 < s.size() && s[i + 1] == '.') return false;
  }
  return true;
}

std::string UpperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void PutInt8(int64_t v, char* out) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
}

int64_t GetInt8(const PGresult* r, int row, int col) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col));
  if (PQgetlength(r, row, col) != 8) return 0;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

bool GetBool(const PGresult* r, int row, int col) {
  return PQgetlength(r, row, col) == 1 && PQgetvalue(r, row, col)[0] != 0;
}

// A statement prepared on a connection when first used; unnamed ones
// (transaction control, DDL) are sent as text every time.
struct Stmt {
  std::string name;
  std::string sql;
  std::vector<Oid> types;
  uint64_t prepared_epoch = 0;  // the connection epoch it was prepared in
};

// The binary parameters of a write statement, in order: the record (insert,
// update), its position and version (update, delete), then the record's key
// values and autoincrement numbers (PgTable::AddRecordKeys).
struct WriteParams {
  unsigned char enc[PELMARIN_MAX_KEYS][PELMARIN_MAX_KEY_LENGTH];
  char nums[PELMARIN_MAX_KEYS][8];
  char pos_buf[8], ver_buf[8];
  const char* values[3 + 2 * PELMARIN_MAX_KEYS];
  int lengths[3 + 2 * PELMARIN_MAX_KEYS];
  int n = 0;

  void Add(const void* value, int length) {
    values[n] = static_cast<const char*>(value);
    lengths[n++] = length;
  }
  void AddVersion(int64_t pos, int64_t ver) {
    PutInt8(pos, pos_buf);
    PutInt8(ver, ver_buf);
    Add(pos_buf, 8);
    Add(ver_buf, 8);
  }
};

// One statement of a request: binary parameters.
struct Cmd {
  Stmt* stmt;
  int nparams;
  const char* const* values;
  const int* lengths;
};

// kRdGreaterOrEqualBatch: the rows from a key value on, LIMIT $2 of them
// (a GetGreaterOrEqual inside a transaction reads ahead).
enum ReadKind {
  kRdEqual,
  kRdGreaterOrEqual,
  kRdFirst,
  kRdLast,
  kRdAfter,
  kRdBefore,
  kRdDirect,
  kRdGreaterOrEqualBatch
};
constexpr int kReadKinds = 8;

// The statements of one record file, kept by the data set for as long as the
// connection lives, so that reopening a file reuses them.
struct FileStatements {
  FileDef def;
  int id = 0;
  Stmt read[PELMARIN_MAX_KEYS][kReadKinds];
  Stmt insert, update, remove;
  // The same writes for answers that may come later: a refusal raises an
  // error (kRefusedMarker) instead of being told in the result, so that
  // nothing sent after it in the pipeline runs, a COMMIT included.
  Stmt insert_later, update_later, remove_later;
  int auto_keys[PELMARIN_MAX_KEYS];  // key numbers of the autoincrement keys
  int auto_count = 0;
  bool has_duplicates = false;
};

class PgDataSet;

class PgTable : public Table {
 public:
  PgTable(PgDataSet* ds, FileStatements* st) : ds_(ds), st_(st) {}
  int32_t Read(int key, Seek seek, const unsigned char* k, int64_t seq, int64_t pos,
               Row* row) override;
  int32_t Insert(unsigned char* record, int64_t* pos, int64_t* seq) override;
  int32_t Update(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) override;
  int32_t Delete(int64_t pos, int64_t ver) override;
  int32_t InsertLater(unsigned char* record, int64_t* pos, int64_t* seq) override;
  int32_t UpdateLater(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) override;
  int32_t DeleteLater(int64_t pos, int64_t ver) override;

 private:
  void AddRecordKeys(const unsigned char* record, WriteParams* p) const;
  int32_t Deliver(int index, Row* row);
  // True while the rows read last still stand as read (no write since, but
  // deletes made through this table, which are told apart).
  bool RowsCurrent() const;
  bool Deleted(int index) const;
  // After a delete of the row at pos: the rows read stay usable.
  void NoteDeleted(int64_t pos);

  PgDataSet* ds_;
  FileStatements* st_;
  // The last read's rows, and which of them was delivered last.
  Result res_;
  int res_key_ = -1;
  int res_dir_ = 0;  // +1 a forward batch, -1 a backward one, 0 one row
  int64_t res_limit_ = 0;
  int res_index_ = -1;
  uint64_t res_txn_ = 0;
  uint64_t res_gen_ = 0;
  // A GetGreaterOrEqual's batch: its key value, and the positions deleted
  // since it was read.
  std::string ge_k_;
  std::vector<int64_t> deleted_;
};

class PgDataSet : public DataSet {
 public:
  explicit PgDataSet(PostgresName name) : name_(std::move(name)) {
    schema_q_ = QuoteIdent(name_.schema);
    lock_key_ = static_cast<int32_t>(Hash32(name_.schema));
    // Transaction control goes unnamed (nothing to prepare).
    begin_read_.sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
    begin_write_.sql = "BEGIN ISOLATION LEVEL READ COMMITTED";
    commit_.sql = "COMMIT";
    rollback_.sql = "ROLLBACK";
    lock_ = {"pm_lock", "SELECT pg_advisory_xact_lock($1, $2)", {kInt4Oid, kInt4Oid}};
    try_lock_ = {"pm_try_lock", "SELECT pg_try_advisory_xact_lock($1, $2)", {kInt4Oid, kInt4Oid}};
    open_ = {"pm_open",
             "SELECT f.id, f.format_version, f.record_length, f.key_count, s.key_no, "
             "s.segment_no, s.\"offset\", s.length, s.type, s.flags FROM " +
                 schema_q_ + ".record_files f LEFT JOIN " + schema_q_ +
                 ".key_segments s ON s.file_id = f.id WHERE f.name = $1 "
                 "ORDER BY s.key_no, s.segment_no",
             {kTextOid}};
    has_props_ = {"pm_has_props", "SELECT to_regclass($1) IS NOT NULL", {kTextOid}};
    create_props_.sql = "CREATE TABLE IF NOT EXISTS " + schema_q_ +
                        ".properties (name text PRIMARY KEY, value bytea NOT NULL)";
    get_prop_ = {"pm_get_prop",
                 "SELECT value FROM " + schema_q_ + ".properties WHERE name = $1",
                 {kTextOid}};
    set_prop_ = {"pm_set_prop",
                 "INSERT INTO " + schema_q_ +
                     ".properties (name, value) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE "
                     "SET value = EXCLUDED.value",
                 {kTextOid, kByteaOid}};
  }

  // Connects when there is no connection: the connection itself, the busy
  // bound, the data set's presence and the write rights. Returns 0, 12 (no
  // such data set), 46 (not even the catalog may be read) or 95.
  int32_t EnsureConnected();

  int32_t OpenTable(const std::string& name, FileDef* def, std::unique_ptr<Table>* table) override;
  bool ReadOnly() const override { return read_only_; }
  int32_t Begin(bool write) override;
  int32_t BeginLockingLater() override;
  int32_t Settle() override;
  void EndWithWrite(bool on) override { end_with_write_ = on; }
  int32_t End() override;
  int32_t Abort() override;
  // A transaction whose first request could not reach the server (begun
  // by BeginLockingLater) counts as alive: its later calls give 95, as
  // they would after a Begin that failed so.
  bool TransactionAlive() override { return txn_open_ && (!txn_failed_ || begin_lost_ != 0); }
  int32_t BeginNested() override;
  int32_t EndNested() override;
  int32_t AbortNested() override;
  int32_t GetProperty(const std::string& name, std::string* value) override;
  int32_t SetProperty(const std::string& name, const std::string& value) override;

  // Runs cmds as one request (with what the transaction still owes the
  // server: its BEGIN, queued savepoint statements, the write lock when
  // write is set and it is not held) and stores each command's result in
  // out[i]. Returns 0 or the status of the first failure.
  int32_t Run(const Cmd* cmds, int n, Result* out, bool write);

  bool InTransaction() const { return txn_open_ && !txn_failed_; }
  // Nonzero while the transaction goes on reading because its write lock
  // was refused: the status every write gives.
  int32_t refused_writes() const { return refused_; }
  // True when a write may be sent without waiting for its answer: inside a
  // transaction that holds the write lock, with nothing queued before it.
  bool CanDefer() const;
  // Sends a write whose answer is read with the next request (or Settle);
  // its position and insertion sequence go to *pos and *seq then.
  int32_t Defer(Stmt* s, int n, const char* const* values, const int* lengths, int64_t* pos,
                int64_t* seq);
  // Runs the transaction's last write (EndWithWrite) with its COMMIT when
  // it can: true with *status (the write's; the commit's is End's then), or
  // false when it cannot and the write is to run as ever. write_stmt is the
  // write's refusal-raising form.
  bool RunEnding(Stmt* write_stmt, int n, const char* const* values, const int* lengths,
                 Result* out, int32_t* status);
  uint64_t txn_serial() const { return txn_serial_; }
  uint64_t write_gen() const { return write_gen_; }
  void NoteWrite() { ++write_gen_; }
  const std::string& schema_q() const { return schema_q_; }

 private:
  // A nested level: its savepoint, and whether a request has set it on the
  // server.
  struct Level {
    bool established = false;
  };
  // A statement queued for the next request; establishes: the level whose
  // SAVEPOINT it is, or -1.
  struct Queued {
    Stmt stmt;
    int establishes = -1;
  };

  // A write sent without waiting for its answer.
  struct Pending {
    Stmt* stmt;
    bool prepared;
    int64_t* pos;
    int64_t* seq;
  };

  int32_t Setup();
  // Forgets the answers still to come: they are read, and dropped, with the
  // next request (a sync ends what they belong to).
  void DropPending();
  bool SendStmt(Stmt* s, int n, const char* const* values, const int* lengths, bool* prepared);
  void SendAndForget(Stmt* s);
  void FailTransaction(int32_t status);
  void ResetTransaction();
  void Queue(const std::string& sql, int establishes = -1);
  // Ends the innermost level: merged (undo false) or undone.
  void CloseLevel(bool undo);
  FileStatements* Statements(int id, const FileDef& def);

  PostgresName name_;
  Connection conn_;
  std::string schema_q_;
  int32_t lock_key_;
  bool read_only_ = false;
  bool has_properties_ = false;  // the schema has its properties table
  uint64_t epoch_ = 0;           // one per connection
  int pending_syncs_ = 0;        // requests sent without waiting for their result

  bool txn_open_ = false;
  bool txn_write_ = false;
  bool txn_started_ = false;  // BEGIN sent and accepted
  bool txn_failed_ = false;
  bool txn_wrote_ = false;
  bool lock_held_ = false;
  int32_t txn_status_ = 0;
  uint64_t txn_serial_ = 0;
  uint64_t write_gen_ = 0;
  std::vector<Level> levels_;
  bool level_failed_ = false;  // the innermost level met a refusal
  std::vector<Queued> queue_;
  // BeginLockingLater: the write lock goes with the first request, tried
  // without waiting for a read (then waited for when another writer has
  // it); refused_ once it could not be had.
  bool lock_later_ = false;
  bool lock_wait_ = false;
  int32_t refused_ = 0;
  std::vector<Pending> pending_;
  // The last write's commit: asked for, and done (End gives its status).
  bool end_with_write_ = false;
  bool ended_ = false;
  int32_t ended_status_ = 0;
  // The first request of a BeginLockingLater transaction was lost (95):
  // every later call of it gives 95.
  int32_t begin_lost_ = 0;

  Stmt begin_read_, begin_write_, lock_, try_lock_, commit_, rollback_, open_;
  Stmt has_props_, create_props_, get_prop_, set_prop_;
  std::map<int, std::unique_ptr<FileStatements>> files_;
};

// ---- Requests ---------------------------------------------------------------

bool PgDataSet::SendStmt(Stmt* s, int n, const char* const* values, const int* lengths,
                         bool* prepared) {
  *prepared = false;
  PGconn* c = conn_.get();
  if (s->name.empty()) {  // sent as text, parsed every time
    return PQsendQueryParams(c, s->sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 0;
  }
  if (s->prepared_epoch != epoch_) {
    if (!PQsendPrepare(c, s->name.c_str(), s->sql.c_str(), static_cast<int>(s->types.size()),
                       s->types.empty() ? nullptr : s->types.data())) {
      return false;
    }
    // Taken as prepared from here, so that the statement sent again before
    // the answer (a write whose answer comes later) is not prepared twice;
    // a prepare that fails is forgotten when its answer is read.
    s->prepared_epoch = epoch_;
    *prepared = true;
  }
  static const int kBinary[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<int> formats;
  const int* fmt = kBinary;
  if (n > 16) {
    formats.assign(static_cast<size_t>(n), 1);
    fmt = formats.data();
  }
  return PQsendQueryPrepared(c, s->name.c_str(), n, values, lengths, fmt, 1) != 0;
}

// Sends s with a sync of its own and does not wait: its result is read, and
// dropped, with the next request.
void PgDataSet::SendAndForget(Stmt* s) {
  if (!conn_.open()) return;
  bool prepared = false;
  if (!SendStmt(s, 0, nullptr, nullptr, &prepared) || !PQpipelineSync(conn_.get())) {
    conn_.Broken(Wait::kLost, ServerTimeoutMs());
    return;
  }
  const Wait w = conn_.Flush(pg::RequestDeadline(false));
  if (w != Wait::kOk) {
    conn_.Broken(w, ServerTimeoutMs());
    return;
  }
  ++pending_syncs_;
}

void PgDataSet::FailTransaction(int32_t status) {
  if (!txn_open_) return;
  txn_failed_ = true;
  if (txn_status_ == 0) txn_status_ = status;
  if (lock_later_ && !txn_started_ && status == PELMARIN_STATUS_SERVER_UNAVAILABLE) {
    begin_lost_ = status;
  }
}

void PgDataSet::ResetTransaction() {
  txn_open_ = false;
  txn_write_ = false;
  txn_started_ = false;
  txn_failed_ = false;
  txn_wrote_ = false;
  lock_held_ = false;
  txn_status_ = 0;
  levels_.clear();
  level_failed_ = false;
  queue_.clear();
  lock_later_ = false;
  lock_wait_ = false;
  refused_ = 0;
  pending_.clear();
  ended_ = false;
  ended_status_ = 0;
  begin_lost_ = 0;
}

bool PgDataSet::RunEnding(Stmt* write_stmt, int n, const char* const* values, const int* lengths,
                          Result* out, int32_t* status) {
  if (!end_with_write_ || !CanDefer() || !levels_.empty()) return false;
  end_with_write_ = false;
  Cmd cmds[2] = {{write_stmt, n, values, lengths}, {&commit_, 0, nullptr, nullptr}};
  Result r[2];
  const int32_t s = Run(cmds, 2, r, true);
  const bool written = r[0] != nullptr && PQresultStatus(r[0].get()) == PGRES_TUPLES_OK;
  *out = std::move(r[0]);
  if (written) {
    // The write went in; the commit's outcome is End's. The transaction is
    // over on the server either way.
    ended_ = true;
    ended_status_ = s;
    *status = 0;
  } else {
    // Refused: nothing after it ran, and the transaction is undone on the
    // server (the caller's Abort rolls it back).
    *status = s != 0 ? s : PELMARIN_STATUS_IO_ERROR;
  }
  return true;
}

void PgDataSet::DropPending() {
  if (pending_.empty()) return;
  pending_.clear();
  if (!conn_.open()) return;
  if (!PQpipelineSync(conn_.get())) {
    conn_.Broken(Wait::kLost, ServerTimeoutMs());
    return;
  }
  const Wait w = conn_.Flush(pg::RequestDeadline(false));
  if (w != Wait::kOk) {
    conn_.Broken(w, ServerTimeoutMs());
    return;
  }
  ++pending_syncs_;
}

bool PgDataSet::CanDefer() const {
  return txn_open_ && txn_started_ && lock_held_ && !txn_failed_ && !level_failed_ &&
         refused_ == 0 && queue_.empty() && conn_.open() && pending_.size() < 4096;
}

int32_t PgDataSet::Defer(Stmt* s, int n, const char* const* values, const int* lengths,
                         int64_t* pos, int64_t* seq) {
  Pending p{s, false, pos, seq};
  if (!SendStmt(s, n, values, lengths, &p.prepared)) {
    FailTransaction(PELMARIN_STATUS_SERVER_UNAVAILABLE);
    pending_.clear();
    return conn_.Broken(Wait::kLost, ServerTimeoutMs());
  }
  // Not flushed: it goes with the request that reads its answer (libpq
  // sends what outgrows its buffer on its own).
  txn_wrote_ = true;
  pending_.push_back(p);
  return 0;
}

int32_t PgDataSet::Run(const Cmd* cmds, int n, Result* out, bool write) {
  if (txn_open_ && ended_) return PELMARIN_STATUS_INVALID_OPERATION;  // only End may follow
  if (txn_open_ && begin_lost_ != 0) return begin_lost_;
  if (txn_open_ && (txn_failed_ || level_failed_)) return PELMARIN_STATUS_TRANSACTION_ERROR;
  // A server that shut down or restarted closed the socket: a request that
  // has no server transaction to lose notices it now and connects again.
  if (conn_.open() && (!txn_open_ || !txn_started_) && !conn_.StillOpen()) conn_.Close();
  if (!conn_.open()) {
    pending_.clear();
    if (txn_open_ && txn_started_) {  // its transaction went with the connection
      FailTransaction(PELMARIN_STATUS_SERVER_UNAVAILABLE);
      return PELMARIN_STATUS_SERVER_UNAVAILABLE;
    }
    const int32_t status = EnsureConnected();
    if (status != 0) {
      FailTransaction(status);
      return status;
    }
  }
  if (write && txn_open_) txn_wrote_ = true;

  // What is sent, in order, and whether each item was prepared on the way.
  // The writes whose answers are still to come were sent already, first.
  enum Kind { kDeferred, kBegin, kQueued, kLock, kCommand };
  struct Item {
    Kind kind;
    int index;  // in pending_, cmds or queue_
    Stmt* stmt;
    bool prepared = false;
    bool good = false;
  };
  std::vector<Item> items;
  items.reserve(pending_.size() + static_cast<size_t>(n) + queue_.size() + 2);
  for (size_t i = 0; i < pending_.size(); ++i) {
    items.push_back({kDeferred, static_cast<int>(i), pending_[i].stmt, pending_[i].prepared});
  }
  const size_t begin_item = items.size();
  const bool send_begin = txn_open_ && !txn_started_;
  if (send_begin) items.push_back({kBegin, -1, txn_write_ ? &begin_write_ : &begin_read_});
  if (txn_open_) {
    for (size_t i = 0; i < queue_.size(); ++i) {
      items.push_back({kQueued, static_cast<int>(i), &queue_[i].stmt});
    }
  }
  // A write transaction takes its lock with its first request (at Begin, or
  // with the first statement after BeginLockingLater); a first request that
  // only reads just tries it, so that it never waits before its answers.
  const bool send_lock = txn_open_ ? txn_write_ && !lock_held_ && refused_ == 0 : write;
  const bool try_lock = send_lock && txn_open_ && lock_later_ && !write && !lock_wait_;
  if (send_lock) items.push_back({kLock, -1, try_lock ? &try_lock_ : &lock_});
  for (int i = 0; i < n; ++i) items.push_back({kCommand, i, cmds[i].stmt});

  char lock_a[4], lock_b[4];
  const uint32_t la = static_cast<uint32_t>(kLockClass), lb = static_cast<uint32_t>(lock_key_);
  for (int i = 0; i < 4; ++i) {
    lock_a[i] = static_cast<char>(la >> (24 - 8 * i));
    lock_b[i] = static_cast<char>(lb >> (24 - 8 * i));
  }
  const char* lock_values[2] = {lock_a, lock_b};
  const int lock_lengths[2] = {4, 4};
  const int bound = ServerTimeoutMs();
  for (Item& it : items) {
    bool ok;
    if (it.kind == kDeferred) {
      continue;
    } else if (it.kind == kCommand) {
      const Cmd& c = cmds[it.index];
      ok = SendStmt(c.stmt, c.nparams, c.values, c.lengths, &it.prepared);
    } else if (it.kind == kLock) {
      ok = SendStmt(it.stmt, 2, lock_values, lock_lengths, &it.prepared);
    } else {
      ok = SendStmt(it.stmt, 0, nullptr, nullptr, &it.prepared);
    }
    if (!ok) {
      FailTransaction(PELMARIN_STATUS_SERVER_UNAVAILABLE);
      pending_.clear();
      return conn_.Broken(Wait::kLost, bound);
    }
  }
  if (!PQpipelineSync(conn_.get())) {
    FailTransaction(PELMARIN_STATUS_SERVER_UNAVAILABLE);
    pending_.clear();
    return conn_.Broken(Wait::kLost, bound);
  }
  const bool lock_waits = send_lock && !try_lock;
  const Clock::time_point deadline = pg::RequestDeadline(lock_waits);
  const int deadline_ms = bound + (lock_waits ? BusyTimeoutMs() : 0);
  auto broken = [&](Wait w) {
    FailTransaction(PELMARIN_STATUS_SERVER_UNAVAILABLE);
    pending_.clear();
    return conn_.Broken(w, deadline_ms);
  };
  Wait w = conn_.Flush(deadline);
  if (w != Wait::kOk) return broken(w);

  // First the results of requests sent without waiting, then ours: per
  // item one result (for a prepare first the prepare's), each followed by a
  // null; then the sync.
  int32_t status = 0;
  int failed_item = -1;
  int nulls = 0;
  while (pending_syncs_ > 0) {
    PGresult* r = nullptr;
    w = conn_.Next(deadline, &r);
    if (w != Wait::kOk) return broken(w);
    if (r == nullptr) {
      if (++nulls > 1) return broken(Wait::kLost);
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) --pending_syncs_;
    PQclear(r);
  }
  nulls = 0;
  size_t item = 0;
  bool want_prepare = !items.empty() && items[0].prepared;
  std::vector<Result> deferred(pending_.size());
  Result lock_result;
  for (;;) {
    PGresult* r = nullptr;
    w = conn_.Next(deadline, &r);
    if (w != Wait::kOk) return broken(w);
    if (r == nullptr) {
      if (++nulls > 1) return broken(Wait::kLost);
      continue;
    }
    nulls = 0;
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    if (item >= items.size()) {  // nothing of ours: drop it
      PQclear(r);
      continue;
    }
    const bool good = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!good && status == 0) {
      status = st == PGRES_PIPELINE_ABORTED ? PELMARIN_STATUS_IO_ERROR
                                            : pg::StatementStatus(r, conn_.get());
      // An expected refusal is no failure of the server.
      if (pg::RefusalStatus(r) == 0) conn_.NoteStatementError(r, status);
      failed_item = static_cast<int>(item);
    }
    if (want_prepare) {
      if (!good) items[item].stmt->prepared_epoch = 0;
      want_prepare = false;
      PQclear(r);
      continue;
    }
    Item& it = items[item];
    it.good = good;
    if (it.kind == kCommand) {
      out[it.index].reset(r);
    } else if (it.kind == kDeferred) {
      deferred[static_cast<size_t>(it.index)].reset(r);
    } else if (it.kind == kLock) {
      lock_result.reset(r);
    } else {
      PQclear(r);
    }
    ++item;
    want_prepare = item < items.size() && items[item].prepared;
  }
  if (PQstatus(conn_.get()) == CONNECTION_BAD) return broken(Wait::kLost);
  if (status == 0 && item < items.size()) return broken(Wait::kLost);  // results went missing

  // The answers of the writes sent before: where their rows went.
  for (size_t i = 0; i < pending_.size(); ++i) {
    const PGresult* r = deferred[i].get();
    if (r == nullptr || PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) continue;
    if (pending_[i].pos != nullptr && PQgetlength(r, 0, 0) == 8)
      *pending_[i].pos = GetInt8(r, 0, 0);
    const int seq_col = pending_[i].pos != nullptr ? 1 : 3;
    if (pending_[i].seq != nullptr && PQnfields(r) > seq_col && PQgetlength(r, 0, seq_col) == 8) {
      *pending_[i].seq = GetInt8(r, 0, seq_col);
    }
  }
  pending_.clear();

  if (send_begin && items[begin_item].good) txn_started_ = true;
  if (status == 0) {
    for (const Queued& q : queue_) {
      if (q.establishes >= 0 && static_cast<size_t>(q.establishes) < levels_.size()) {
        levels_[static_cast<size_t>(q.establishes)].established = true;
      }
    }
    if (txn_open_) queue_.clear();
    if (send_lock && txn_open_) {
      if (try_lock && !GetBool(lock_result.get(), 0, 0)) {
        // Another writer has the lock: what was read did not run under it.
        // Wait for the lock, and read again.
        lock_wait_ = true;
        for (int i = 0; i < n; ++i) out[i].reset();
        return Run(cmds, n, out, write);
      }
      lock_held_ = true;
    }
    ClearServerFailure();
    return 0;
  }
  if (!txn_open_) return status;
  const Item& failed = items[static_cast<size_t>(failed_item)];
  if (failed.kind == kLock && lock_later_ && !lock_held_ &&
      (status == PELMARIN_STATUS_FILE_BUSY || status == PELMARIN_STATUS_RECORD_BUSY ||
       status == PELMARIN_STATUS_ACCESS_DENIED)) {
    // The write lock cannot be had: the transaction goes on as a read
    // transaction whose writes give the lock's status, as a call does whose
    // write Begin was refused.
    const bool started = txn_started_;
    const int32_t refused = status;
    ResetTransaction();
    txn_open_ = true;
    refused_ = refused;
    if (started) SendAndForget(&rollback_);
    for (int i = 0; i < n; ++i) out[i].reset();
    if (write) return refused;
    return Run(cmds, n, out, false);
  }
  // A refusal inside a nested level fails that level only (ROLLBACK TO
  // makes the transaction usable again); anywhere else it ends the
  // transaction, which the server has aborted.
  if ((failed.kind == kCommand || failed.kind == kDeferred) && !levels_.empty()) {
    for (const Queued& q : queue_) {
      if (q.establishes >= 0 && static_cast<size_t>(q.establishes) < levels_.size()) {
        levels_[static_cast<size_t>(q.establishes)].established = true;
      }
    }
    queue_.clear();
    if (levels_.back().established) {
      level_failed_ = true;
      NoteWrite();
      return status;
    }
  }
  FailTransaction(status);
  return status;
}

int32_t PgDataSet::EnsureConnected() {
  if (conn_.open()) return 0;
  ++epoch_;
  pending_syncs_ = 0;
  int32_t status = conn_.Open(name_);
  if (status != 0) return status;
  status = Setup();
  if (status != 0) conn_.Close();
  return status;
}

int32_t PgDataSet::Setup() {
  const Clock::time_point deadline = pg::RequestDeadline(false);
  // lock_timeout 0 would wait for ever: a busy timeout of 0 waits 1 ms. A
  // server that can (14 and later) checks every second whether the client
  // is still there, so that work of a connection dropped past its deadline
  // stops.
  const int ms = BusyTimeoutMs();
  const std::string timeout = std::to_string(ms > 0 ? ms : 1) + "ms";
  const std::string catalog = schema_q_ + ".record_files";
  const std::string props = schema_q_ + ".properties";
  const char* p1[3] = {timeout.c_str(), catalog.c_str(), props.c_str()};
  Result r;
  int32_t status = conn_.Exec(
      "SELECT set_config('lock_timeout', $1, false), to_regclass($2) IS NOT NULL, "
      "to_regclass($3) IS NOT NULL, CASE WHEN current_setting('server_version_num')::int >= "
      "140000 THEN set_config('client_connection_check_interval', '1000', false) END",
      3, p1, &r, deadline);
  if (status != 0) return status;
  if (PQntuples(r.get()) != 1) return conn_.Broken(Wait::kLost, ServerTimeoutMs());
  if (strcmp(PQgetvalue(r.get(), 0, 1), "t") != 0) return PELMARIN_STATUS_FILE_NOT_FOUND;
  has_properties_ = strcmp(PQgetvalue(r.get(), 0, 2), "t") == 0;
  // May this role write? Every table and the sequence that writes touch.
  const std::string sql =
      "SELECT pg_is_in_recovery() OR current_setting('default_transaction_read_only')::bool "
      "OR NOT has_table_privilege('" +
      schema_q_ + ".counters', 'SELECT,UPDATE') OR NOT has_sequence_privilege('" + schema_q_ +
      ".insertion_seq', 'USAGE') OR EXISTS (SELECT 1 FROM " + schema_q_ +
      ".record_files f WHERE NOT has_table_privilege(quote_ident($1) || '.records_' || f.id, "
      "'SELECT,INSERT,UPDATE,DELETE'))";
  const char* p2[1] = {name_.schema.c_str()};
  status = conn_.Exec(sql, 1, p2, &r, deadline);
  if (status == PELMARIN_STATUS_IO_ERROR) {
    return PELMARIN_STATUS_ACCESS_DENIED;  // not even the catalog may be read
  }
  if (status != 0) return status;
  if (PQntuples(r.get()) != 1) return conn_.Broken(Wait::kLost, ServerTimeoutMs());
  read_only_ = strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
  if (!PQenterPipelineMode(conn_.get())) return conn_.Broken(Wait::kLost, ServerTimeoutMs());
  return 0;
}

// ---- Transactions -------------------------------------------------------------

int32_t PgDataSet::Begin(bool write) {
  if (txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  if (conn_.open() && !conn_.StillOpen()) conn_.Close();
  int32_t status = EnsureConnected();
  if (status != 0) return status;
  ResetTransaction();
  txn_open_ = true;
  txn_write_ = write;
  ++txn_serial_;
  if (!write) return 0;  // BEGIN goes with the first statement
  // A writer waits here for the write lock (up to lock_timeout).
  status = Run(nullptr, 0, nullptr, true);
  if (status != 0) {
    if (txn_started_) SendAndForget(&rollback_);
    ResetTransaction();
  }
  return status;
}

int32_t PgDataSet::BeginLockingLater() {
  if (txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  if (conn_.open() && !conn_.StillOpen()) conn_.Close();
  const int32_t status = EnsureConnected();
  if (status != 0) return status;
  ResetTransaction();
  txn_open_ = true;
  txn_write_ = true;
  lock_later_ = true;
  ++txn_serial_;
  return 0;
}

int32_t PgDataSet::Settle() {
  if (pending_.empty()) return 0;
  return Run(nullptr, 0, nullptr, false);
}

int32_t PgDataSet::End() {
  if (!txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  if (ended_) {  // committed with its last write
    const int32_t status = ended_status_;
    ResetTransaction();
    return status;
  }
  int32_t status = 0;
  if (txn_failed_ || level_failed_ || !conn_.open()) {
    // Nothing of it can be committed any more.
    if (!txn_started_ && !txn_failed_ && !level_failed_) {
      status = 0;  // nothing reached the server
    } else {
      status = txn_failed_ ? (txn_status_ != 0 ? txn_status_ : PELMARIN_STATUS_IO_ERROR)
                           : PELMARIN_STATUS_TRANSACTION_ERROR;
      if (!conn_.open()) status = PELMARIN_STATUS_SERVER_UNAVAILABLE;
      if (txn_started_) SendAndForget(&rollback_);
    }
  } else if (!txn_started_) {
    status = 0;  // nothing reached the server
  } else if (!txn_wrote_) {
    // Nothing to lose: the result is read with the next request.
    SendAndForget(&commit_);
  } else {
    Cmd c{&commit_, 0, nullptr, nullptr};
    Result r;
    // Sent as a statement of the transaction (with the writes whose answers
    // are still to come), then the transaction is over whatever the result:
    // a failed COMMIT rolls back, and a refused write before it left the
    // transaction aborted, which the ROLLBACK ends.
    status = Run(&c, 1, &r, false);
    if (status != 0 && conn_.open()) SendAndForget(&rollback_);
  }
  ResetTransaction();
  return status;
}

int32_t PgDataSet::Abort() {
  if (!txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  if (ended_) {  // committed with its last write: nothing to undo
    ResetTransaction();
    return PELMARIN_STATUS_INVALID_OPERATION;
  }
  DropPending();
  const bool started = txn_started_;
  ResetTransaction();
  if (started) SendAndForget(&rollback_);
  NoteWrite();
  return 0;
}

void PgDataSet::Queue(const std::string& sql, int establishes) {
  Queued q;
  q.stmt.sql = sql;
  q.establishes = establishes;
  queue_.push_back(std::move(q));
}

int32_t PgDataSet::BeginNested() {
  if (!txn_open_) return PELMARIN_STATUS_NO_TRANSACTION;
  if (txn_failed_ || level_failed_) return PELMARIN_STATUS_TRANSACTION_ERROR;
  const int depth = static_cast<int>(levels_.size());
  levels_.push_back(Level());
  Queue("SAVEPOINT pm_" + std::to_string(depth + 1), depth);
  return 0;
}

void PgDataSet::CloseLevel(bool undo) {
  const int depth = static_cast<int>(levels_.size()) - 1;
  const std::string savepoint = "pm_" + std::to_string(depth + 1);
  if (!queue_.empty() && queue_.back().establishes == depth) {
    queue_.pop_back();  // nothing ran in it: it never reached the server
  } else {
    if (undo) Queue("ROLLBACK TO SAVEPOINT " + savepoint);
    Queue("RELEASE SAVEPOINT " + savepoint);
  }
  levels_.pop_back();
  if (undo) NoteWrite();  // rows read ahead may be undone
}

int32_t PgDataSet::EndNested() {
  if (!txn_open_ || levels_.empty()) return PELMARIN_STATUS_NO_TRANSACTION;
  // The level's writes whose answers are still to come answer now: a
  // refused one is this End's status.
  const int32_t settled = txn_failed_ || level_failed_ ? 0 : Settle();
  const int32_t failed = settled != 0 ? settled : PELMARIN_STATUS_TRANSACTION_ERROR;
  if (txn_failed_) {
    levels_.pop_back();
    return failed;
  }
  if (level_failed_) {
    // What the level did cannot be kept: it is undone, and the enclosing
    // level goes on.
    CloseLevel(true);
    level_failed_ = false;
    return failed;
  }
  CloseLevel(false);
  return 0;
}

int32_t PgDataSet::AbortNested() {
  if (!txn_open_ || levels_.empty()) return PELMARIN_STATUS_NO_TRANSACTION;
  DropPending();
  if (txn_failed_) {
    levels_.pop_back();
    return 0;
  }
  CloseLevel(true);
  level_failed_ = false;
  return 0;
}

// ---- Properties ------------------------------------------------------------------

int32_t PgDataSet::GetProperty(const std::string& name, std::string* value) {
  const char* values[1] = {name.data()};
  const int lengths[1] = {static_cast<int>(name.size())};
  if (!has_properties_) {
    // A data set made before properties existed has no table for them,
    // until a SetProperty (of any process) makes it.
    const std::string table = schema_q_ + ".properties";
    const char* t[1] = {table.data()};
    const int tl[1] = {static_cast<int>(table.size())};
    Cmd c{&has_props_, 1, t, tl};
    Result r;
    const int32_t status = Run(&c, 1, &r, false);
    if (status != 0) return status;
    if (PQntuples(r.get()) != 1 || !GetBool(r.get(), 0, 0)) return kNoRow;
    if (!txn_open_) has_properties_ = true;  // committed: it stays
  }
  Cmd c{&get_prop_, 1, values, lengths};
  Result r;
  const int32_t status = Run(&c, 1, &r, false);
  if (status != 0) return status;
  if (PQntuples(r.get()) == 0) return kNoRow;
  value->assign(PQgetvalue(r.get(), 0, 0), static_cast<size_t>(PQgetlength(r.get(), 0, 0)));
  return 0;
}

int32_t PgDataSet::SetProperty(const std::string& name, const std::string& value) {
  if (read_only_) return PELMARIN_STATUS_ACCESS_DENIED;
  if (txn_open_ && !txn_write_) return PELMARIN_STATUS_OPERATION_NOT_ALLOWED;
  const char* values[2] = {name.data(), value.data()};
  const int lengths[2] = {static_cast<int>(name.size()), static_cast<int>(value.size())};
  Cmd cmds[2] = {{&create_props_, 0, nullptr, nullptr}, {&set_prop_, 2, values, lengths}};
  Result r[2];
  const int first = has_properties_ ? 1 : 0;
  const int32_t status = Run(cmds + first, 2 - first, r + first, true);
  if (status == 0 && !txn_open_) has_properties_ = true;
  return status;
}

// ---- Record files ---------------------------------------------------------------

std::string KCol(int i) { return "k" + std::to_string(i); }
std::string SCol(int i) { return "s" + std::to_string(i); }
std::string P(int i) { return "$" + std::to_string(i); }

// Little-endian bytes (len of them) of the bigint expression n.
std::string LittleEndianExpr(const std::string& n, int len) {
  std::string e = "decode('" + std::string(static_cast<size_t>(len) * 2, '0') + "', 'hex')";
  for (int b = 0; b < len; ++b) {
    e = "set_byte(" + e + ", " + std::to_string(b) + ", ((" + n + ") >> " + std::to_string(8 * b) +
        " & 255)::int)";
  }
  return e;
}

// Big-endian bytes (the key encoding of an unsigned number).
std::string BigEndianExpr(const std::string& n, int len) {
  return "substring(int8send(" + n + ") from " + std::to_string(9 - len) + ")";
}

// An expression that raises the refusal error of status unless condition
// holds: a cast of a text that names the status (pg::RefusalStatus reads it
// back). The text depends on the result of cte, so that the planner cannot
// fold the cast, and the error, into the statement.
std::string RefusedUnless(const std::string& condition, int32_t status, const std::string& cte) {
  return "(CASE WHEN " + condition + " THEN '0' ELSE '" + pg::kRefusedMarker + " " +
         std::to_string(status) + " ' || (SELECT count(*) FROM " + cte + ") END)::int";
}

void BuildStatements(FileStatements* st, const std::string& schema_q, const std::string& seq_lit) {
  const FileDef& def = st->def;
  const std::string table = schema_q + ".records_" + std::to_string(st->id);
  const std::string base = "f" + std::to_string(st->id) + "_";
  st->has_duplicates = false;
  st->auto_count = 0;
  for (int i = 0; i < def.key_count; ++i) {
    st->has_duplicates |= def.keys[i].duplicates;
    if (def.keys[i].autoincrement) st->auto_keys[st->auto_count++] = i;
  }

  for (int i = 0; i < def.key_count; ++i) {
    const bool dup = def.keys[i].duplicates;
    const std::string k = KCol(i), s = SCol(i);
    const std::string cols = "SELECT pos, ver, data, " + k + ", " + s + " FROM " + table;
    const std::string asc = dup ? " ORDER BY " + k + ", " + s : " ORDER BY " + k;
    const std::string desc =
        dup ? " ORDER BY " + k + " DESC, " + s + " DESC" : " ORDER BY " + k + " DESC";
    Stmt* r = st->read[i];
    const std::string kn = base + "k" + std::to_string(i) + "_";
    r[kRdEqual] = {kn + "eq",
                   cols + " WHERE " + k + " = $1" + (dup ? " ORDER BY " + s : "") + " LIMIT 1",
                   {kByteaOid}};
    r[kRdGreaterOrEqual] = {
        kn + "ge", cols + " WHERE " + k + " >= $1" + asc + " LIMIT 1", {kByteaOid}};
    r[kRdFirst] = {kn + "first", cols + asc + " LIMIT 1", {}};
    r[kRdLast] = {kn + "last", cols + desc + " LIMIT 1", {}};
    if (dup) {
      r[kRdAfter] = {kn + "after",
                     cols + " WHERE (" + k + ", " + s + ") > ($1, $2)" + asc + " LIMIT $3",
                     {kByteaOid, kInt8Oid, kInt8Oid}};
      r[kRdBefore] = {kn + "before",
                      cols + " WHERE (" + k + ", " + s + ") < ($1, $2)" + desc + " LIMIT $3",
                      {kByteaOid, kInt8Oid, kInt8Oid}};
    } else {
      r[kRdAfter] = {
          kn + "after", cols + " WHERE " + k + " > $1" + asc + " LIMIT $2", {kByteaOid, kInt8Oid}};
      r[kRdBefore] = {kn + "before",
                      cols + " WHERE " + k + " < $1" + desc + " LIMIT $2",
                      {kByteaOid, kInt8Oid}};
    }
    r[kRdDirect] = {kn + "direct", cols + " WHERE pos = $1", {kInt8Oid}};
    r[kRdGreaterOrEqualBatch] = {
        kn + "geb", cols + " WHERE " + k + " >= $1" + asc + " LIMIT $2", {kByteaOid, kInt8Oid}};
  }

  // Parameters of Insert and Update: $1 data, then (from first_k) k<i> for
  // every key, then the record's number of each autoincrement key.
  const int kc = def.key_count;
  int first_dup = -1;
  for (int i = 0; i < kc && first_dup < 0; ++i) {
    if (def.keys[i].duplicates) first_dup = i;
  }
  const std::string seq_col = first_dup >= 0 ? SCol(first_dup) : "0::bigint";

  // Insert. v holds per autoincrement key its number: the given one, or one
  // above the counter (row-locked); a number past the key's range inserts
  // nothing. The counters are raised only when the row went in.
  {
    const int first_k = 2, first_auto = first_k + kc;
    std::vector<Oid> types = {kByteaOid};
    for (int i = 0; i < kc; ++i) types.push_back(kByteaOid);
    for (int j = 0; j < st->auto_count; ++j) types.push_back(kInt8Oid);
    std::string with, from, where, data = "$1";
    std::string names = "ver, data", values = "1";
    std::vector<std::string> kexpr(static_cast<size_t>(kc));
    for (int i = 0; i < kc; ++i) kexpr[static_cast<size_t>(i)] = P(first_k + i);
    std::string nums;
    if (st->auto_count > 0) {
      with += "cnt AS (SELECT key_no, last FROM " + schema_q +
              ".counters WHERE file_id = " + std::to_string(st->id) + " FOR UPDATE), v AS (SELECT ";
      for (int j = 0; j < st->auto_count; ++j) {
        const int key = st->auto_keys[j];
        const Segment& seg = def.keys[key].segments[0];
        const std::string given = P(first_auto + j);
        const std::string n = "n" + std::to_string(j);
        const uint64_t limit = seg.length == 8 ? INT64_MAX : (uint64_t{1} << (8 * seg.length)) - 1;
        with += std::string(j > 0 ? ", " : "") + "CASE WHEN " + given +
                " = 0 THEN (SELECT last FROM cnt WHERE key_no = " + std::to_string(key) +
                ") + 1 ELSE " + given + " END AS " + n;
        where += std::string(where.empty() ? " WHERE " : " AND ") + "(" + given + " <> 0 OR v." +
                 n + " <= " + std::to_string(limit) + ")";
        data = "CASE WHEN " + given + " = 0 THEN overlay(" + data + " placing " +
               LittleEndianExpr("v." + n, seg.length) + " from " + std::to_string(seg.offset + 1) +
               " for " + std::to_string(seg.length) + ") ELSE " + data + " END";
        kexpr[static_cast<size_t>(key)] = "CASE WHEN " + given + " = 0 THEN " +
                                          BigEndianExpr("v." + n, seg.length) + " ELSE " +
                                          P(first_k + key) + " END";
        nums += ", v." + n;
      }
      with += "), ";
      from = " FROM v";
    }
    if (st->has_duplicates) {
      with += "q AS (SELECT nextval(" + seq_lit + ") AS s), ";
      from += from.empty() ? " FROM q" : ", q";
    }
    values += ", " + data;
    for (int i = 0; i < kc; ++i) {
      names += ", " + KCol(i) + ", " + SCol(i);
      values += ", " + kexpr[static_cast<size_t>(i)] + (def.keys[i].duplicates ? ", q.s" : ", 0");
    }
    const std::string ins = "INSERT INTO " + table + " (" + names + ") SELECT " + values + from +
                            where + " ON CONFLICT DO NOTHING RETURNING pos, " + seq_col + " AS seq";
    std::string sql;
    if (st->auto_count == 0) {
      sql = (with.empty() ? "" : "WITH " + with.substr(0, with.size() - 2) + " ") + ins;
      st->insert_later = {
          base + "insert_later",
          "WITH " + with + "ins AS (" + ins +
              ") SELECT (SELECT pos FROM ins), (SELECT seq FROM ins), " +
              RefusedUnless("EXISTS (SELECT 1 FROM ins)", PELMARIN_STATUS_DUPLICATE_KEY, "ins"),
          types};
    } else {
      std::string raise = "UPDATE " + schema_q + ".counters c SET last = CASE c.key_no";
      std::string keys;
      for (int j = 0; j < st->auto_count; ++j) {
        const std::string n = "v.n" + std::to_string(j);
        raise += " WHEN " + std::to_string(st->auto_keys[j]) + " THEN GREATEST(c.last, " + n + ")";
        keys += std::string(j > 0 ? ", " : "") + std::to_string(st->auto_keys[j]);
      }
      raise += " END FROM ins, v WHERE c.file_id = " + std::to_string(st->id) +
               " AND c.key_no IN (" + keys + ")";
      sql = "WITH " + with + "ins AS (" + ins + "), up AS (" + raise +
            " RETURNING 1) SELECT ins.pos, ins.seq" + nums + " FROM ins, v";
    }
    st->insert = {base + "insert", sql, types};
  }

  // Update: $1 data, $2 pos, $3 ver, then k<i>, then the autoincrement
  // numbers. Answers (rows updated, the row (pos, ver) exists, a unique value
  // is taken, insertion sequence).
  {
    const int first_k = 4, first_auto = first_k + kc;
    std::vector<Oid> types = {kByteaOid, kInt8Oid, kInt8Oid};
    for (int i = 0; i < kc; ++i) types.push_back(kByteaOid);
    for (int j = 0; j < st->auto_count; ++j) types.push_back(kInt8Oid);
    std::string taken;
    for (int i = 0; i < kc; ++i) {
      if (def.keys[i].duplicates) continue;
      taken += std::string(taken.empty() ? "" : " OR ") + "EXISTS (SELECT 1 FROM " + table +
               " WHERE " + KCol(i) + " = " + P(first_k + i) + " AND pos <> $2)";
    }
    if (taken.empty()) taken = "false";
    std::string sets = "ver = t.ver + 1, data = $1";
    for (int i = 0; i < kc; ++i) {
      const std::string k = KCol(i), s = SCol(i), kv = P(first_k + i);
      sets += ", " + k + " = " + kv;
      if (def.keys[i].duplicates) {
        sets += ", " + s + " = CASE WHEN t." + k + " = " + kv + " THEN t." + s + " ELSE q.s END";
      }
    }
    std::string sql = "WITH ";
    sql += st->has_duplicates ? "q AS (SELECT nextval(" + seq_lit + ") AS s), "
                              : "q AS (SELECT 0::bigint AS s), ";
    sql += "x AS (SELECT " + taken + " AS taken), ";
    sql += "u AS (UPDATE " + table + " t SET " + sets +
           " FROM q, x WHERE t.pos = $2 AND t.ver = $3 AND NOT x.taken RETURNING t.pos)";
    if (st->auto_count > 0) {
      std::string raise = "UPDATE " + schema_q + ".counters c SET last = CASE c.key_no";
      std::string keys;
      for (int j = 0; j < st->auto_count; ++j) {
        const std::string n = P(first_auto + j);
        raise += " WHEN " + std::to_string(st->auto_keys[j]) + " THEN GREATEST(c.last, " + n + ")";
        keys += std::string(j > 0 ? ", " : "") + std::to_string(st->auto_keys[j]);
      }
      raise += " END FROM u WHERE c.file_id = " + std::to_string(st->id) + " AND c.key_no IN (" +
               keys + ")";
      sql += ", up AS (" + raise + " RETURNING 1)";
    }
    const std::string exists = "EXISTS (SELECT 1 FROM " + table + " WHERE pos = $2 AND ver = $3)";
    st->update = {base + "update",
                  sql + " SELECT (SELECT count(*) FROM u), " + exists + ", x.taken, q.s FROM q, x",
                  types};
    // Refused: 80 when the row (pos, ver) is gone, else 5 when a unique
    // value is taken, else 80.
    st->update_later = {
        base + "update_later",
        sql + " SELECT 1::bigint, true, false, q.s, " +
            RefusedUnless("EXISTS (SELECT 1 FROM u) OR (" + exists + " AND x.taken)",
                          PELMARIN_STATUS_CONFLICT, "u") +
            ", " +
            RefusedUnless("EXISTS (SELECT 1 FROM u) OR NOT x.taken OR NOT " + exists,
                          PELMARIN_STATUS_DUPLICATE_KEY, "u") +
            " FROM q, x",
        types};
  }

  st->remove = {base + "delete",
                "DELETE FROM " + table + " WHERE pos = $1 AND ver = $2 RETURNING pos",
                {kInt8Oid, kInt8Oid}};
  st->remove_later = {base + "delete_later",
                      "WITH d AS (DELETE FROM " + table +
                          " WHERE pos = $1 AND ver = $2 RETURNING pos) SELECT " +
                          RefusedUnless("EXISTS (SELECT 1 FROM d)", PELMARIN_STATUS_CONFLICT, "d"),
                      {kInt8Oid, kInt8Oid}};
}

FileStatements* PgDataSet::Statements(int id, const FileDef& def) {
  // Ids are never reused, and a file's definition never changes.
  auto it = files_.find(id);
  if (it != files_.end()) return it->second.get();
  std::unique_ptr<FileStatements> st(new FileStatements());
  st->def = def;
  st->id = id;
  BuildStatements(st.get(), schema_q_, QuoteLiteral(schema_q_ + ".insertion_seq"));
  FileStatements* raw = st.get();
  files_[id] = std::move(st);
  return raw;
}

int32_t PgDataSet::OpenTable(const std::string& name, FileDef* def, std::unique_ptr<Table>* table) {
  const std::string upper = UpperAscii(name);
  const char* values[1] = {upper.c_str()};
  const int lengths[1] = {static_cast<int>(upper.size())};
  Cmd c{&open_, 1, values, lengths};
  Result r;
  int32_t status = Run(&c, 1, &r, false);
  if (status != 0) return status;
  const PGresult* res = r.get();
  const int rows = PQntuples(res);
  if (rows == 0) return PELMARIN_STATUS_FILE_NOT_FOUND;
  auto int4 = [res](int row, int col) -> int64_t {
    if (PQgetisnull(res, row, col) || PQgetlength(res, row, col) != 4) return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(PQgetvalue(res, row, col));
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 8) | p[3]);
  };
  FileDef d;
  memset(&d, 0, sizeof d);
  const int64_t id = int4(0, 0);
  const int64_t rl = int4(0, 2), kc = int4(0, 3);
  if (int4(0, 1) != kPgFormatVersion || rl < 1 || rl > PELMARIN_MAX_RECORD_LENGTH || kc < 1 ||
      kc > PELMARIN_MAX_KEYS) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  d.record_length = static_cast<int>(rl);
  d.key_count = static_cast<int>(kc);
  for (int row = 0; row < rows; ++row) {
    const int64_t k = int4(row, 4), s = int4(row, 5), off = int4(row, 6), len = int4(row, 7),
                  type = int4(row, 8), flags = int4(row, 9);
    if (k < 0 || k >= d.key_count || s != d.keys[k].segment_count || s >= PELMARIN_MAX_SEGMENTS ||
        off < 0 || off > 0xFFFF || len < 0 || len > 0xFFFF || type < 0 || type > 255 || flags < 0 ||
        (flags & ~(kStoredDuplicatesFlagPg | 0xFF)) != 0) {
      return PELMARIN_STATUS_NOT_A_RECORD_FILE;
    }
    KeyDef& key = d.keys[k];
    const bool dup = (flags & kStoredDuplicatesFlagPg) != 0;
    if (s == 0) {
      key.duplicates = dup;
    } else if (key.duplicates != dup) {
      return PELMARIN_STATUS_NOT_A_RECORD_FILE;
    }
    Segment& seg = key.segments[s];
    seg.offset = static_cast<int>(off);
    seg.length = static_cast<int>(len);
    seg.type = static_cast<int>(type);
    seg.flags = static_cast<int>(flags) & PELMARIN_SEGMENT_CASE_INSENSITIVE;
    key.segment_count += 1;
  }
  if (CheckDefinition(&d) != 0) return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  *def = d;
  table->reset(new PgTable(this, Statements(static_cast<int>(id), d)));
  return 0;
}

// ---- Table ----------------------------------------------------------------------

int32_t PgTable::Deliver(int index, Row* row) {
  const PGresult* r = res_.get();
  const KeyDef& kd = st_->def.keys[res_key_];
  if (PQgetlength(r, index, 2) != st_->def.record_length || PQgetlength(r, index, 3) != kd.length) {
    return PELMARIN_STATUS_IO_ERROR;
  }
  res_index_ = index;
  row->pos = GetInt8(r, index, 0);
  row->ver = GetInt8(r, index, 1);
  row->seq = GetInt8(r, index, 4);
  row->data = reinterpret_cast<const unsigned char*>(PQgetvalue(r, index, 2));
  row->k = reinterpret_cast<const unsigned char*>(PQgetvalue(r, index, 3));
  return 0;
}

int32_t PgTable::Read(int key, Seek seek, const unsigned char* k, int64_t seq, int64_t pos,
                      Row* row) {
  if (key < 0 || key >= st_->def.key_count) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
  const KeyDef& kd = st_->def.keys[key];
  const int dir = seek == Seek::kAfter ? 1 : (seek == Seek::kBefore ? -1 : 0);
  const bool in_txn = ds_->InTransaction();
  const bool rows_current = in_txn && res_ != nullptr && RowsCurrent();
  const int rows = rows_current ? PQntuples(res_.get()) : 0;
  // A GetGreaterOrEqual on the key value of the batch read last (the links
  // of an area, sought again after each of them was deleted): the batch's
  // first row not deleted since.
  if (seek == Seek::kGreaterOrEqual && rows_current && res_key_ == key &&
      ge_k_.size() == static_cast<size_t>(kd.length) &&
      memcmp(ge_k_.data(), k, static_cast<size_t>(kd.length)) == 0) {
    for (int i = 0; i < rows; ++i) {
      if (!Deleted(i)) return Deliver(i, row);
    }
    if (rows < res_limit_) return kNoRow;
  }
  bool continuing = false;
  if (dir != 0 && rows_current && res_index_ >= 0 && res_key_ == key) {
    const PGresult* r = res_.get();
    if (GetInt8(r, res_index_, 4) == seq && PQgetlength(r, res_index_, 3) == kd.length &&
        memcmp(PQgetvalue(r, res_index_, 3), k, static_cast<size_t>(kd.length)) == 0) {
      continuing = true;
      if (res_dir_ == dir) {
        int next = res_index_ + 1;
        while (next < rows && Deleted(next)) ++next;
        if (next < rows) return Deliver(next, row);
        if (rows < res_limit_) return kNoRow;  // the walk's end in this snapshot
      }
    }
  }
  int64_t limit = 1;
  if (continuing) limit = res_dir_ == 0 ? kFirstBatch : std::min(res_limit_ * 4, kMaxBatch);
  if (limit < 1) limit = 1;
  // Inside a transaction a GetGreaterOrEqual reads ahead: a walk or another
  // seek from the same value follows.
  const bool ge_batch = seek == Seek::kGreaterOrEqual && in_txn;
  if (ge_batch) limit = kFirstBatch;

  ReadKind kind;
  switch (seek) {
    case Seek::kEqual:
      kind = kRdEqual;
      break;
    case Seek::kGreaterOrEqual:
      kind = ge_batch ? kRdGreaterOrEqualBatch : kRdGreaterOrEqual;
      break;
    case Seek::kFirst:
      kind = kRdFirst;
      break;
    case Seek::kLast:
      kind = kRdLast;
      break;
    case Seek::kAfter:
      kind = kRdAfter;
      break;
    case Seek::kBefore:
      kind = kRdBefore;
      break;
    default:
      kind = kRdDirect;
      break;
  }
  char seq_buf[8], limit_buf[8], pos_buf[8];
  const char* values[3];
  int lengths[3];
  int n = 0;
  if (kind == kRdDirect) {
    PutInt8(pos, pos_buf);
    values[n] = pos_buf;
    lengths[n++] = 8;
  } else if (kind != kRdFirst && kind != kRdLast) {
    values[n] = reinterpret_cast<const char*>(k);
    lengths[n++] = kd.length;
    if (ge_batch) {
      PutInt8(limit, limit_buf);
      values[n] = limit_buf;
      lengths[n++] = 8;
    }
    if (dir != 0) {
      if (kd.duplicates) {
        PutInt8(seq, seq_buf);
        values[n] = seq_buf;
        lengths[n++] = 8;
      }
      PutInt8(limit, limit_buf);
      values[n] = limit_buf;
      lengths[n++] = 8;
    }
  }
  // The key value may point into the rows about to be replaced: the request
  // is sent before they are freed.
  Cmd c{&st_->read[key][kind], n, values, lengths};
  Result r;
  const int32_t status = ds_->Run(&c, 1, &r, false);
  res_ = std::move(r);
  res_index_ = -1;
  if (status != 0) {
    res_.reset();
    return status;
  }
  res_key_ = key;
  res_dir_ = ge_batch ? 1 : dir;
  res_limit_ = limit;
  res_txn_ = ds_->txn_serial();
  res_gen_ = ds_->write_gen();
  deleted_.clear();
  if (ge_batch) {
    ge_k_.assign(reinterpret_cast<const char*>(k), static_cast<size_t>(kd.length));
  } else {
    ge_k_.clear();
  }
  if (PQntuples(res_.get()) == 0) return kNoRow;
  return Deliver(0, row);
}

bool PgTable::RowsCurrent() const {
  return res_txn_ == ds_->txn_serial() && res_gen_ == ds_->write_gen();
}

bool PgTable::Deleted(int index) const {
  if (deleted_.empty()) return false;
  const int64_t pos = GetInt8(res_.get(), index, 0);
  for (int64_t d : deleted_) {
    if (d == pos) return true;
  }
  return false;
}

void PgTable::NoteDeleted(int64_t pos) {
  // Only this table's rows are told apart: a write elsewhere (NoteWrite)
  // makes them stale as ever.
  const bool keep = res_ != nullptr && ds_->InTransaction() && RowsCurrent();
  ds_->NoteWrite();
  if (!keep) {
    res_.reset();
    return;
  }
  deleted_.push_back(pos);
  res_gen_ = ds_->write_gen();
}

// Appends the record's encoded key values and then its autoincrement
// numbers to the parameters.
void PgTable::AddRecordKeys(const unsigned char* record, WriteParams* p) const {
  const FileDef& def = st_->def;
  for (int i = 0; i < def.key_count; ++i) {
    EncodeRecordKey(def.keys[i], record, p->enc[i]);
    p->Add(p->enc[i], def.keys[i].length);
  }
  for (int j = 0; j < st_->auto_count; ++j) {
    const Segment& seg = def.keys[st_->auto_keys[j]].segments[0];
    uint64_t v = LoadLittle(record + seg.offset, seg.length);
    if (v > static_cast<uint64_t>(INT64_MAX)) v = INT64_MAX;
    PutInt8(static_cast<int64_t>(v), p->nums[j]);
    p->Add(p->nums[j], 8);
  }
}

int32_t PgTable::Insert(unsigned char* record, int64_t* pos, int64_t* seq) {
  if (ds_->ReadOnly()) return PELMARIN_STATUS_ACCESS_DENIED;
  if (ds_->refused_writes() != 0) return ds_->refused_writes();
  const FileDef& def = st_->def;
  WriteParams p;
  p.Add(record, def.record_length);
  AddRecordKeys(record, &p);
  Cmd c{&st_->insert, p.n, p.values, p.lengths};
  Result r;
  int32_t status;
  if (st_->auto_count > 0 ||
      !ds_->RunEnding(&st_->insert_later, p.n, p.values, p.lengths, &r, &status)) {
    status = ds_->Run(&c, 1, &r, true);
  }
  ds_->NoteWrite();
  res_.reset();
  if (status != 0) return status;
  if (PQntuples(r.get()) != 1) return PELMARIN_STATUS_DUPLICATE_KEY;
  *pos = GetInt8(r.get(), 0, 0);
  *seq = st_->has_duplicates ? GetInt8(r.get(), 0, 1) : 0;
  for (int j = 0; j < st_->auto_count; ++j) {
    const Segment& seg = def.keys[st_->auto_keys[j]].segments[0];
    StoreLittle(static_cast<uint64_t>(GetInt8(r.get(), 0, 2 + j)), record + seg.offset, seg.length);
  }
  return 0;
}

int32_t PgTable::Update(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) {
  if (ds_->ReadOnly()) return PELMARIN_STATUS_ACCESS_DENIED;
  if (ds_->refused_writes() != 0) return ds_->refused_writes();
  WriteParams p;
  p.Add(record, st_->def.record_length);
  p.AddVersion(pos, ver);
  AddRecordKeys(record, &p);
  Cmd c{&st_->update, p.n, p.values, p.lengths};
  Result r;
  int32_t status;
  if (!ds_->RunEnding(&st_->update_later, p.n, p.values, p.lengths, &r, &status)) {
    status = ds_->Run(&c, 1, &r, true);
  }
  ds_->NoteWrite();
  res_.reset();
  if (status != 0) return status;
  if (PQntuples(r.get()) != 1) return PELMARIN_STATUS_IO_ERROR;
  if (GetInt8(r.get(), 0, 0) == 1) {
    *seq = GetInt8(r.get(), 0, 3);
    return 0;
  }
  if (!GetBool(r.get(), 0, 1)) return PELMARIN_STATUS_CONFLICT;
  return GetBool(r.get(), 0, 2) ? PELMARIN_STATUS_DUPLICATE_KEY : PELMARIN_STATUS_CONFLICT;
}

int32_t PgTable::Delete(int64_t pos, int64_t ver) {
  if (ds_->ReadOnly()) return PELMARIN_STATUS_ACCESS_DENIED;
  if (ds_->refused_writes() != 0) return ds_->refused_writes();
  WriteParams p;
  p.AddVersion(pos, ver);
  Cmd c{&st_->remove, p.n, p.values, p.lengths};
  Result r;
  int32_t status;
  if (!ds_->RunEnding(&st_->remove_later, p.n, p.values, p.lengths, &r, &status)) {
    status = ds_->Run(&c, 1, &r, true);
  }
  if (status != 0 || PQntuples(r.get()) != 1) {
    ds_->NoteWrite();
    res_.reset();
    return status != 0 ? status : PELMARIN_STATUS_CONFLICT;
  }
  NoteDeleted(pos);
  return 0;
}

int32_t PgTable::InsertLater(unsigned char* record, int64_t* pos, int64_t* seq) {
  if (st_->auto_count > 0 || !ds_->CanDefer()) return Insert(record, pos, seq);
  const FileDef& def = st_->def;
  WriteParams p;
  p.Add(record, def.record_length);
  AddRecordKeys(record, &p);
  *seq = 0;
  const int32_t status = ds_->Defer(&st_->insert_later, p.n, p.values, p.lengths, pos,
                                    st_->has_duplicates ? seq : nullptr);
  ds_->NoteWrite();
  res_.reset();
  return status;
}

int32_t PgTable::UpdateLater(int64_t pos, int64_t ver, const unsigned char* record, int64_t* seq) {
  if (!ds_->CanDefer()) return Update(pos, ver, record, seq);
  WriteParams p;
  p.Add(record, st_->def.record_length);
  p.AddVersion(pos, ver);
  AddRecordKeys(record, &p);
  *seq = 0;
  const int32_t status = ds_->Defer(&st_->update_later, p.n, p.values, p.lengths, nullptr,
                                    st_->has_duplicates ? seq : nullptr);
  ds_->NoteWrite();
  res_.reset();
  return status;
}

int32_t PgTable::DeleteLater(int64_t pos, int64_t ver) {
  if (!ds_->CanDefer()) return Delete(pos, ver);
  WriteParams p;
  p.AddVersion(pos, ver);
  const int32_t status = ds_->Defer(&st_->remove_later, p.n, p.values, p.lengths, nullptr, nullptr);
  if (status != 0) {
    ds_->NoteWrite();
    res_.reset();
    return status;
  }
  NoteDeleted(pos);
  return 0;
}

// ---- Creating ----------------------------------------------------------------------

std::string CreateTableSql(const std::string& schema_q, int id, const FileDef& def) {
  const std::string table = schema_q + ".records_" + std::to_string(id);
  std::string sql = "CREATE TABLE " + table +
                    " (pos bigint GENERATED ALWAYS AS IDENTITY (MAXVALUE 4294967295) PRIMARY KEY, "
                    "ver bigint NOT NULL, data bytea NOT NULL";
  for (int i = 0; i < def.key_count; ++i) {
    sql += ", " + KCol(i) + " bytea NOT NULL, " + SCol(i) + " bigint NOT NULL";
  }
  sql += ");";
  for (int i = 0; i < def.key_count; ++i) {
    const std::string index = "records_" + std::to_string(id) + "_key" + std::to_string(i);
    if (def.keys[i].duplicates) {
      sql += "CREATE INDEX " + index + " ON " + table + " (" + KCol(i) + ", " + SCol(i) + ");";
    } else {
      sql += "CREATE UNIQUE INDEX " + index + " ON " + table + " (" + KCol(i) + ");";
    }
  }
  return sql;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int32_t CreateInTransaction(Connection* conn, const PostgresName& n, const std::string* names,
                            const FileDef* defs, int count,
                            const std::vector<Property>& properties) {
  const std::string s = QuoteIdent(n.schema);
  const int ms = BusyTimeoutMs();
  const std::string timeout = std::to_string(ms > 0 ? ms : 1) + "ms";
  const std::string lock_b = std::to_string(static_cast<int32_t>(Hash32(n.schema)));
  {
    const char* v[1] = {timeout.c_str()};
    if (int32_t st = conn->Exec("SELECT set_config('lock_timeout', $1, true)", 1, v, nullptr,
                                pg::RequestDeadline(false))) {
      return st;
    }
  }
  const std::string ddl = "SELECT pg_advisory_xact_lock(" + std::to_string(kLockClass) + ", " +
                          lock_b + "); CREATE SCHEMA IF NOT EXISTS " + s +
                          ";"
                          "CREATE TABLE IF NOT EXISTS " +
                          s +
                          ".record_files (id integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                          "name text NOT NULL UNIQUE, format_version integer NOT NULL, "
                          "record_length integer NOT NULL, key_count integer NOT NULL);"
                          "CREATE TABLE IF NOT EXISTS " +
                          s + ".key_segments (file_id integer NOT NULL REFERENCES " + s +
                          ".record_files (id), key_no integer NOT NULL, segment_no integer NOT "
                          "NULL, \"offset\" integer NOT NULL, length integer NOT NULL, type "
                          "integer NOT NULL, flags integer NOT NULL, PRIMARY KEY (file_id, "
                          "key_no, segment_no));"
                          "CREATE TABLE IF NOT EXISTS " +
                          s + ".counters (file_id integer NOT NULL REFERENCES " + s +
                          ".record_files (id), key_no integer NOT NULL, last bigint NOT NULL, "
                          "PRIMARY KEY (file_id, key_no));"
                          "CREATE SEQUENCE IF NOT EXISTS " +
                          s +
                          ".insertion_seq;"
                          "CREATE TABLE IF NOT EXISTS " +
                          s + ".properties (name text PRIMARY KEY, value bytea NOT NULL);";
  if (int32_t st = conn->Exec(ddl, 0, nullptr, nullptr, pg::RequestDeadline(true))) return st;
  const Clock::time_point deadline = pg::RequestDeadline(false);
  for (int f = 0; f < count; ++f) {
    const std::string upper = UpperAscii(names[f]);
    const char* v[1] = {upper.c_str()};
    Result r;
    if (int32_t st = conn->Exec("SELECT 1 FROM " + s + ".record_files WHERE name = $1", 1, v, &r,
                                deadline)) {
      return st;
    }
    if (PQntuples(r.get()) > 0) return PELMARIN_STATUS_FILE_EXISTS;
  }
  for (int f = 0; f < count; ++f) {
    const FileDef& def = defs[f];
    const std::string upper = UpperAscii(names[f]);
    const std::string version = std::to_string(kPgFormatVersion),
                      rl = std::to_string(def.record_length), kc = std::to_string(def.key_count);
    const char* v[4] = {upper.c_str(), version.c_str(), rl.c_str(), kc.c_str()};
    Result r;
    if (int32_t st = conn->Exec("INSERT INTO " + s +
                                    ".record_files (name, format_version, record_length, "
                                    "key_count) VALUES ($1, $2, $3, $4) RETURNING id",
                                4, v, &r, deadline)) {
      return st == PELMARIN_STATUS_DUPLICATE_KEY ? PELMARIN_STATUS_FILE_EXISTS : st;
    }
    const int id = atoi(PQgetvalue(r.get(), 0, 0));
    const std::string ids = std::to_string(id);
    std::string sql = CreateTableSql(s, id, def);
    for (int k = 0; k < def.key_count; ++k) {
      const KeyDef& key = def.keys[k];
      for (int g = 0; g < key.segment_count; ++g) {
        const Segment& seg = key.segments[g];
        sql += "INSERT INTO " + s + ".key_segments VALUES (" + ids + ", " + std::to_string(k) +
               ", " + std::to_string(g) + ", " + std::to_string(seg.offset) + ", " +
               std::to_string(seg.length) + ", " + std::to_string(seg.type) + ", " +
               std::to_string(seg.flags | (key.duplicates ? kStoredDuplicatesFlagPg : 0)) + ");";
      }
      if (key.autoincrement) {
        sql += "INSERT INTO " + s + ".counters VALUES (" + ids + ", " + std::to_string(k) + ", 0);";
      }
    }
    if (int32_t st = conn->Exec(sql, 0, nullptr, nullptr, deadline)) return st;
  }
  for (const Property& p : properties) {
    const std::string hex = Hex(p.value);
    const char* v[2] = {p.name.c_str(), hex.c_str()};
    if (int32_t st = conn->Exec("INSERT INTO " + s +
                                    ".properties (name, value) VALUES ($1, decode($2, 'hex')) ON "
                                    "CONFLICT (name) DO UPDATE SET value = EXCLUDED.value",
                                2, v, nullptr, deadline)) {
      return st;
    }
  }
  return 0;
}

// True when a short connection URI (without its schema part) holds nothing
// but host, port, database and user.
bool PlainUri(const std::string& uri) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    return false;
  }
  bool plain = true;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key != "host" && key != "port" && key != "dbname" && key != "user") plain = false;
  }
  PQconninfoFree(options);
  return plain;
}

}  // namespace

int32_t ParsePostgresName(const std::string& name, PostgresName* out) {
  *out = PostgresName();
  if (name.empty() || name.back() != '/') return kInvalidName;
  std::vector<std::string> parts;
  std::string rest;
  const bool service = name.compare(0, 3, "pg:") == 0;
  if (service) {
    rest = name.substr(3);
  } else {
    const size_t scheme = name.find("://");
    if (!IsPostgresName(name) || scheme == std::string::npos) return kInvalidName;
    rest = name.substr(scheme + 3);
  }
  // Split at '/': the parts before the final '/'.
  size_t start = 0;
  while (start < rest.size()) {
    const size_t slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // A URI may leave the host out ("postgresql:///db/"): libpq's default.
    if (parts[i].empty() && !(i == 0 && !service)) return kInvalidName;
  }
  if (service) {
    if (parts.size() < 1 || parts.size() > 2 || !ValidService(parts[0])) return kInvalidName;
    out->service = parts[0];
  } else {
    // AUTHORITY/DATABASE[/SCHEMA]; the password and parameters stay out.
    if (parts.size() < 2 || parts.size() > 3) return kInvalidName;
    if (name.find_first_of("?#") != std::string::npos) return kInvalidName;
    const std::string& authority = parts[0];
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos) {
      return kInvalidName;
    }
    out->uri = name.substr(0, name.find("://") + 3) + authority + "/" + parts[1];
    if (!PlainUri(out->uri)) return kInvalidName;
  }
  out->schema = parts.size() == (service ? 2u : 3u) ? parts.back() : "pelmarin";
  if (!ValidSchema(out->schema)) return kInvalidName;
  return 0;
}

int32_t OpenPostgresDataSet(const std::string& name, std::unique_ptr<DataSet>* out) {
  PostgresName n;
  int32_t status = ParsePostgresName(name, &n);
  if (status != 0) return status;
  std::unique_ptr<PgDataSet> ds(new PgDataSet(n));
  status = ds->EnsureConnected();
  if (status != 0) return status;
  *out = std::move(ds);
  return 0;
}

int32_t CreatePostgresRecordFiles(const std::string& name, const std::string* names,
                                  const FileDef* defs, int count,
                                  const std::vector<Property>& properties) {
  PostgresName n;
  int32_t status = ParsePostgresName(name, &n);
  if (status != 0) return status;
  for (int f = 0; f < count; ++f) {
    if (names[f].empty() || names[f].find('/') != std::string::npos) return kInvalidName;
  }
  Connection conn;
  status = conn.Open(n);
  if (status != 0) return status;
  status = conn.Exec("BEGIN", 0, nullptr, nullptr, pg::RequestDeadline(false));
  if (status == 0) status = CreateInTransaction(&conn, n, names, defs, count, properties);
  if (!conn.open()) return status;
  const int32_t end = conn.Exec(status == 0 ? "COMMIT" : "ROLLBACK", 0, nullptr, nullptr,
                                pg::RequestDeadline(false));
  if (status == 0) status = end;
  if (status == 0) ClearServerFailure();
  return status;
}

}  // namespace pelmarin_support
