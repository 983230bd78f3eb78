// The record manager: keyed record files on SQLite.
//
// One record file is one SQLite database (WAL journal) with these tables:
//   definition   the record length and format version (one row)
//   key_segment  one row per key segment: offset, length, type, flags
//   counter      per autoincrement key the highest number ever given; row -1
//                is the file-wide insertion sequence
//   records      pos (the record's position, never reused), ver (bumped by
//                every update: the conflict check), data (the raw record), and
//                per key i: k<i> (the memcmp-ordered key value) and s<i> (the
//                insertion sequence of that value, so that duplicates keep
//                insertion order; 0 for unique keys)
// Key i has an index on (k<i>, s<i>), or a unique index on k<i>. Every Get is
// one index seek. SQL text is built from key numbers only; values are bound.
//
// Position blocks refer to handles in a process-wide table. A handle owns its
// own connection, its prepared statements and buffers, and the currency: the
// current record's pos and ver, the key path, and the path key's k and s.
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "file_definition.h"
#include "pelmarin_recordmgr.h"
#include "platform/platform.h"
#include "support_internal.h"

namespace pelmarin_support {
namespace {

constexpr int kMaxHandles = 4096;
// Page cache and memory map per connection. Reads go through the memory map
// (no pread and no copy into the page cache for a page that is not cached);
// the page cache then mostly holds pages that writes change, for which 8 MiB
// is plenty. SQLite maps no more than the file's size. Measured on a
// 100,000-record file: random GetEqual about 7 us with these settings against
// about 9 us with the defaults (2 MB cache, no map) or a 32 MB cache without
// a map; most of what remains is the file-lock system calls of each read
// transaction, which every SQLite reader pays.
constexpr int kCacheSizeKiB = 8192;
constexpr long long kMmapSize = 256LL * 1024 * 1024;

constexpr char kBlockMagic[8] = {'P', 'M', 'R', 'M', 'P', 'B', '0', '1'};
constexpr uint32_t kBlockCheck = 0x5A17C3E1u;

enum KeyStmt {
  kEqual,
  kGreaterOrEqual,
  kFirst,
  kLast,
  kNextSame,
  kNextAfter,
  kPrevSame,
  kPrevBefore,
  kDirect,
  kMaxValue,
  kKeyStmtCount
};

enum FileStmt {
  kBegin,
  kCommit,
  kRollback,
  kInsert,
  kUpdate,
  kDelete,
  kNextSequence,
  kCounterGet,
  kCounterRaise,
  kFileStmtCount
};

struct Handle {
  std::mutex mu;
  uint32_t generation = 0;
  bool open = false;
  sqlite3* db = nullptr;
  bool read_only = false;
  bool has_duplicate_keys = false;
  FileDef def;
  sqlite3_stmt* key_stmts[PELMARIN_MAX_KEYS][kKeyStmtCount];
  sqlite3_stmt* stmts[kFileStmtCount];

  // Currency.
  bool has_current = false;
  bool deleted = false;  // the current record was deleted through this block
  int64_t pos = 0;
  int64_t ver = 0;
  int path = 0;
  int64_t cur_s = 0;
  unsigned char cur_k[PELMARIN_MAX_KEY_LENGTH];

  // Work buffers.
  unsigned char record[PELMARIN_MAX_RECORD_LENGTH];
  unsigned char enc[PELMARIN_MAX_KEYS][PELMARIN_MAX_KEY_LENGTH];
};

std::mutex g_table_mu;
bool g_reserved[kMaxHandles];  // guarded by g_table_mu
// Handles are created on demand and never freed: a stale position block can
// always be checked against its slot without touching freed memory.
std::atomic<Handle*> g_slots[kMaxHandles];

struct BlockHeader {
  char magic[8];
  uint32_t index;
  uint32_t generation;
  uint32_t check;
};

// The handle of a position block, locked; null for a block that does not
// refer to an open handle.
Handle* LockHandle(void* block, std::unique_lock<std::mutex>* lock) {
  if (block == nullptr) return nullptr;
  BlockHeader header;
  memcpy(&header, block, sizeof header);
  if (memcmp(header.magic, kBlockMagic, sizeof kBlockMagic) != 0) return nullptr;
  if (header.index >= static_cast<uint32_t>(kMaxHandles)) return nullptr;
  if ((header.index ^ header.generation ^ kBlockCheck) != header.check) return nullptr;
  Handle* h = g_slots[header.index].load(std::memory_order_acquire);
  if (h == nullptr) return nullptr;
  std::unique_lock<std::mutex> l(h->mu);
  if (!h->open || h->generation != header.generation) return nullptr;
  *lock = std::move(l);
  return h;
}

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

// Resets a statement when leaving a scope, ending its read transaction.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() { sqlite3_reset(stmt); }
};

void FinalizeAll(Handle* h) {
  for (auto& per_key : h->key_stmts) {
    for (auto*& s : per_key) {
      sqlite3_finalize(s);
      s = nullptr;
    }
  }
  for (auto*& s : h->stmts) {
    sqlite3_finalize(s);
    s = nullptr;
  }
}

bool Prepare(sqlite3* db, const std::string& sql, sqlite3_stmt** out) {
  return sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size() + 1),
                            SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
}

std::string K(int i) { return "k" + std::to_string(i); }
std::string S(int i) { return "s" + std::to_string(i); }

bool PrepareStatements(Handle* h) {
  const FileDef& def = h->def;
  sqlite3* db = h->db;
  for (int i = 0; i < def.key_count; ++i) {
    const KeyDef& key = def.keys[i];
    const std::string k = K(i), s = S(i);
    const std::string cols = "SELECT pos, ver, data, " + k + ", " + s + " FROM records ";
    const std::string asc = key.duplicates ? " ORDER BY " + k + ", " + s : " ORDER BY " + k;
    const std::string desc =
        key.duplicates ? " ORDER BY " + k + " DESC, " + s + " DESC" : " ORDER BY " + k + " DESC";
    sqlite3_stmt** st = h->key_stmts[i];
    if (!Prepare(
            db,
            cols + "WHERE " + k + " = ?1" + (key.duplicates ? " ORDER BY " + s : "") + " LIMIT 1",
            &st[kEqual]) ||
        !Prepare(db, cols + "WHERE " + k + " >= ?1" + asc + " LIMIT 1", &st[kGreaterOrEqual]) ||
        !Prepare(db, cols + asc + " LIMIT 1", &st[kFirst]) ||
        !Prepare(db, cols + desc + " LIMIT 1", &st[kLast]) ||
        !Prepare(db, cols + "WHERE " + k + " > ?1" + asc + " LIMIT 1", &st[kNextAfter]) ||
        !Prepare(db, cols + "WHERE " + k + " < ?1" + desc + " LIMIT 1", &st[kPrevBefore]) ||
        !Prepare(db, cols + "WHERE pos = ?1", &st[kDirect])) {
      return false;
    }
    if (key.duplicates &&
        (!Prepare(db, cols + "WHERE " + k + " = ?1 AND " + s + " > ?2 ORDER BY " + s + " LIMIT 1",
                  &st[kNextSame]) ||
         !Prepare(db,
                  cols + "WHERE " + k + " = ?1 AND " + s + " < ?2 ORDER BY " + s + " DESC LIMIT 1",
                  &st[kPrevSame]))) {
      return false;
    }
    if (key.autoincrement &&
        !Prepare(db, "SELECT " + k + " FROM records ORDER BY " + k + " DESC LIMIT 1",
                 &st[kMaxValue])) {
      return false;
    }
  }
  // Insert: ?1 data, ?2 insertion sequence, ?(3+i) k<i>.
  std::string names = "ver, data", values = "1, ?1";
  // Update: ?1 data, ?2 pos, ?3 ver, ?4 insertion sequence, ?(5+i) k<i>.
  std::string sets = "ver = ver + 1, data = ?1";
  for (int i = 0; i < def.key_count; ++i) {
    const std::string k = K(i), s = S(i);
    const std::string ins = "?" + std::to_string(3 + i), upd = "?" + std::to_string(5 + i);
    names += ", " + k + ", " + s;
    values += ", " + ins + (def.keys[i].duplicates ? ", ?2" : ", 0");
    sets += ", " + k + " = " + upd;
    if (def.keys[i].duplicates) {
      sets += ", " + s + " = CASE WHEN " + k + " = " + upd + " THEN " + s + " ELSE ?4 END";
    }
  }
  return Prepare(db, "BEGIN IMMEDIATE", &h->stmts[kBegin]) &&
         Prepare(db, "COMMIT", &h->stmts[kCommit]) &&
         Prepare(db, "ROLLBACK", &h->stmts[kRollback]) &&
         Prepare(db, "INSERT INTO records (" + names + ") VALUES (" + values + ")",
                 &h->stmts[kInsert]) &&
         Prepare(db, "UPDATE records SET " + sets + " WHERE pos = ?2 AND ver = ?3",
                 &h->stmts[kUpdate]) &&
         Prepare(db, "DELETE FROM records WHERE pos = ?1 AND ver = ?2", &h->stmts[kDelete]) &&
         Prepare(db, "UPDATE counter SET last = last + 1 WHERE key_no = -1 RETURNING last",
                 &h->stmts[kNextSequence]) &&
         Prepare(db, "SELECT last FROM counter WHERE key_no = ?1", &h->stmts[kCounterGet]) &&
         Prepare(db, "UPDATE counter SET last = ?2 WHERE key_no = ?1 AND last < ?2",
                 &h->stmts[kCounterRaise]);
}

// ---- Reading --------------------------------------------------------------

// Steps a record query (pos, ver, data, k, s); on a row fills the caller's
// buffers and makes the record current on key. not_found is the status when
// there is no row.
int32_t ReadRow(Handle* h, sqlite3_stmt* stmt, int key, void* data_buffer, uint16_t* data_length,
                void* key_buffer, int32_t not_found) {
  ResetGuard guard{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return not_found;
  if (rc != SQLITE_ROW) return MapError(sqlite3_extended_errcode(h->db));
  const KeyDef& kd = h->def.keys[key];
  const int rl = h->def.record_length;
  const void* data = sqlite3_column_blob(stmt, 2);
  const void* k = sqlite3_column_blob(stmt, 3);
  if (data == nullptr || sqlite3_column_bytes(stmt, 2) != rl || k == nullptr ||
      sqlite3_column_bytes(stmt, 3) != kd.length) {
    return PELMARIN_STATUS_IO_ERROR;
  }
  // The key buffer may lie inside the data buffer (a caller's record buffer
  // holding the key it looks for): the record is copied first, then the key
  // value over it, taken from the stored row rather than the data buffer.
  memcpy(data_buffer, data, static_cast<size_t>(rl));
  *data_length = static_cast<uint16_t>(rl);
  if (key_buffer != nullptr) {
    ExtractKeyValue(kd, static_cast<const unsigned char*>(data),
                    static_cast<unsigned char*>(key_buffer));
  }
  h->has_current = true;
  h->deleted = false;
  h->pos = sqlite3_column_int64(stmt, 0);
  h->ver = sqlite3_column_int64(stmt, 1);
  h->path = key;
  memcpy(h->cur_k, k, static_cast<size_t>(kd.length));
  h->cur_s = sqlite3_column_int64(stmt, 4);
  return PELMARIN_STATUS_OK;
}

int32_t GetByKey(Handle* h, int32_t op, void* data_buffer, uint16_t* data_length, void* key_buffer,
                 int key) {
  const KeyDef& kd = h->def.keys[key];
  sqlite3_stmt** st = h->key_stmts[key];
  switch (op) {
    case PELMARIN_OP_GET_EQUAL:
    case PELMARIN_OP_GET_GREATER_OR_EQUAL: {
      if (key_buffer == nullptr) return PELMARIN_STATUS_KEY_BUFFER_TOO_SHORT;
      unsigned char* enc = h->enc[key];
      EncodeKeyValue(kd, static_cast<const unsigned char*>(key_buffer), enc);
      sqlite3_stmt* stmt = st[op == PELMARIN_OP_GET_EQUAL ? kEqual : kGreaterOrEqual];
      sqlite3_bind_blob(stmt, 1, enc, kd.length, SQLITE_STATIC);
      return ReadRow(h, stmt, key, data_buffer, data_length, key_buffer,
                     op == PELMARIN_OP_GET_EQUAL ? PELMARIN_STATUS_KEY_NOT_FOUND
                                                 : PELMARIN_STATUS_END_OF_FILE);
    }
    case PELMARIN_OP_GET_FIRST:
      return ReadRow(h, st[kFirst], key, data_buffer, data_length, key_buffer,
                     PELMARIN_STATUS_END_OF_FILE);
    case PELMARIN_OP_GET_LAST:
      return ReadRow(h, st[kLast], key, data_buffer, data_length, key_buffer,
                     PELMARIN_STATUS_END_OF_FILE);
    case PELMARIN_OP_GET_NEXT:
    case PELMARIN_OP_GET_PREVIOUS: {
      if (!h->has_current) return PELMARIN_STATUS_INVALID_POSITIONING;
      if (key != h->path) return PELMARIN_STATUS_DIFFERENT_KEY_NUMBER;
      const bool next = op == PELMARIN_OP_GET_NEXT;
      // The currency is overwritten by a successful read: bind a copy.
      unsigned char* k = h->enc[key];
      memcpy(k, h->cur_k, static_cast<size_t>(kd.length));
      if (kd.duplicates) {
        sqlite3_stmt* same = st[next ? kNextSame : kPrevSame];
        sqlite3_bind_blob(same, 1, k, kd.length, SQLITE_STATIC);
        sqlite3_bind_int64(same, 2, h->cur_s);
        int32_t status = ReadRow(h, same, key, data_buffer, data_length, key_buffer, -1);
        if (status != -1) return status;
      }
      sqlite3_stmt* other = st[next ? kNextAfter : kPrevBefore];
      sqlite3_bind_blob(other, 1, k, kd.length, SQLITE_STATIC);
      return ReadRow(h, other, key, data_buffer, data_length, key_buffer,
                     PELMARIN_STATUS_END_OF_FILE);
    }
    default:
      return PELMARIN_STATUS_INVALID_OPERATION;
  }
}

// ---- Writing --------------------------------------------------------------

int32_t Begin(Handle* h) {
  sqlite3_stmt* stmt = h->stmts[kBegin];
  ResetGuard guard{stmt};
  int rc = sqlite3_step(stmt);
  return rc == SQLITE_DONE ? PELMARIN_STATUS_OK : MapError(sqlite3_extended_errcode(h->db));
}

void Rollback(Handle* h) {
  if (sqlite3_get_autocommit(h->db)) return;
  sqlite3_stmt* stmt = h->stmts[kRollback];
  sqlite3_step(stmt);
  sqlite3_reset(stmt);
}

int32_t Commit(Handle* h) {
  sqlite3_stmt* stmt = h->stmts[kCommit];
  int rc = sqlite3_step(stmt);
  int32_t status =
      rc == SQLITE_DONE ? PELMARIN_STATUS_OK : MapError(sqlite3_extended_errcode(h->db));
  sqlite3_reset(stmt);
  if (status != PELMARIN_STATUS_OK) Rollback(h);
  return status;
}

// Steps a statement that returns nothing.
int32_t Exec(Handle* h, sqlite3_stmt* stmt) {
  ResetGuard guard{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return PELMARIN_STATUS_OK;
  return MapError(sqlite3_extended_errcode(h->db));
}

// Steps a statement that returns one integer.
int32_t QueryInt(Handle* h, sqlite3_stmt* stmt, int64_t* out) {
  ResetGuard guard{stmt};
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    *out = sqlite3_column_int64(stmt, 0);
    return PELMARIN_STATUS_OK;
  }
  if (rc == SQLITE_DONE) return PELMARIN_STATUS_IO_ERROR;
  return MapError(sqlite3_extended_errcode(h->db));
}

int32_t NextSequence(Handle* h, int64_t* seq) {
  *seq = 0;
  if (!h->has_duplicate_keys) return PELMARIN_STATUS_OK;
  return QueryInt(h, h->stmts[kNextSequence], seq);
}

int32_t RaiseCounter(Handle* h, int key, uint64_t value) {
  sqlite3_stmt* stmt = h->stmts[kCounterRaise];
  sqlite3_bind_int(stmt, 1, key);
  sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(value));
  return Exec(h, stmt);
}

// Gives every autoincrement segment that holds 0 a new number and raises the
// counters to the values the record holds. Runs inside the write transaction.
int32_t AssignAutoincrement(Handle* h, bool assign_zero) {
  for (int i = 0; i < h->def.key_count; ++i) {
    const KeyDef& kd = h->def.keys[i];
    if (!kd.autoincrement) continue;
    const Segment& seg = kd.segments[0];
    unsigned char* field = h->record + seg.offset;
    uint64_t value = LoadLittle(field, seg.length);
    if (value == 0 && assign_zero) {
      sqlite3_stmt* get = h->stmts[kCounterGet];
      sqlite3_bind_int(get, 1, i);
      int64_t last = 0;
      int32_t status = QueryInt(h, get, &last);
      if (status != PELMARIN_STATUS_OK) return status;
      uint64_t highest = static_cast<uint64_t>(last);
      sqlite3_stmt* max = h->key_stmts[i][kMaxValue];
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
          return MapError(sqlite3_extended_errcode(h->db));
        }
      }
      const uint64_t limit = seg.length == 8 ? INT64_MAX : (uint64_t{1} << (8 * seg.length)) - 1;
      if (highest >= limit) return PELMARIN_STATUS_DUPLICATE_KEY;
      value = highest + 1;
      StoreLittle(value, field, seg.length);
    }
    if (value > static_cast<uint64_t>(INT64_MAX)) value = INT64_MAX;
    int32_t status = RaiseCounter(h, i, value);
    if (status != PELMARIN_STATUS_OK) return status;
  }
  return PELMARIN_STATUS_OK;
}

int32_t Insert(Handle* h, void* data_buffer, uint16_t* data_length, void* key_buffer, int key) {
  const int rl = h->def.record_length;
  memcpy(h->record, data_buffer, static_cast<size_t>(rl));
  int32_t status = Begin(h);
  if (status != PELMARIN_STATUS_OK) return status;
  int64_t seq = 0;
  status = NextSequence(h, &seq);
  if (status == PELMARIN_STATUS_OK) status = AssignAutoincrement(h, true);
  if (status == PELMARIN_STATUS_OK) {
    sqlite3_stmt* ins = h->stmts[kInsert];
    sqlite3_bind_blob(ins, 1, h->record, rl, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 2, seq);
    for (int i = 0; i < h->def.key_count; ++i) {
      EncodeRecordKey(h->def.keys[i], h->record, h->enc[i]);
      sqlite3_bind_blob(ins, 3 + i, h->enc[i], h->def.keys[i].length, SQLITE_STATIC);
    }
    status = Exec(h, ins);
  }
  const int64_t pos = sqlite3_last_insert_rowid(h->db);
  if (status == PELMARIN_STATUS_OK) status = Commit(h);
  if (status != PELMARIN_STATUS_OK) {
    Rollback(h);
    return status;
  }
  const KeyDef& kd = h->def.keys[key];
  memcpy(data_buffer, h->record, static_cast<size_t>(rl));
  *data_length = static_cast<uint16_t>(rl);
  if (key_buffer != nullptr) {
    ExtractKeyValue(kd, h->record, static_cast<unsigned char*>(key_buffer));
  }
  h->has_current = true;
  h->deleted = false;
  h->pos = pos;
  h->ver = 1;
  h->path = key;
  memcpy(h->cur_k, h->enc[key], static_cast<size_t>(kd.length));
  h->cur_s = kd.duplicates ? seq : 0;
  return PELMARIN_STATUS_OK;
}

int32_t Update(Handle* h, void* data_buffer, void* key_buffer, int key) {
  const int rl = h->def.record_length;
  memcpy(h->record, data_buffer, static_cast<size_t>(rl));
  int32_t status = Begin(h);
  if (status != PELMARIN_STATUS_OK) return status;
  int64_t seq = 0;
  status = NextSequence(h, &seq);
  if (status == PELMARIN_STATUS_OK) status = AssignAutoincrement(h, false);
  if (status == PELMARIN_STATUS_OK) {
    sqlite3_stmt* upd = h->stmts[kUpdate];
    sqlite3_bind_blob(upd, 1, h->record, rl, SQLITE_STATIC);
    sqlite3_bind_int64(upd, 2, h->pos);
    sqlite3_bind_int64(upd, 3, h->ver);
    sqlite3_bind_int64(upd, 4, seq);
    for (int i = 0; i < h->def.key_count; ++i) {
      EncodeRecordKey(h->def.keys[i], h->record, h->enc[i]);
      sqlite3_bind_blob(upd, 5 + i, h->enc[i], h->def.keys[i].length, SQLITE_STATIC);
    }
    status = Exec(h, upd);
    if (status == PELMARIN_STATUS_OK && sqlite3_changes(h->db) != 1) {
      status = PELMARIN_STATUS_CONFLICT;
    }
  }
  if (status == PELMARIN_STATUS_OK) status = Commit(h);
  if (status != PELMARIN_STATUS_OK) {
    Rollback(h);
    return status;
  }
  h->ver += 1;
  const KeyDef& path = h->def.keys[h->path];
  if (memcmp(h->cur_k, h->enc[h->path], static_cast<size_t>(path.length)) != 0) {
    memcpy(h->cur_k, h->enc[h->path], static_cast<size_t>(path.length));
    h->cur_s = path.duplicates ? seq : 0;
  }
  if (key_buffer != nullptr) {
    ExtractKeyValue(h->def.keys[key], h->record, static_cast<unsigned char*>(key_buffer));
  }
  return PELMARIN_STATUS_OK;
}

int32_t Delete(Handle* h) {
  int32_t status = Begin(h);
  if (status != PELMARIN_STATUS_OK) return status;
  sqlite3_stmt* del = h->stmts[kDelete];
  sqlite3_bind_int64(del, 1, h->pos);
  sqlite3_bind_int64(del, 2, h->ver);
  status = Exec(h, del);
  if (status == PELMARIN_STATUS_OK && sqlite3_changes(h->db) != 1) {
    status = PELMARIN_STATUS_CONFLICT;
  }
  if (status == PELMARIN_STATUS_OK) status = Commit(h);
  if (status != PELMARIN_STATUS_OK) {
    Rollback(h);
    return status;
  }
  h->deleted = true;
  return PELMARIN_STATUS_OK;
}

void CloseHandle(Handle* h, void* block) {
  FinalizeAll(h);
  sqlite3_close_v2(h->db);
  h->db = nullptr;
  h->open = false;
  h->has_current = false;
  h->generation += 1;
  BlockHeader header;
  memcpy(&header, block, sizeof header);
  memset(block, 0, PELMARIN_POSITION_BLOCK_SIZE);
  std::lock_guard<std::mutex> table(g_table_mu);
  g_reserved[header.index] = false;
}

int32_t Dispatch(int32_t op, void* block, void* data_buffer, uint16_t* data_length,
                 void* key_buffer, int32_t key) {
  if (op == PELMARIN_OP_CREATE) return CreateRecordFile(data_buffer, data_length, key_buffer, key);
  std::unique_lock<std::mutex> lock;
  Handle* h = LockHandle(block, &lock);
  if (h == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  const int rl = h->def.record_length;
  const bool key_ok = key >= 0 && key < h->def.key_count;
  switch (op) {
    case PELMARIN_OP_CLOSE:
      CloseHandle(h, block);
      return PELMARIN_STATUS_OK;
    case PELMARIN_OP_GET_EQUAL:
    case PELMARIN_OP_GET_NEXT:
    case PELMARIN_OP_GET_PREVIOUS:
    case PELMARIN_OP_GET_GREATER_OR_EQUAL:
    case PELMARIN_OP_GET_FIRST:
    case PELMARIN_OP_GET_LAST:
      if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
      if (data_buffer == nullptr || data_length == nullptr || *data_length < rl) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      return GetByKey(h, op, data_buffer, data_length, key_buffer, key);
    case PELMARIN_OP_GET_POSITION:
      if (data_buffer == nullptr || data_length == nullptr || *data_length < 4) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      if (!h->has_current || h->deleted) return PELMARIN_STATUS_INVALID_POSITIONING;
      StoreLittle(static_cast<uint64_t>(h->pos), static_cast<unsigned char*>(data_buffer), 4);
      *data_length = 4;
      return PELMARIN_STATUS_OK;
    case PELMARIN_OP_GET_DIRECT: {
      if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
      if (data_buffer == nullptr || data_length == nullptr || *data_length < rl ||
          *data_length < 4) {
        return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
      }
      uint64_t pos = LoadLittle(static_cast<const unsigned char*>(data_buffer), 4);
      if (pos == 0) return PELMARIN_STATUS_INVALID_RECORD_ADDRESS;
      sqlite3_stmt* stmt = h->key_stmts[key][kDirect];
      sqlite3_bind_int64(stmt, 1, static_cast<int64_t>(pos));
      return ReadRow(h, stmt, key, data_buffer, data_length, key_buffer,
                     PELMARIN_STATUS_INVALID_RECORD_ADDRESS);
    }
    case PELMARIN_OP_INSERT:
    case PELMARIN_OP_UPDATE:
    case PELMARIN_OP_DELETE:
      if (h->read_only) return PELMARIN_STATUS_ACCESS_DENIED;
      if (op != PELMARIN_OP_DELETE) {
        if (!key_ok) return PELMARIN_STATUS_INVALID_KEY_NUMBER;
        if (data_buffer == nullptr || data_length == nullptr || *data_length != rl) {
          return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
        }
      }
      if (op == PELMARIN_OP_INSERT) return Insert(h, data_buffer, data_length, key_buffer, key);
      if (!h->has_current || h->deleted) return PELMARIN_STATUS_INVALID_POSITIONING;
      if (op == PELMARIN_OP_UPDATE) return Update(h, data_buffer, key_buffer, key);
      return Delete(h);
    default:
      return PELMARIN_STATUS_INVALID_OPERATION;
  }
}

// ---- Opening --------------------------------------------------------------

// Maps an error while reading the definition of a file being opened.
int32_t OpenReadError(sqlite3* db) {
  int rc = sqlite3_extended_errcode(db) & 0xFF;
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT || rc == SQLITE_ERROR) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  if (rc == SQLITE_CANTOPEN) return PELMARIN_STATUS_ACCESS_DENIED;
  return MapError(sqlite3_extended_errcode(db));
}

int32_t ReadDefinition(sqlite3* db, FileDef* def) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA application_id", -1, &stmt, nullptr) != SQLITE_OK) {
    return OpenReadError(db);
  }
  int rc = sqlite3_step(stmt);
  int64_t app_id = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return OpenReadError(db);
  if (app_id != kApplicationId) return PELMARIN_STATUS_NOT_A_RECORD_FILE;

  memset(def, 0, sizeof *def);
  if (sqlite3_prepare_v2(db, "SELECT format_version, record_length, key_count FROM definition", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    return OpenReadError(db);
  }
  rc = sqlite3_step(stmt);
  bool ok = rc == SQLITE_ROW && sqlite3_column_int64(stmt, 0) == kFormatVersion;
  if (ok) {
    int64_t rl = sqlite3_column_int64(stmt, 1), kc = sqlite3_column_int64(stmt, 2);
    ok = rl >= 1 && rl <= PELMARIN_MAX_RECORD_LENGTH && kc >= 1 && kc <= PELMARIN_MAX_KEYS;
    def->record_length = static_cast<int>(rl);
    def->key_count = static_cast<int>(kc);
  }
  sqlite3_finalize(stmt);
  if (!ok) return PELMARIN_STATUS_NOT_A_RECORD_FILE;

  if (sqlite3_prepare_v2(db,
                         "SELECT key_no, segment_no, offset, length, type, flags FROM key_segment "
                         "ORDER BY key_no, segment_no",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    return OpenReadError(db);
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && ok) {
    int64_t k = sqlite3_column_int64(stmt, 0), s = sqlite3_column_int64(stmt, 1);
    if (k < 0 || k >= def->key_count || s != def->keys[k].segment_count ||
        s >= PELMARIN_MAX_SEGMENTS) {
      ok = false;
      break;
    }
    int64_t offset = sqlite3_column_int64(stmt, 2), length = sqlite3_column_int64(stmt, 3);
    int64_t type = sqlite3_column_int64(stmt, 4), flags = sqlite3_column_int64(stmt, 5);
    if (offset < 0 || offset > 0xFFFF || length < 0 || length > 0xFFFF || type < 0 || type > 255 ||
        flags < 0 || (flags & ~(kStoredDuplicatesFlag | 0xFF)) != 0) {
      ok = false;
      break;
    }
    KeyDef& key = def->keys[k];
    Segment& seg = key.segments[s];
    seg.offset = static_cast<int>(offset);
    seg.length = static_cast<int>(length);
    seg.type = static_cast<int>(type);
    seg.flags = static_cast<int>(flags) & PELMARIN_SEGMENT_CASE_INSENSITIVE;
    if (s == 0) {
      key.duplicates = (flags & kStoredDuplicatesFlag) != 0;
    } else if (key.duplicates != ((flags & kStoredDuplicatesFlag) != 0)) {
      ok = false;
    }
    key.segment_count += 1;
  }
  if (ok && rc != SQLITE_DONE) ok = false;
  sqlite3_finalize(stmt);
  if (!ok) return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  return CheckDefinition(def) == PELMARIN_STATUS_OK ? PELMARIN_STATUS_OK
                                                    : PELMARIN_STATUS_NOT_A_RECORD_FILE;
}

void ConfigureConnection(sqlite3* db) {
  sqlite3_busy_timeout(db, BusyTimeoutMs());
  char sql[160];
  snprintf(sql, sizeof sql,
           "PRAGMA synchronous = %s; PRAGMA cache_size = -%d; PRAGMA mmap_size = %lld",
           FullSyncEnabled() ? "FULL" : "NORMAL", kCacheSizeKiB, kMmapSize);
  sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// True when the last error says that the -shm file of a WAL database could
// not be created or opened.
bool NeedsSharedMemoryFile(sqlite3* db) {
  // SQLITE_READONLY_CANTINIT, SQLITE_READONLY_DIRECTORY, SQLITE_CANTOPEN...
  const int rc = sqlite3_extended_errcode(db) & 0xFF;
  return rc == SQLITE_READONLY || rc == SQLITE_CANTOPEN;
}

bool HasWalContent(const char* path) {
  const std::string wal = std::string(path) + "-wal";
  struct stat st;
  return stat(wal.c_str(), &st) == 0 && st.st_size > 0;
}

// Opens path read-only in immutable mode (no locks, no -shm). That needs a
// URI: every byte of the path outside a small safe set is percent-encoded,
// so the path can add no URI parameter of its own, and an absolute path gets
// an empty authority ("file://" + path), so that a path starting with "//"
// is not read as a host name.
sqlite3* OpenImmutable(const char* path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = path[0] == '/' ? "file://" : "file:";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != 0; ++p) {
    const unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  return db;
}

int32_t Open(int32_t* key_table, const char* path, void* block) {
  if (block == nullptr) return PELMARIN_STATUS_FILE_NOT_OPEN;
  if (path == nullptr || path[0] == '\0') return PELMARIN_STATUS_FILE_NOT_FOUND;
  struct stat st;
  if (stat(path, &st) != 0) return ErrnoStatus(errno);
  if (!S_ISREG(st.st_mode)) return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  if (access(path, R_OK) != 0) return ErrnoStatus(errno);
  // Root may write any file: the mode's write bits decide too.
  const bool read_only = (st.st_mode & 0222) == 0 || access(path, W_OK) != 0;

  sqlite3* db = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(SqliteFileName(path).c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    if (err == EMFILE || err == ENFILE) return PELMARIN_STATUS_HANDLE_TABLE_FULL;
    if ((rc & 0xFF) == SQLITE_CANTOPEN)
      return err != 0 ? ErrnoStatus(err) : PELMARIN_STATUS_IO_ERROR;
    return MapError(rc);
  }
  sqlite3_extended_result_codes(db, 1);
  ConfigureConnection(db);
  FileDef def;
  int32_t status = ReadDefinition(db, &def);
  if (status != PELMARIN_STATUS_OK && read_only && NeedsSharedMemoryFile(db) &&
      !HasWalContent(path)) {
    // A WAL file that this process may not write, in a directory where it
    // cannot create the -shm file, and no WAL content: nobody is writing it
    // (a writer would have created the -shm), so it is read as it stands.
    sqlite3_close_v2(db);
    db = OpenImmutable(path);
    if (db == nullptr) return PELMARIN_STATUS_ACCESS_DENIED;
    sqlite3_extended_result_codes(db, 1);
    ConfigureConnection(db);
    status = ReadDefinition(db, &def);
  }
  if (status != PELMARIN_STATUS_OK) {
    sqlite3_close_v2(db);
    return status;
  }

  int index = -1;
  {
    std::lock_guard<std::mutex> table(g_table_mu);
    for (int i = 0; i < kMaxHandles; ++i) {
      if (!g_reserved[i]) {
        g_reserved[i] = true;
        index = i;
        break;
      }
    }
    if (index >= 0 && g_slots[index].load() == nullptr) {
      g_slots[index].store(new Handle(), std::memory_order_release);
    }
  }
  if (index < 0) {
    sqlite3_close_v2(db);
    return PELMARIN_STATUS_HANDLE_TABLE_FULL;
  }
  Handle* h = g_slots[index].load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(h->mu);
  h->db = db;
  h->def = def;
  h->read_only = read_only;
  h->has_duplicate_keys = false;
  for (int i = 0; i < def.key_count; ++i) h->has_duplicate_keys |= def.keys[i].duplicates;
  memset(h->key_stmts, 0, sizeof h->key_stmts);
  memset(h->stmts, 0, sizeof h->stmts);
  if (!PrepareStatements(h)) {
    FinalizeAll(h);
    sqlite3_close_v2(db);
    h->db = nullptr;
    lock.unlock();
    std::lock_guard<std::mutex> table(g_table_mu);
    g_reserved[index] = false;
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  h->has_current = false;
  h->deleted = false;
  h->open = true;
  h->generation += 1;
  BlockHeader header;
  memcpy(header.magic, kBlockMagic, sizeof kBlockMagic);
  header.index = static_cast<uint32_t>(index);
  header.generation = h->generation;
  header.check = header.index ^ header.generation ^ kBlockCheck;
  memset(block, 0, PELMARIN_POSITION_BLOCK_SIZE);
  memcpy(block, &header, sizeof header);
  if (key_table != nullptr) {
    for (int i = 0; i < def.key_count; ++i) key_table[i] = KeyTableEntry(def.keys[i]);
  }
  return PELMARIN_STATUS_OK;
}

}  // namespace

int32_t ErrnoStatus(int err) { return platform::ErrorStatus(err); }

}  // namespace pelmarin_support

extern "C" {

int32_t RecordCall(int32_t operation, void* position_block, void* data_buffer,
                   uint16_t* data_length, void* key_buffer, int32_t key_number,
                   int32_t key_table_entry) {
  try {
    return pelmarin_support::Dispatch(operation, position_block, data_buffer, data_length,
                                      key_buffer, key_number);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode, void* position_block) {
  try {
    return pelmarin_support::Open(key_table, path, position_block);
  } catch (...) {
    return PELMARIN_STATUS_IO_ERROR;
  }
}

}  // extern "C"
