// The record manager's PostgreSQL backend (see pg_backend.h for names and the
// schema).
//
// One connection per data set, kept in pipeline mode: every request is a
// pipeline of prepared statements (parsed on first use, in the same round
// trip) closed by a sync, with binary parameters and results. Expected
// refusals never raise a server error, so that a refused write inside a
// transaction leaves it usable: inserts use ON CONFLICT DO NOTHING, updates
// test the unique keys and (pos, ver) in the statement itself, deletes test
// (pos, ver). An insert assigns its autoincrement numbers and raises the
// counters in its own statement.
//
// Round trips. A read transaction's BEGIN is sent with its first statement
// and its COMMIT is sent without waiting (its result is read with the next
// request), so a transaction of two lookups costs two round trips. A write
// transaction waits at Begin for the data set's write lock and at End for
// the commit. A write outside a transaction sends the lock and the write in
// one implicit transaction. Inside a transaction the data cannot change
// under the reader (a read transaction is one snapshot; a write transaction
// holds the write lock), so a walk reads ahead: a step that continues from
// the row delivered last fetches the following rows in growing batches.
#include "postgres/pg_backend.h"

#include <libpq-fe.h>
#include <poll.h>
#include <string.h>

#include <map>
#include <vector>

#include "pelmarin_recordmgr.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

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

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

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

bool ValidSchema(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  if (s.size() >= 3 && (s[0] == 'p' || s[0] == 'P') && (s[1] == 'g' || s[1] == 'G') && s[2] == '_')
    return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

bool ValidService(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '-'))
      return false;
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

// The record-manager status of a failed statement.
int32_t ErrorStatus(const PGresult* r, PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }
  const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (state == nullptr) return PELMARIN_STATUS_IO_ERROR;
  const std::string s(state);
  // lock_timeout, statement_timeout, serialization failure, deadlock.
  if (s == "55P03" || s == "57014" || s == "40001" || s == "40P01") {
    return PELMARIN_STATUS_FILE_BUSY;
  }
  if (s == "42501" || s == "25006") return PELMARIN_STATUS_ACCESS_DENIED;
  if (s == "53100") return PELMARIN_STATUS_DISK_FULL;
  if (s == "23505") return PELMARIN_STATUS_DUPLICATE_KEY;
  if (s.compare(0, 2, "08") == 0 || s.compare(0, 3, "57P") == 0 || s == "53300") {
    return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }
  if (s == "42P01" || s == "3F000") return PELMARIN_STATUS_FILE_NOT_FOUND;
  return PELMARIN_STATUS_IO_ERROR;
}

// Opens a connection for a parsed name (not in pipeline mode). Returns null
// when the server cannot be reached.
PGconn* Connect(const PostgresName& n) {
  const char* keys[4];
  const char* values[4];
  int i = 0;
  if (!n.service.empty()) {
    keys[i] = "service";
    values[i++] = n.service.c_str();
  } else {
    keys[i] = "dbname";
    values[i++] = n.uri.c_str();
  }
  keys[i] = "fallback_application_name";
  values[i++] = "pelmarin";
  keys[i] = nullptr;
  values[i] = nullptr;
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn != nullptr && PQstatus(conn) != CONNECTION_OK) {
    PQfinish(conn);
    return nullptr;
  }
  // Server notices ("... already exists, skipping") are not the caller's.
  if (conn != nullptr)
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
  return conn;
}

// A statement prepared on a connection when first used.
struct Stmt {
  std::string name;
  std::string sql;
  std::vector<Oid> types;
  uint64_t prepared_epoch = 0;  // the connection epoch it was prepared in
};

// One statement of a request: binary parameters.
struct Cmd {
  Stmt* stmt;
  int nparams;
  const char* const* values;
  const int* lengths;
};

enum ReadKind { kRdEqual, kRdGreaterOrEqual, kRdFirst, kRdLast, kRdAfter, kRdBefore, kRdDirect };
constexpr int kReadKinds = 7;

// The statements of one record file, kept by the data set for as long as the
// connection lives, so that reopening a file reuses them.
struct FileStatements {
  FileDef def;
  int id = 0;
  Stmt read[PELMARIN_MAX_KEYS][kReadKinds];
  Stmt insert, update, remove;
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

 private:
  int AddRecordKeys(const unsigned char* record, unsigned char (*enc)[PELMARIN_MAX_KEY_LENGTH],
                    char (*nums)[8], const char** values, int* lengths, int n) const;
  int32_t Deliver(int index, Row* row);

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
};

class PgDataSet : public DataSet {
 public:
  PgDataSet(PostgresName name, PGconn* conn) : name_(std::move(name)), conn_(conn) {
    schema_q_ = QuoteIdent(name_.schema);
    lock_key_ = static_cast<int32_t>(Hash32(name_.schema));
    // Transaction control goes unnamed (nothing to prepare).
    begin_read_.sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
    begin_write_.sql = "BEGIN ISOLATION LEVEL READ COMMITTED";
    commit_.sql = "COMMIT";
    rollback_.sql = "ROLLBACK";
    lock_ = {"pm_lock", "SELECT pg_advisory_xact_lock($1, $2)", {kInt4Oid, kInt4Oid}};
    open_ = {"pm_open",
             "SELECT f.id, f.format_version, f.record_length, f.key_count, s.key_no, "
             "s.segment_no, s.\"offset\", s.length, s.type, s.flags FROM " +
                 schema_q_ + ".record_files f LEFT JOIN " + schema_q_ +
                 ".key_segments s ON s.file_id = f.id WHERE f.name = $1 "
                 "ORDER BY s.key_no, s.segment_no",
             {kTextOid}};
  }
  ~PgDataSet() override {
    if (conn_ != nullptr) PQfinish(conn_);
  }

  // Prepares a fresh connection: the busy bound, the data set's presence and
  // the write rights. Returns 0, 12 (no such data set) or 95.
  int32_t Setup();

  int32_t OpenTable(const std::string& name, FileDef* def, std::unique_ptr<Table>* table) override;
  bool ReadOnly() const override { return read_only_; }
  int32_t Begin(bool write) override;
  int32_t End() override;
  int32_t Abort() override;
  bool TransactionAlive() override { return txn_open_ && !txn_failed_ && !dead_; }

  // Runs cmds as one request (with the transaction's BEGIN, and the write
  // lock when write is set and it is not held) and stores each command's
  // result in out[i]. Returns 0 or the status of the first failure.
  int32_t Run(const Cmd* cmds, int n, Result* out, bool write);

  bool InTransaction() const { return txn_open_ && !txn_failed_ && !dead_; }
  uint64_t txn_serial() const { return txn_serial_; }
  uint64_t write_gen() const { return write_gen_; }
  void NoteWrite() { ++write_gen_; }
  const std::string& schema_q() const { return schema_q_; }

 private:
  int32_t EnsureConnected();
  void CheckAlive();
  bool SendStmt(Stmt* s, int n, const char* const* values, const int* lengths, bool* prepared);
  void SendAndForget(Stmt* s);
  bool DrainPending();
  FileStatements* Statements(int id, const FileDef& def);

  PostgresName name_;
  PGconn* conn_;
  std::string schema_q_;
  int32_t lock_key_;
  bool read_only_ = false;
  bool dead_ = false;
  uint64_t epoch_ = 1;
  int pending_syncs_ = 0;

  bool txn_open_ = false;
  bool txn_write_ = false;
  bool txn_started_ = false;  // BEGIN sent and accepted
  bool txn_failed_ = false;
  bool txn_wrote_ = false;
  bool lock_held_ = false;
  int32_t txn_status_ = 0;
  uint64_t txn_serial_ = 0;
  uint64_t write_gen_ = 0;

  Stmt begin_read_, begin_write_, lock_, commit_, rollback_, open_;
  std::map<int, std::unique_ptr<FileStatements>> files_;
};

// ---- Requests ---------------------------------------------------------------

bool PgDataSet::SendStmt(Stmt* s, int n, const char* const* values, const int* lengths,
                         bool* prepared) {
  *prepared = false;
  if (s->name.empty()) {  // sent as text, parsed every time
    return PQsendQueryParams(conn_, s->sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) != 0;
  }
  if (s->prepared_epoch != epoch_) {
    if (!PQsendPrepare(conn_, s->name.c_str(), s->sql.c_str(), static_cast<int>(s->types.size()),
                       s->types.empty() ? nullptr : s->types.data())) {
      return false;
    }
    *prepared = true;
  }
  static const int kBinary[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<int> formats;
  const int* fmt = kBinary;
  if (n > 16) {
    formats.assign(static_cast<size_t>(n), 1);
    fmt = formats.data();
  }
  return PQsendQueryPrepared(conn_, s->name.c_str(), n, values, lengths, fmt, 1) != 0;
}

// Reads and drops the results of requests sent without waiting.
bool PgDataSet::DrainPending() {
  int nulls = 0;
  while (pending_syncs_ > 0) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (++nulls > 1 || PQstatus(conn_) == CONNECTION_BAD) return false;
      continue;
    }
    nulls = 0;
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) --pending_syncs_;
    PQclear(r);
  }
  return true;
}

void PgDataSet::SendAndForget(Stmt* s) {
  if (dead_) return;
  bool prepared = false;
  if (!SendStmt(s, 0, nullptr, nullptr, &prepared) || !PQpipelineSync(conn_)) {
    dead_ = true;
    return;
  }
  ++pending_syncs_;
}

int32_t PgDataSet::Run(const Cmd* cmds, int n, Result* out, bool write) {
  // A request that starts a transaction of its own (or the first of one)
  // first notices a server that went away, and reconnects.
  if (!txn_open_ || !txn_started_) CheckAlive();
  int32_t status = EnsureConnected();
  if (status != 0) return status;
  if (write && txn_open_) txn_wrote_ = true;
  if (txn_open_ && txn_failed_) return txn_status_ != 0 ? txn_status_ : PELMARIN_STATUS_IO_ERROR;

  // What is sent, in order, and whether each item was prepared on the way.
  struct Item {
    int cmd;  // index in cmds, or -1 BEGIN, -2 the lock
    bool prepared;
    Stmt* stmt;
  };
  std::vector<Item> items;
  items.reserve(static_cast<size_t>(n) + 2);
  bool ok = true;
  const bool send_begin = txn_open_ && !txn_started_;
  if (send_begin) {
    Stmt* b = txn_write_ ? &begin_write_ : &begin_read_;
    bool p = false;
    ok = SendStmt(b, 0, nullptr, nullptr, &p);
    items.push_back({-1, p, b});
  }
  const bool send_lock = ok && write && !lock_held_;
  char lock_a[4], lock_b[4];
  if (send_lock) {
    const uint32_t a = static_cast<uint32_t>(kLockClass), b = static_cast<uint32_t>(lock_key_);
    for (int i = 0; i < 4; ++i) {
      lock_a[i] = static_cast<char>(a >> (24 - 8 * i));
      lock_b[i] = static_cast<char>(b >> (24 - 8 * i));
    }
    const char* values[2] = {lock_a, lock_b};
    const int lengths[2] = {4, 4};
    bool p = false;
    ok = SendStmt(&lock_, 2, values, lengths, &p);
    items.push_back({-2, p, &lock_});
  }
  for (int i = 0; ok && i < n; ++i) {
    bool p = false;
    ok = SendStmt(cmds[i].stmt, cmds[i].nparams, cmds[i].values, cmds[i].lengths, &p);
    items.push_back({i, p, cmds[i].stmt});
  }
  if (ok) ok = PQpipelineSync(conn_) != 0;
  if (ok) ok = DrainPending();
  if (!ok) {
    dead_ = true;
    if (txn_open_) txn_failed_ = true;
    return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }

  // Results: per item, one result (for a prepare first the prepare's), each
  // followed by a null; then the sync.
  status = 0;
  bool begin_ok = false, lock_ok = false;
  int nulls = 0;
  size_t item = 0;
  bool want_prepare = !items.empty() && items[0].prepared;
  for (;;) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (++nulls > 1 || PQstatus(conn_) == CONNECTION_BAD) {
        dead_ = true;
        status = PELMARIN_STATUS_SERVER_UNAVAILABLE;
        break;
      }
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
      status = st == PGRES_PIPELINE_ABORTED ? PELMARIN_STATUS_IO_ERROR : ErrorStatus(r, conn_);
    }
    if (want_prepare) {
      if (good) items[item].stmt->prepared_epoch = epoch_;
      want_prepare = false;
      PQclear(r);
      continue;
    }
    const Item& it = items[item];
    if (it.cmd == -1) {
      begin_ok = good;
      PQclear(r);
    } else if (it.cmd == -2) {
      lock_ok = good;
      PQclear(r);
    } else {
      out[it.cmd].reset(r);
    }
    ++item;
    want_prepare = item < items.size() && items[item].prepared;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    dead_ = true;
    status = PELMARIN_STATUS_SERVER_UNAVAILABLE;
  }
  if (send_begin && begin_ok) txn_started_ = true;
  if (txn_open_) {
    if (send_lock && lock_ok && status == 0) lock_held_ = true;
    if (status != 0 && (txn_started_ || dead_)) {
      txn_failed_ = true;
      txn_status_ = status;
    }
  }
  return status;
}

void PgDataSet::CheckAlive() {
  if (dead_ || conn_ == nullptr) return;
  // A server that shut down or restarted closed the socket: notice it now
  // rather than with the transaction's first statement.
  struct pollfd p = {PQsocket(conn_), POLLIN, 0};
  if (p.fd < 0) {
    dead_ = true;
    return;
  }
  if (poll(&p, 1, 0) > 0) {
    if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) dead_ = true;
  }
}

int32_t PgDataSet::EnsureConnected() {
  if (!dead_ && conn_ != nullptr) return 0;
  // A transaction the server began is gone with the connection.
  if (txn_open_ && txn_started_) return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = Connect(name_);
  pending_syncs_ = 0;
  ++epoch_;
  if (conn_ == nullptr) return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  dead_ = false;
  int32_t status = Setup();
  if (status != 0) {
    PQfinish(conn_);
    conn_ = nullptr;
    dead_ = true;
  }
  return status;
}

int32_t PgDataSet::Setup() {
  // lock_timeout 0 would wait for ever: a busy timeout of 0 waits 1 ms.
  const int ms = BusyTimeoutMs();
  const std::string timeout = std::to_string(ms > 0 ? ms : 1) + "ms";
  const std::string catalog = schema_q_ + ".record_files";
  const char* p1[2] = {timeout.c_str(), catalog.c_str()};
  Result r(PQexecParams(conn_,
                        "SELECT set_config('lock_timeout', $1, false), "
                        "to_regclass($2) IS NOT NULL",
                        2, nullptr, p1, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return ErrorStatus(r.get(), conn_);
  if (strcmp(PQgetvalue(r.get(), 0, 1), "t") != 0) return PELMARIN_STATUS_FILE_NOT_FOUND;
  // May this role write? Every table and the sequence that writes touch.
  const std::string sql =
      "SELECT pg_is_in_recovery() OR current_setting('default_transaction_read_only')::bool "
      "OR NOT has_table_privilege('" +
      schema_q_ + ".counters', 'SELECT,UPDATE') OR NOT has_sequence_privilege('" + schema_q_ +
      ".insertion_seq', 'USAGE') OR EXISTS (SELECT 1 FROM " + schema_q_ +
      ".record_files f WHERE NOT has_table_privilege(quote_ident($1) || '.records_' || f.id, "
      "'SELECT,INSERT,UPDATE,DELETE'))";
  const char* p2[1] = {name_.schema.c_str()};
  r.reset(PQexecParams(conn_, sql.c_str(), 1, nullptr, p2, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    // Not even the catalog may be read.
    const int32_t s = ErrorStatus(r.get(), conn_);
    return s == PELMARIN_STATUS_IO_ERROR ? PELMARIN_STATUS_ACCESS_DENIED : s;
  }
  read_only_ = strcmp(PQgetvalue(r.get(), 0, 0), "t") == 0;
  if (!PQenterPipelineMode(conn_)) return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  return 0;
}

// ---- Transactions -------------------------------------------------------------

int32_t PgDataSet::Begin(bool write) {
  if (txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  CheckAlive();
  int32_t status = EnsureConnected();
  if (status != 0) return status;
  txn_open_ = true;
  txn_write_ = write;
  txn_started_ = false;
  txn_failed_ = false;
  txn_wrote_ = false;
  lock_held_ = false;
  txn_status_ = 0;
  ++txn_serial_;
  if (!write) return 0;  // BEGIN goes with the first statement
  // A writer waits here for the write lock (up to lock_timeout).
  status = Run(nullptr, 0, nullptr, true);
  if (status != 0) {
    if (txn_started_ && !dead_) SendAndForget(&rollback_);
    txn_open_ = false;
  }
  return status;
}

int32_t PgDataSet::End() {
  if (!txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  if (!txn_started_ && !txn_failed_) {
    txn_open_ = false;
    return 0;
  }
  if (txn_failed_ || dead_) {
    const int32_t status = dead_ ? PELMARIN_STATUS_SERVER_UNAVAILABLE
                                 : (txn_status_ != 0 ? txn_status_ : PELMARIN_STATUS_IO_ERROR);
    if (txn_started_ && !dead_) SendAndForget(&rollback_);
    txn_open_ = false;
    return status;
  }
  if (!txn_write_ && !txn_wrote_) {
    // Nothing to lose: the result is read with the next request.
    SendAndForget(&commit_);
    txn_open_ = false;
    return 0;
  }
  Cmd c{&commit_, 0, nullptr, nullptr};
  Result r;
  // Sent as a statement of the transaction, then the transaction is over
  // whatever the result (a failed COMMIT rolls back).
  const int32_t status = Run(&c, 1, &r, false);
  txn_open_ = false;
  return status;
}

int32_t PgDataSet::Abort() {
  if (!txn_open_) return PELMARIN_STATUS_INVALID_OPERATION;
  txn_open_ = false;
  if (txn_started_ && !dead_) SendAndForget(&rollback_);
  return 0;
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
    sql += " SELECT (SELECT count(*) FROM u), EXISTS (SELECT 1 FROM " + table +
           " WHERE pos = $2 AND ver = $3), x.taken, q.s FROM q, x";
    st->update = {base + "update", sql, types};
  }

  st->remove = {base + "delete",
                "DELETE FROM " + table + " WHERE pos = $1 AND ver = $2 RETURNING pos",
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
  bool continuing = false;
  if (dir != 0 && in_txn && res_ != nullptr && res_index_ >= 0 && res_key_ == key &&
      res_txn_ == ds_->txn_serial() && res_gen_ == ds_->write_gen()) {
    const PGresult* r = res_.get();
    if (GetInt8(r, res_index_, 4) == seq && PQgetlength(r, res_index_, 3) == kd.length &&
        memcmp(PQgetvalue(r, res_index_, 3), k, static_cast<size_t>(kd.length)) == 0) {
      continuing = true;
      if (res_dir_ == dir) {
        if (res_index_ + 1 < PQntuples(r)) return Deliver(res_index_ + 1, row);
        if (PQntuples(r) < res_limit_) return kNoRow;  // the walk's end in this snapshot
      }
    }
  }
  int64_t limit = 1;
  if (continuing) limit = res_dir_ == 0 ? kFirstBatch : std::min(res_limit_ * 4, kMaxBatch);
  if (limit < 1) limit = 1;

  ReadKind kind;
  switch (seek) {
    case Seek::kEqual:
      kind = kRdEqual;
      break;
    case Seek::kGreaterOrEqual:
      kind = kRdGreaterOrEqual;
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
  res_dir_ = dir;
  res_limit_ = limit;
  res_txn_ = ds_->txn_serial();
  res_gen_ = ds_->write_gen();
  if (PQntuples(res_.get()) == 0) return kNoRow;
  return Deliver(0, row);
}

// Appends the record's encoded key values and then its autoincrement
// numbers to the parameters from index n on; returns the new count.
int PgTable::AddRecordKeys(const unsigned char* record,
                           unsigned char (*enc)[PELMARIN_MAX_KEY_LENGTH], char (*nums)[8],
                           const char** values, int* lengths, int n) const {
  const FileDef& def = st_->def;
  for (int i = 0; i < def.key_count; ++i) {
    EncodeRecordKey(def.keys[i], record, enc[i]);
    values[n] = reinterpret_cast<const char*>(enc[i]);
    lengths[n++] = def.keys[i].length;
  }
  for (int j = 0; j < st_->auto_count; ++j) {
    const Segment& seg = def.keys[st_->auto_keys[j]].segments[0];
    uint64_t v = LoadLittle(record + seg.offset, seg.length);
    if (v > static_cast<uint64_t>(INT64_MAX)) v = INT64_MAX;
    PutInt8(static_cast<int64_t>(v), nums[j]);
    values[n] = nums[j];
    lengths[n++] = 8;
  }
  return n;
}

int32_t PgTable::Insert(unsigned char* record, int64_t* pos, int64_t* seq) {
  if (ds_->ReadOnly()) return PELMARIN_STATUS_ACCESS_DENIED;
  const FileDef& def = st_->def;
  unsigned char enc[PELMARIN_MAX_KEYS][PELMARIN_MAX_KEY_LENGTH];
  char nums[PELMARIN_MAX_KEYS][8];
  const char* values[1 + 2 * PELMARIN_MAX_KEYS];
  int lengths[1 + 2 * PELMARIN_MAX_KEYS];
  int n = 0;
  values[n] = reinterpret_cast<const char*>(record);
  lengths[n++] = def.record_length;
  n = AddRecordKeys(record, enc, nums, values, lengths, n);
  Cmd c{&st_->insert, n, values, lengths};
  Result r;
  const int32_t status = ds_->Run(&c, 1, &r, true);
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
  const FileDef& def = st_->def;
  unsigned char enc[PELMARIN_MAX_KEYS][PELMARIN_MAX_KEY_LENGTH];
  char nums[PELMARIN_MAX_KEYS][8], pos_buf[8], ver_buf[8];
  const char* values[3 + 2 * PELMARIN_MAX_KEYS];
  int lengths[3 + 2 * PELMARIN_MAX_KEYS];
  int n = 0;
  PutInt8(pos, pos_buf);
  PutInt8(ver, ver_buf);
  values[n] = reinterpret_cast<const char*>(record);
  lengths[n++] = def.record_length;
  values[n] = pos_buf;
  lengths[n++] = 8;
  values[n] = ver_buf;
  lengths[n++] = 8;
  n = AddRecordKeys(record, enc, nums, values, lengths, n);
  Cmd c{&st_->update, n, values, lengths};
  Result r;
  const int32_t status = ds_->Run(&c, 1, &r, true);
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
  char pos_buf[8], ver_buf[8];
  PutInt8(pos, pos_buf);
  PutInt8(ver, ver_buf);
  const char* values[2] = {pos_buf, ver_buf};
  const int lengths[2] = {8, 8};
  Cmd c{&st_->remove, 2, values, lengths};
  Result r;
  const int32_t status = ds_->Run(&c, 1, &r, true);
  ds_->NoteWrite();
  res_.reset();
  if (status != 0) return status;
  return PQntuples(r.get()) == 1 ? 0 : PELMARIN_STATUS_CONFLICT;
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

int32_t ExecStatus(PGconn* conn, const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? 0 : ErrorStatus(r, conn);
}

int32_t CreateInTransaction(PGconn* conn, const PostgresName& n, const std::string* names,
                            const FileDef* defs, int count) {
  const std::string s = QuoteIdent(n.schema);
  const int ms = BusyTimeoutMs();
  const std::string timeout = std::to_string(ms > 0 ? ms : 1) + "ms";
  const std::string lock_b = std::to_string(static_cast<int32_t>(Hash32(n.schema)));
  {
    const char* v[1] = {timeout.c_str()};
    Result r(PQexecParams(conn, "SELECT set_config('lock_timeout', $1, true)", 1, nullptr, v,
                          nullptr, nullptr, 0));
    if (int32_t st = ExecStatus(conn, r.get())) return st;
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
                          s + ".insertion_seq;";
  {
    Result r(PQexec(conn, ddl.c_str()));
    if (int32_t st = ExecStatus(conn, r.get())) return st;
  }
  for (int f = 0; f < count; ++f) {
    const std::string upper = UpperAscii(names[f]);
    const char* v[1] = {upper.c_str()};
    Result r(PQexecParams(conn, ("SELECT 1 FROM " + s + ".record_files WHERE name = $1").c_str(), 1,
                          nullptr, v, nullptr, nullptr, 0));
    if (int32_t st = ExecStatus(conn, r.get())) return st;
    if (PQntuples(r.get()) > 0) return PELMARIN_STATUS_FILE_EXISTS;
  }
  for (int f = 0; f < count; ++f) {
    const FileDef& def = defs[f];
    const std::string upper = UpperAscii(names[f]);
    const std::string version = std::to_string(kPgFormatVersion),
                      rl = std::to_string(def.record_length), kc = std::to_string(def.key_count);
    const char* v[4] = {upper.c_str(), version.c_str(), rl.c_str(), kc.c_str()};
    Result r(PQexecParams(conn,
                          ("INSERT INTO " + s +
                           ".record_files (name, format_version, record_length, key_count) "
                           "VALUES ($1, $2, $3, $4) RETURNING id")
                              .c_str(),
                          4, nullptr, v, nullptr, nullptr, 0));
    if (int32_t st = ExecStatus(conn, r.get())) {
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
    r.reset(PQexec(conn, sql.c_str()));
    if (int32_t st = ExecStatus(conn, r.get())) return st;
  }
  return 0;
}

}  // namespace

bool IsPostgresName(const std::string& name) {
  return name.compare(0, 3, "pg:") == 0 || name.compare(0, 13, "postgresql://") == 0 ||
         name.compare(0, 11, "postgres://") == 0;
}

int32_t ParsePostgresName(const std::string& name, PostgresName* out) {
  *out = PostgresName();
  if (name.empty() || name.back() != '/') return kInvalidName;
  std::vector<std::string> parts;
  std::string rest;
  if (name.compare(0, 3, "pg:") == 0) {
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
    if (parts[i].empty() && !(i == 0 && name.compare(0, 3, "pg:") != 0)) return kInvalidName;
  }
  if (name.compare(0, 3, "pg:") == 0) {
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
  }
  out->schema = parts.size() == (out->service.empty() ? 3u : 2u) ? parts.back() : "pelmarin";
  if (!ValidSchema(out->schema)) return kInvalidName;
  return 0;
}

int32_t OpenPostgresDataSet(const std::string& name, std::unique_ptr<DataSet>* out) {
  PostgresName n;
  int32_t status = ParsePostgresName(name, &n);
  if (status != 0) return status;
  PGconn* conn = Connect(n);
  if (conn == nullptr) return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  std::unique_ptr<PgDataSet> ds(new PgDataSet(n, conn));
  status = ds->Setup();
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
  PGconn* conn = Connect(n);
  if (conn == nullptr) return PELMARIN_STATUS_SERVER_UNAVAILABLE;
  Result r(PQexec(conn, "BEGIN"));
  status = ExecStatus(conn, r.get());
  if (status == 0) status = CreateInTransaction(conn, n, names, defs, count);
  r.reset(PQexec(conn, status == 0 ? "COMMIT" : "ROLLBACK"));
  if (status == 0) status = ExecStatus(conn, r.get());
  PQfinish(conn);
  return status;
}

}  // namespace pelmarin_support
