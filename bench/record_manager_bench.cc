// The record manager against the same work done by prepared SQLite
// statements directly on an equivalent table (a copy of the same file), on a
// 100,000-record file. The summary after the run gives each operation's ratio
// (record manager time / direct time), the allocations per read call and the
// memory use across a million calls.
//
// Run bounded, e.g.:
//   build/record_manager_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pelmarin_recordmgr.h"

// ---- Allocation counter: every malloc of the process ----------------------
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
// Relaxed order is enough because only the total matters. The atomic is constant-initialised, so
// allocations made before main are counted correctly too.
static std::atomic<long> g_allocations{0};
// Defining malloc in the executable replaces it for the shared libraries as well, so allocations
// inside SQLite are counted. Forwarding to the __libc_ names, which glibc exports, avoids calling
// itself.
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Counts as one allocation whether the block is new, moved or resized in place.
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Frees are not subtracted, so a difference between two readings is the number of allocations
// made, not the blocks still held.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

constexpr int kRecords = 100000;
// Group numbers run from 0 to 99 in the initial file, with 1,000 records in each.
constexpr int kGroupSize = 1000;  // records per value of the duplicates key
constexpr uint16_t kLength = 100;

// Record: code char[8] (key 0, unique, case-insensitive), group int32 at 8
// (key 1, duplicates), payload.
std::string Code(int i) {
  // Seven digits make the code exactly 8 characters, e.g. 42 gives "c0000042". Above 9,999,999 it
  // grows longer, and callers that copy 8 bytes would then produce repeated codes.
  char buf[16];
  snprintf(buf, sizeof buf, "c%07d", i);
  return buf;
}

// r must have room for kLength bytes. For i = 12345 the code is "c0012345" and the group is 12,
// stored in native byte order; the remaining bytes stay 'p'.
void MakeRecord(int i, unsigned char* r) {
  memset(r, 'p', kLength);
  memcpy(r, Code(i).data(), 8);
  int32_t group = i / kGroupSize;
  memcpy(r + 8, &group, 4);
}

struct Fixture {
  std::string dir;
  std::string path;         // the record file
  std::string direct_path;  // a copy of its data set's database, used directly
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE];
  int32_t keys[PELMARIN_MAX_KEYS];
  // Starts just past the codes of the initial fill. The insert and delete benchmarks share it, so
  // neither reuses a code on the unique key.
  int next_new = kRecords;  // codes for inserts
};

Fixture* g_fixture = nullptr;

void CopyFile(const std::string& from, const std::string& to) {
  std::string cmd = "cp '" + from + "' '" + to + "'";
  if (system(cmd.c_str()) != 0) abort();
}

// Builds everything on the first call and returns the same fixture afterwards. The order is
// create, fill, close, copy, reopen, so both sides start from identical data. A failed setup step
// that is checked aborts, so no benchmark runs on a half-built file.
Fixture& Get() {
  if (g_fixture != nullptr) return *g_fixture;
  g_fixture = new Fixture();
  Fixture& f = *g_fixture;
  const char* base = getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pelmarin-bench-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) abort();
  f.dir = buf.data();
  f.path = f.dir + "/BENCH.DBF";
  // The copy keeps the database's file name and therefore needs a directory of its own, which is
  // made below before the copy.
  f.direct_path = f.dir + "/direct/" PELMARIN_SQLITE_DATABASE;
  pelmarin_file_definition def;
  // Fields not set below stay zero, among them the flags of key 0, which leaves it without the
  // duplicates flag.
  memset(&def, 0, sizeof def);
  def.magic = PELMARIN_FILE_DEFINITION_MAGIC;
  def.version = PELMARIN_FILE_DEFINITION_VERSION;
  def.record_length = kLength;
  def.key_count = 2;
  def.keys[0].segment_count = 1;
  // Offset 0 and length 8 here, and offset 8 and length 4 for key 1, must agree with the layout
  // MakeRecord writes.
  def.keys[0].segments[0] = {0, 8, PELMARIN_SEGMENT_STRING, PELMARIN_SEGMENT_CASE_INSENSITIVE, 0};
  def.keys[1].segment_count = 1;
  def.keys[1].flags = PELMARIN_KEY_DUPLICATES;
  def.keys[1].segments[0] = {8, 4, PELMARIN_SEGMENT_SIGNED, 0, 0};
  uint16_t len = sizeof def;
  std::vector<char> key(f.path.begin(), f.path.end());
  key.push_back('\0');
  if (RecordCall(PELMARIN_OP_CREATE, f.block, &def, &len, key.data(), 0, 0) != 0) abort();
  if (OpenRecordFile(f.keys, f.path.c_str(), 0, f.block) != 0) abort();
  unsigned char r[kLength], kb[100];
  // Inserted in a scattered order so that neither key is filled in order.
  for (int n = 0; n < kRecords; ++n) {
    // 7919 shares no factor with 100,000, so each index comes up exactly once: n = 1 gives 7919
    // and n = 13 gives 2947.
    int i = static_cast<int>((static_cast<long long>(n) * 7919) % kRecords);
    MakeRecord(i, r);
    len = kLength;
    if (RecordCall(PELMARIN_OP_INSERT, f.block, r, &len, kb, 0, 0) != 0) abort();
  }
  len = 0;
  // Closed before the copy is taken, so that cp does not read a database this block still has
  // open.
  RecordCall(PELMARIN_OP_CLOSE, f.block, nullptr, &len, nullptr, 0, 0);
  // The file is table r1 of the data set's database.
  std::string mk = "mkdir '" + f.dir + "/direct'";
  if (system(mk.c_str()) != 0) abort();
  CopyFile(f.dir + "/" PELMARIN_SQLITE_DATABASE, f.direct_path);
  if (OpenRecordFile(f.keys, f.path.c_str(), 0, f.block) != 0) abort();
  // Warm-up: every page of the table and both indexes once.
  for (int key = 0; key < 2; ++key) {
    len = kLength;
    // Any nonzero status ends the walk, the end of the file included.
    for (int32_t st = RecordCall(PELMARIN_OP_GET_FIRST, f.block, r, &len, kb, key, 0); st == 0;
         st = RecordCall(PELMARIN_OP_GET_NEXT, f.block, r, &len, kb, key, 0)) {
    }
  }
  return f;
}

// A fixed seed gives the same sequence on every run with the same iteration counts. The state is
// shared, so the two sides of a pair draw different indexes from one stream.
uint32_t g_rand = 12345;
int RandomIndex() {
  g_rand = g_rand * 1103515245u + 12345u;
  // The low bits of a generator modulo 2^32 repeat after short periods, so the lowest 8 are
  // dropped before the remainder is taken.
  return static_cast<int>((g_rand >> 8) % kRecords);
}

// ---- The direct side --------------------------------------------------------

struct Direct {
  sqlite3* db = nullptr;
  // The digit in a statement's name is the key it follows: 0 for the unique code, 1 for the group
  // with duplicates.
  sqlite3_stmt* eq0;
  sqlite3_stmt* ge0;
  sqlite3_stmt* first0;
  sqlite3_stmt* last0;
  sqlite3_stmt* next0;
  sqlite3_stmt* prev0;
  sqlite3_stmt* first1;
  sqlite3_stmt* last1;
  // A step along key 1 takes up to two statements: the "same" one stays within the group, and the
  // "after" or "before" one moves to the neighbouring group.
  sqlite3_stmt* next_same1;
  sqlite3_stmt* next_after1;
  sqlite3_stmt* prev_same1;
  sqlite3_stmt* prev_before1;
  sqlite3_stmt* begin;
  sqlite3_stmt* commit;
  sqlite3_stmt* seq;
  sqlite3_stmt* insert;
  sqlite3_stmt* update;
  sqlite3_stmt* del;
  // Currency, as a direct user would keep it.
  int64_t pos = 0, ver = 0, s = 0;
  // The encoded key of the last row read: 8 bytes after a read by key 0, but only the first 4 are
  // meaningful after a read by key 1.
  unsigned char k[8];
  unsigned char data[kLength];
  // Holds the bound key value while a statement runs. It is separate from k because Read
  // overwrites k before it resets the statement.
  unsigned char enc[8];

  // The persistent flag tells SQLite that the statement will be kept and reused many times.
  void Prepare(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      abort();
    }
  }
  // NOMUTEX leaves out SQLite's locking on the connection, so only one thread at a time may use
  // this object.
  explicit Direct(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      abort();
    }
    // The same connection settings as the record manager's.
    sqlite3_busy_timeout(db, 5000);
    // These settings belong to the connection and do not come along with the copied file. A
    // negative cache size is in KiB, so this is 8 MiB, and the mapping limit is 256 MiB.
    sqlite3_exec(db,
                 "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8192; "
                 "PRAGMA mmap_size = 268435456",
                 nullptr, nullptr, nullptr);
// Fixes the column order that Read relies on by number: pos, ver and data, followed by the key and
// its sequence value.
#define COLS "SELECT pos, ver, data, "
    Prepare(COLS "k0, s0 FROM r1 WHERE k0 = ?1 LIMIT 1", &eq0);
    Prepare(COLS "k0, s0 FROM r1 WHERE k0 >= ?1 ORDER BY k0 LIMIT 1", &ge0);
    Prepare(COLS "k0, s0 FROM r1 ORDER BY k0 LIMIT 1", &first0);
    Prepare(COLS "k0, s0 FROM r1 ORDER BY k0 DESC LIMIT 1", &last0);
    // Key 0 is unique, so the key value alone marks the position and a strict comparison finds the
    // neighbour.
    Prepare(COLS "k0, s0 FROM r1 WHERE k0 > ?1 ORDER BY k0 LIMIT 1", &next0);
    Prepare(COLS "k0, s0 FROM r1 WHERE k0 < ?1 ORDER BY k0 DESC LIMIT 1", &prev0);
    Prepare(COLS "k1, s1 FROM r1 ORDER BY k1, s1 LIMIT 1", &first1);
    Prepare(COLS "k1, s1 FROM r1 ORDER BY k1 DESC, s1 DESC LIMIT 1", &last1);
    // Rows of one group are ordered by s1, so the position is the pair of k1 and s1. After the
    // last row of group 12 this finds nothing, and next_after1 then returns the first row of group
    // 13.
    Prepare(COLS "k1, s1 FROM r1 WHERE k1 = ?1 AND s1 > ?2 ORDER BY s1 LIMIT 1", &next_same1);
    Prepare(COLS "k1, s1 FROM r1 WHERE k1 > ?1 ORDER BY k1, s1 LIMIT 1", &next_after1);
    Prepare(COLS "k1, s1 FROM r1 WHERE k1 = ?1 AND s1 < ?2 ORDER BY s1 DESC LIMIT 1", &prev_same1);
    Prepare(COLS "k1, s1 FROM r1 WHERE k1 < ?1 ORDER BY k1 DESC, s1 DESC LIMIT 1", &prev_before1);
#undef COLS
    Prepare("BEGIN IMMEDIATE", &begin);
    Prepare("COMMIT", &commit);
    // Increments the counter and returns the new value in one statement.
    Prepare("UPDATE counter SET last = last + 1 WHERE file_no = 1 AND key_no = -1 RETURNING last",
            &seq);
    // s0 is constant because key 0 has no duplicates to put in order, while s1 takes the new
    // sequence number.
    Prepare("INSERT INTO r1 (ver, data, k0, s0, k1, s1) VALUES (1, ?1, ?2, 0, ?3, ?4)", &insert);
    // Expressions in SET see the old row, so the CASE compares the old group with the new one: an
    // unchanged group keeps its place among the duplicates, a changed one gets the new sequence
    // number. Matching ver makes the update hit no row if the record changed since it was read.
    Prepare(
        "UPDATE r1 SET ver = ver + 1, data = ?1, k0 = ?4, k1 = ?5, "
        "s1 = CASE WHEN k1 = ?5 THEN s1 ELSE ?6 END WHERE pos = ?2 AND ver = ?3",
        &update);
    Prepare("DELETE FROM r1 WHERE pos = ?1 AND ver = ?2", &del);
  }

  // Each read query has LIMIT 1, so one step is enough. When no row is found, pos, k and s keep
  // their values, which Step1 needs for its second attempt. klen must not exceed the stored key's
  // length.
  bool Read(sqlite3_stmt* st, int klen) {
    bool found = sqlite3_step(st) == SQLITE_ROW;
    if (found) {
      pos = sqlite3_column_int64(st, 0);
      ver = sqlite3_column_int64(st, 1);
      memcpy(data, sqlite3_column_blob(st, 2), kLength);
      memcpy(k, sqlite3_column_blob(st, 3), static_cast<size_t>(klen));
      s = sqlite3_column_int64(st, 4);
    }
    // The reset comes after the copies because it invalidates the blob pointers. Bindings survive
    // it.
    sqlite3_reset(st);
    return found;
  }
  // Folds ASCII letters to upper case so that a plain byte comparison ignores case: "c0000042"
  // becomes "C0000042". The result stays in enc until the next encode or step overwrites it.
  void EncodeCode(const unsigned char* code) {
    for (int i = 0; i < 8; ++i) {
      unsigned char c = code[i];
      enc[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
    }
  }
  bool Equal(const unsigned char* code) {
    EncodeCode(code);
    // SQLITE_STATIC makes SQLite use the buffer without copying it, so enc must stay unchanged
    // until the statement has run.
    sqlite3_bind_blob(eq0, 1, enc, 8, SQLITE_STATIC);
    return Read(eq0, 8);
  }
  bool GreaterOrEqual(const unsigned char* code) {
    EncodeCode(code);
    sqlite3_bind_blob(ge0, 1, enc, 8, SQLITE_STATIC);
    return Read(ge0, 8);
  }
  // Continues from k, so the last successful read must have been by key 0. At either end it
  // returns false and the position stays where it was.
  bool Step0(bool next) {
    memcpy(enc, k, 8);
    sqlite3_stmt* st = next ? next0 : prev0;
    sqlite3_bind_blob(st, 1, enc, 8, SQLITE_STATIC);
    return Read(st, 8);
  }
  bool Step1(bool next) {
    memcpy(enc, k, 4);
    sqlite3_stmt* same = next ? next_same1 : prev_same1;
    sqlite3_bind_blob(same, 1, enc, 4, SQLITE_STATIC);
    // s is the sequence value of the current row; without it the query could not tell which of the
    // 1,000 equal keys comes next.
    sqlite3_bind_int64(same, 2, s);
    if (Read(same, 4)) return true;
    sqlite3_stmt* other = next ? next_after1 : prev_before1;
    sqlite3_bind_blob(other, 1, enc, 4, SQLITE_STATIC);
    return Read(other, 4);
  }
  // Resetting at once matters for the writes: COMMIT fails while another write statement is still
  // pending.
  void Exec(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) abort();
    sqlite3_reset(st);
  }
  // Reverses the little-endian number and flips its sign bit, so that byte order equals signed
  // order: 12 becomes 80 00 00 0C and -1 becomes 7F FF FF FF, which sorts before it.
  void EncodeGroup(const unsigned char* r, unsigned char* out) {
    for (int i = 0; i < 4; ++i) out[i] = r[8 + 3 - i];
    out[0] ^= 0x80;
  }
  // Takes a sequence number and adds the row in one transaction. BEGIN IMMEDIATE gets the write
  // lock at the start instead of at the first change.
  void Insert(const unsigned char* r) {
    Exec(begin);
    if (sqlite3_step(seq) != SQLITE_ROW) abort();
    int64_t sequence = sqlite3_column_int64(seq, 0);
    sqlite3_reset(seq);
    unsigned char k0[8], k1[4];
    EncodeCode(r);
    memcpy(k0, enc, 8);
    EncodeGroup(r, k1);
    sqlite3_bind_blob(insert, 1, r, kLength, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, k0, 8, SQLITE_STATIC);
    sqlite3_bind_blob(insert, 3, k1, 4, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, sequence);
    Exec(insert);
    // Makes the new row current for Update and Delete. k and s are not touched, so a step would
    // still continue from the last row read.
    pos = sqlite3_last_insert_rowid(db);
    ver = 1;
    Exec(commit);
  }
  // Needs pos and ver from a preceding Read or Insert. A sequence number is drawn on each call,
  // even when the group is unchanged and the statement ignores it. r may be the object's own data
  // buffer, as nothing here writes to it.
  void Update(const unsigned char* r) {
    Exec(begin);
    if (sqlite3_step(seq) != SQLITE_ROW) abort();
    int64_t sequence = sqlite3_column_int64(seq, 0);
    sqlite3_reset(seq);
    unsigned char k0[8], k1[4];
    EncodeCode(r);
    memcpy(k0, enc, 8);
    EncodeGroup(r, k1);
    sqlite3_bind_blob(update, 1, r, kLength, SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, pos);
    sqlite3_bind_int64(update, 3, ver);
    sqlite3_bind_blob(update, 4, k0, 8, SQLITE_STATIC);
    sqlite3_bind_blob(update, 5, k1, 4, SQLITE_STATIC);
    sqlite3_bind_int64(update, 6, sequence);
    Exec(update);
    // Zero changed rows would mean that pos and ver no longer describe a stored row.
    if (sqlite3_changes(db) != 1) abort();
    // Follows the increment made in the SQL, so a second update of the same row still matches.
    ver += 1;
    Exec(commit);
  }
  void Delete() {
    Exec(begin);
    sqlite3_bind_int64(del, 1, pos);
    sqlite3_bind_int64(del, 2, ver);
    Exec(del);
    if (sqlite3_changes(db) != 1) abort();
    Exec(commit);
  }
};

Direct* g_direct = nullptr;
Direct& GetDirect() {
  // The database copy is made in Get, so it must run before the connection is opened.
  Get();
  if (g_direct == nullptr) {
    g_direct = new Direct(g_fixture->direct_path);
    Direct& d = *g_direct;
    // Walks both keys from end to end, as Get does for the record manager, so that both sides
    // start warm.
    if (d.Read(d.first0, 8))
      while (d.Step0(true)) {
      }
    if (d.Read(d.first1, 4))
      while (d.Step1(true)) {
      }
  }
  return *g_direct;
}

// Needs Get to have run, because it uses g_fixture directly. The length is set afresh for each
// call, and data must hold kLength bytes. The last argument is the entry OpenRecordFile filled in
// for this key.
int32_t Call(int32_t op, unsigned char* data, unsigned char* key, int key_number) {
  uint16_t len = kLength;
  return RecordCall(op, g_fixture->block, data, &len, key, key_number, g_fixture->keys[key_number]);
}

// ---- Reads -----------------------------------------------------------------

void BM_GetEqual_RecordCall(benchmark::State& state) {
  // Called before the loop, so building the fixture is not timed.
  Get();
  unsigned char r[kLength], kb[100];
  for (auto _ : state) {
    // Making the key is timed, but the direct benchmark does the same work, so it adds about the
    // same amount to both sides.
    memcpy(kb, Code(RandomIndex()).data(), 8);
    if (Call(PELMARIN_OP_GET_EQUAL, r, kb, 0) != 0) abort();
    benchmark::DoNotOptimize(r);
  }
}
void BM_GetEqual_Direct(benchmark::State& state) {
  Direct& d = GetDirect();
  unsigned char kb[8];
  for (auto _ : state) {
    memcpy(kb, Code(RandomIndex()).data(), 8);
    if (!d.Equal(kb)) abort();
    benchmark::DoNotOptimize(d.data);
  }
}

void BM_GetGreaterOrEqual_RecordCall(benchmark::State& state) {
  Get();
  unsigned char r[kLength], kb[100];
  for (auto _ : state) {
    memcpy(kb, Code(RandomIndex()).data(), 8);
    // A space sorts before the digits, so "c001234 " finds "c0012340". A match exists even for the
    // highest index, where "c009999 " finds "c0099990".
    kb[7] = ' ';  // between two codes
    if (Call(PELMARIN_OP_GET_GREATER_OR_EQUAL, r, kb, 0) != 0) abort();
    benchmark::DoNotOptimize(r);
  }
}
void BM_GetGreaterOrEqual_Direct(benchmark::State& state) {
  Direct& d = GetDirect();
  unsigned char kb[8];
  for (auto _ : state) {
    memcpy(kb, Code(RandomIndex()).data(), 8);
    kb[7] = ' ';
    if (!d.GreaterOrEqual(kb)) abort();
    benchmark::DoNotOptimize(d.data);
  }
}

// Walks along a key (0 unique, 1 duplicates), starting over at the end.
void WalkRecordCall(benchmark::State& state, int key, bool forward) {
  Get();
  unsigned char r[kLength], kb[100];
  const int32_t step = forward ? PELMARIN_OP_GET_NEXT : PELMARIN_OP_GET_PREVIOUS;
  const int32_t restart = forward ? PELMARIN_OP_GET_FIRST : PELMARIN_OP_GET_LAST;
  if (Call(restart, r, kb, key) != 0) abort();
  for (auto _ : state) {
    // The restart runs only when the step fails, about once in 100,000 steps, so its cost hardly
    // shows in the average.
    if (Call(step, r, kb, key) != 0 && Call(restart, r, kb, key) != 0) abort();
    benchmark::DoNotOptimize(r);
  }
}
void WalkDirect(benchmark::State& state, int key, bool forward) {
  Direct& d = GetDirect();
  // Serves both to set the first position and to start over at the end, so it must match the key
  // and direction used in the loop.
  sqlite3_stmt* restart =
      key == 0 ? (forward ? d.first0 : d.last0) : (forward ? d.first1 : d.last1);
  const int klen = key == 0 ? 8 : 4;
  if (!d.Read(restart, klen)) abort();
  for (auto _ : state) {
    bool ok = key == 0 ? d.Step0(forward) : d.Step1(forward);
    if (!ok && !d.Read(restart, klen)) abort();
    benchmark::DoNotOptimize(d.data);
  }
}
void BM_GetNext_RecordCall(benchmark::State& s) { WalkRecordCall(s, 0, true); }
void BM_GetNext_Direct(benchmark::State& s) { WalkDirect(s, 0, true); }
void BM_GetPrevious_RecordCall(benchmark::State& s) { WalkRecordCall(s, 0, false); }
void BM_GetPrevious_Direct(benchmark::State& s) { WalkDirect(s, 0, false); }
void BM_GetNextDuplicates_RecordCall(benchmark::State& s) { WalkRecordCall(s, 1, true); }
void BM_GetNextDuplicates_Direct(benchmark::State& s) { WalkDirect(s, 1, true); }
void BM_GetPreviousDuplicates_RecordCall(benchmark::State& s) { WalkRecordCall(s, 1, false); }
void BM_GetPreviousDuplicates_Direct(benchmark::State& s) { WalkDirect(s, 1, false); }

// ---- Writes ----------------------------------------------------------------

void BM_Insert_RecordCall(benchmark::State& state) {
  Fixture& f = Get();
  unsigned char r[kLength], kb[100];
  for (auto _ : state) {
    // The library may call this function several times with growing iteration counts, so the
    // counter has to outlive one call.
    MakeRecord(f.next_new++, r);
    if (Call(PELMARIN_OP_INSERT, r, kb, 0) != 0) abort();
  }
}
// Separate from next_new because the two sides write to different databases.
int g_direct_next_new = kRecords;
void BM_Insert_Direct(benchmark::State& state) {
  Direct& d = GetDirect();
  unsigned char r[kLength];
  for (auto _ : state) {
    MakeRecord(g_direct_next_new++, r);
    d.Insert(r);
  }
}

void BM_Update_RecordCall(benchmark::State& state) {
  Get();
  unsigned char r[kLength], kb[100];
  int n = 0;
  for (auto _ : state) {
    memcpy(kb, Code(RandomIndex()).data(), 8);
    if (Call(PELMARIN_OP_GET_EQUAL, r, kb, 0) != 0) abort();
    // Byte 50 lies in the payload, beyond the code and the group, so neither key changes. The
    // lookup before it is part of the timed work on both sides.
    r[50] = static_cast<unsigned char>('a' + (n++ % 26));
    if (Call(PELMARIN_OP_UPDATE, r, kb, 0) != 0) abort();
  }
}
void BM_Update_Direct(benchmark::State& state) {
  Direct& d = GetDirect();
  unsigned char kb[8];
  int n = 0;
  for (auto _ : state) {
    memcpy(kb, Code(RandomIndex()).data(), 8);
    if (!d.Equal(kb)) abort();
    d.data[50] = static_cast<unsigned char>('a' + (n++ % 26));
    d.Update(d.data);
  }
}

// Deletes the records the insert benchmarks added (and more, if needed:
// then the insert is outside the timing).
void BM_Delete_RecordCall(benchmark::State& state) {
  Fixture& f = Get();
  unsigned char r[kLength], kb[100];
  for (auto _ : state) {
    state.PauseTiming();
    MakeRecord(f.next_new++, r);
    if (Call(PELMARIN_OP_INSERT, r, kb, 0) != 0) abort();
    state.ResumeTiming();
    if (Call(PELMARIN_OP_DELETE, r, kb, 0) != 0) abort();
  }
}
void BM_Delete_Direct(benchmark::State& state) {
  Direct& d = GetDirect();
  unsigned char r[kLength];
  for (auto _ : state) {
    state.PauseTiming();
    // Insert leaves pos and ver on the new row and Delete removes that same row, so the table is
    // no larger after an iteration than before it.
    MakeRecord(g_direct_next_new++, r);
    d.Insert(r);
    state.ResumeTiming();
    d.Delete();
  }
}

// The name must match the functions above and also the rows in main, which build the same
// benchmark names to look up the times.
#define PAIR(name)                   \
  BENCHMARK(BM_##name##_RecordCall); \
  BENCHMARK(BM_##name##_Direct)
PAIR(GetEqual);
PAIR(GetNext);
PAIR(GetPrevious);
PAIR(GetGreaterOrEqual);
PAIR(GetNextDuplicates);
PAIR(GetPreviousDuplicates);
// Benchmarks run in the order they are registered, so the reads come before the inserts enlarge
// the files.
PAIR(Insert);
PAIR(Update);
PAIR(Delete);

long ResidentKiB() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  // The second field is the resident size in pages; with 4,096-byte pages, each one counts as 4
  // KiB. Any failure gives 0.
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Allocations per call and memory growth of the read path.
void ReadPathChecks() {
  Get();
  unsigned char r[kLength], kb[100];
  // Makes six calls, the number the averages below multiply by. Statuses are ignored, since a step
  // from the last record may find nothing.
  auto one_round = [&](int i) {
    memcpy(kb, Code(i % kRecords).data(), 8);
    Call(PELMARIN_OP_GET_EQUAL, r, kb, 0);
    Call(PELMARIN_OP_GET_NEXT, r, kb, 0);
    Call(PELMARIN_OP_GET_PREVIOUS, r, kb, 0);
    kb[7] = ' ';
    Call(PELMARIN_OP_GET_GREATER_OR_EQUAL, r, kb, 0);
    memcpy(kb, r + 8, 4);
    Call(PELMARIN_OP_GET_EQUAL, r, kb, 1);
    Call(PELMARIN_OP_GET_NEXT, r, kb, 1);
  };
  for (int i = 0; i < kRecords; ++i) one_round(i);  // warm-up: every page once
  const long before = g_allocations.load();
  constexpr int kRounds = 100000;
  // 7 shares no factor with 100,000, so these rounds visit each initial code once, in a different
  // order from the warm-up.
  for (int i = 0; i < kRounds; ++i) one_round(i * 7);
  // Read before printf, so that nothing printf allocates is included.
  const long allocations = g_allocations.load() - before;
  printf("\nRead path: %ld allocations in %d calls (%.4f per call)\n", allocations, kRounds * 6,
         static_cast<double>(allocations) / (kRounds * 6));
  // The same reads by the direct statements: what SQLite itself allocates
  // (this system's SQLite is built without lookaside memory, so each
  // statement run allocates its cursors).
  Direct& d = GetDirect();
  auto direct_round = [&](int i) {
    memcpy(kb, Code(i % kRecords).data(), 8);
    d.Equal(kb);
    d.Step0(true);
    d.Step0(false);
    kb[7] = ' ';
    d.GreaterOrEqual(kb);
    memcpy(kb, d.data + 8, 4);
    d.Step1(true);  // stands in for GetEqual on key 1
    d.Step1(true);
  };
  for (int i = 0; i < 1000; ++i) direct_round(i);
  const long direct_before = g_allocations.load();
  for (int i = 0; i < kRounds; ++i) direct_round(i * 7);
  const long direct_allocations = g_allocations.load() - direct_before;
  printf(
      "Direct statements: %ld allocations in %d calls (%.4f per call); the record manager's "
      "own share: %.4f per call\n",
      direct_allocations, kRounds * 6, static_cast<double>(direct_allocations) / (kRounds * 6),
      static_cast<double>(allocations - direct_allocations) / (kRounds * 6));
  const long rss_before = ResidentKiB();
  // SQLite's figure covers all its connections in the process, but the direct one is idle during
  // the loop below.
  const sqlite3_int64 sqlite_before = sqlite3_memory_used();
  // 166,667 rounds of six calls make 1,000,002 calls.
  for (int i = 0; i < 1000000 / 6 + 1; ++i) one_round(i * 13);
  printf(
      "Memory across a million read calls: resident %ld -> %ld KiB, SQLite heap %lld -> %lld "
      "bytes\n",
      rss_before, ResidentKiB(), static_cast<long long>(sqlite_before),
      static_cast<long long>(sqlite3_memory_used()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows, so anything left over is a mistake. Leaving here is
  // still before the fixture exists, so there is nothing to clean up.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pelmarin_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  printf("\n%-24s %12s %12s %8s %8s\n", "operation", "RecordCall", "direct", "ratio", "target");
  struct Row {
    const char* name;
    double target;  // 0: none
  } rows[] = {{"GetEqual", 1.3},
              {"GetNext", 1.3},
              {"GetPrevious", 1.3},
              {"GetGreaterOrEqual", 1.3},
              {"GetNextDuplicates", 1.3},
              {"GetPreviousDuplicates", 1.3},
              {"Insert", 0},
              {"Update", 0},
              {"Delete", 0}};
  for (const Row& row : rows) {
    double ours = collector.Time(std::string("BM_") + row.name + "_RecordCall");
    double direct = collector.Time(std::string("BM_") + row.name + "_Direct");
    // A time of 0 is taken to mean that there is no result, for instance when a filter left the
    // benchmark out.
    if (ours == 0 || direct == 0) continue;
    double ratio = ours / direct;
    // With a target of 1.3, times of 1,200 and 1,000 ns print 1.20 and "ok", while 1,400 and 1,000
    // print 1.40 and "MISSED". The exit status does not depend on this.
    printf("%-24s %10.0fns %10.0fns %8.2f %8s%s\n", row.name, ours, direct, ratio,
           row.target > 0 ? (ratio <= row.target ? "ok" : "MISSED") : "-", "");
  }
  // These compare the record manager with itself, to show what stepping through long runs of equal
  // keys costs against a unique key.
  double unique_next = collector.Time("BM_GetNext_RecordCall");
  double dup_next = collector.Time("BM_GetNextDuplicates_RecordCall");
  double unique_prev = collector.Time("BM_GetPrevious_RecordCall");
  double dup_prev = collector.Time("BM_GetPreviousDuplicates_RecordCall");
  if (unique_next > 0 && dup_next > 0) {
    printf("GetNext per step, 1,000 duplicates / unique key: %.2f (target 1.5)\n",
           dup_next / unique_next);
  }
  if (unique_prev > 0 && dup_prev > 0) {
    printf("GetPrevious per step, 1,000 duplicates / unique key: %.2f (target 1.5)\n",
           dup_prev / unique_prev);
  }
  // Runs whichever benchmarks were selected, and builds the fixture if none of them did.
  ReadPathChecks();
  benchmark::Shutdown();
  if (g_fixture != nullptr) {
    // The files are still open here. Linux allows that and frees their space when the process
    // ends.
    std::string cmd = "rm -rf '" + g_fixture->dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
