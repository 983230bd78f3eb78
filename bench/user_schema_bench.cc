// The exported calls end to end beside two plain SQLite sides, in one run:
//
//   user     the schema a user of SQLite would pick for the same data: one
//            row per doctor (its id and tagged fields in columns), one row
//            per location, areas, links in a WITHOUT ROWID table keyed by
//            (area, code). Each call is done exactly as far as its result
//            needs, usually one prepared statement, and gives the very bytes
//            and result code the library gives (compared once per run, before
//            the timed runs).
//   records  the record-shaped side of calls_bench: one table per record file
//            (record bytes as a blob, a column per key, an index per key),
//            several statements inside BEGIN ... COMMIT where the library
//            reads more than one record. It does less than the user side
//            (no case-insensitive codes, no fields taken apart) and has no
//            write calls but the links.
//
// All three use the record manager's connection settings: WAL, the same page
// cache, memory map and busy timeout, and the same synchronous level. The
// write calls run at both durabilities (PELMARIN_SYNC=full, the default, and
// normal) unless --sync says otherwise.
//
// Data: 10,000 doctors and 10,000 locations written in code order (as an
// import of an export writes them), ten records to each alternate value;
// 200 areas of 50 links each. The library's data set is written through its
// own calls, one transaction each, as a host would.
//
// Besides the benchmark (Google Benchmark flags apply; by default five
// repetitions, randomly interleaved, and medians in the summary):
//   --sync=full|normal|both   durability of the write calls (default both)
//   --data=DIR                keep the data in DIR (filled when empty) instead
//                             of a temporary directory removed at exit
//   --fill-only               fill (and compare) the data, then exit
//   --profile=CALL --side=library|user|records [--iterations=N] [--marker]
//                             run CALL N times (default 1000) on one side,
//                             inside pelmarin_bench_profiled_calls() (for
//                             callgrind --toggle-collect); --marker brackets
//                             the loop with write(-1, "pelmarin-bench-begin")
//                             and ...-end (for counting system calls in an
//                             strace log). bench/call_costs runs these.
//   --list-calls              print the names of the calls
#include <benchmark/benchmark.h>
#include <ctype.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

// Drives three interchangeable stores with identical numbered inputs and reports how their times
// compare. MakeWorld builds or reopens the data and the precomputed records; Step then turns a
// call and an iteration number into one store call, and the comparison, the benchmarks and the
// profiled loop all go through it. The stores live in one global World, which must exist before
// Step runs and is dropped after the last use, so that files are closed before a temporary
// directory is removed. Write calls change that shared data, so inserts are cleaned up after each
// run and a kept directory is marked as written.
constexpr int kDoctors = 10000;
constexpr int kLocations = 10000;
constexpr int kAreas = 200;
constexpr int kLinksPerArea = 50;
constexpr int kPage = 100;
// Smaller than the link sets made in MakeWorld, which hold kLinksPerArea entries: a timed set call
// passes the first 20 of 50.
constexpr int kSetLinkCount = 20;
// An area number of its own for the link writes.
constexpr int32_t kSetArea = 100000;

// Differs from zero, so Expect stops the run if a call is ever timed on a side that does not
// implement it.
constexpr int32_t kNotMeasured = -1;

// Stops the run on a step that must not fail, naming it.
#define MUST(expr)                                                       \
  do {                                                                   \
    if (!(expr)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #expr); \
      abort();                                                           \
    }                                                                    \
  } while (0)

// ---- Records ------------------------------------------------------------------

void SetField(void* field, size_t width, const char* text) {
  // Fields carry no terminator. Shorter text is padded with spaces and longer text is cut at
  // width: T5 in a field of 10 becomes T5 and eight spaces. Filling first and copying over it
  // covers both cases.
  const size_t n = strlen(text);
  memset(field, ' ', width);
  memcpy(field, text, n < width ? n : width);
}

// Gives codes such as "D000017 " for 17. The remainder keeps the number to seven digits at most,
// so that prefix and digits fit the eight bytes: 1000000 with prefix N gives N1000000 with no
// padding left.
void CodeOf(char* code, char prefix, uint32_t i) {
  char buf[16];
  snprintf(buf, sizeof buf, "%c%06u", prefix, i % 10000000u);
  SetField(code, 8, buf);
}

// Ten records share each alternate value.
std::string AltOf(int i) {
  // 7919 shares no factor with 1000, so a run of 1000 consecutive numbers reaches each of the 1000
  // names once, and 10,000 records give ten per name. Records 0, 1 and 2 get Name 0, Name 919 and
  // Name 838, so alternate order differs from code order. The product is widened because large
  // insert numbers overflow an int: 1000000 * 7919 is over seven thousand million.
  return "Name " + std::to_string((static_cast<long long>(i) * 7919) % (kDoctors / 10));
}

void ToggleCase(char* field, size_t width) {
  // Changes ASCII letters alone; digits, spaces and other bytes stay. The result still matches the
  // old text where letter case is ignored, yet its bytes differ, so an update has something to
  // store.
  for (size_t i = 0; i < width; ++i) {
    char& c = field[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

DoctorRecord DoctorAt(int i) {
  DoctorRecord d;
  // The fields not set below, among them tag2_text, tag4_text and tag8_text, stay all zero.
  // Trimmed gives 0 for them, so the user side stores them as NULL and reads them back as zeros.
  memset(&d, 0, sizeof d);
  CodeOf(d.code, 'D', static_cast<uint32_t>(i));
  d.flags = static_cast<uint16_t>(i & 7);
  SetField(d.id, 20, ("ID" + std::to_string(100000 + i)).c_str());
  SetField(d.text_a, 30, AltOf(i).c_str());
  SetField(d.text_b, 30, ("Street " + std::to_string(i)).c_str());
  SetField(d.text_c, 30, ("Town " + std::to_string(i % 50)).c_str());
  SetField(d.text_d, 10, std::to_string(10000 + i % 900).c_str());
  SetField(d.text_e, 20, ("0171 " + std::to_string(500000 + i)).c_str());
  d.mark = static_cast<char>('A' + i % 3);
  SetField(d.tag1_text, 60, ("Tagged text of doctor " + std::to_string(i)).c_str());
  SetField(d.tag3_text, 40, "Third tag");
  SetField(d.tag5_text, 10, "T5");
  SetField(d.tag7_text, 20, "Tag seven");
  return d;
}

// The prefix keeps sets of codes apart: L for the filled locations, N for those the insert
// benchmark adds and removes, C for the edge cases in CompareOutputs.
LocationRecord LocationAt(char prefix, int i) {
  LocationRecord l;
  memset(&l, 0, sizeof l);
  CodeOf(l.code, prefix, static_cast<uint32_t>(i));
  l.flags = static_cast<uint16_t>(i & 3);
  SetField(l.text, 30, AltOf(i).c_str());
  return l;
}

// Codes step by 37, so a set is in code order with gaps: entry 1 is number 37 and entry 2 is 74.
// The two variants share no code, and their values differ by one at the same position, so
// replacing one set by the other rewrites the whole of it.
std::vector<AreaLocationEntry> LinkSet(int variant, int n) {
  std::vector<AreaLocationEntry> links(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    CodeOf(links[static_cast<size_t>(i)].code, variant ? 'M' : 'L', static_cast<uint32_t>(i * 37));
    links[static_cast<size_t>(i)].value = static_cast<uint16_t>(i + variant);
  }
  return links;
}

// The length of the text up to the first zero byte, without trailing spaces. Leading and inner
// spaces count: two spaces and an x give 3. A field that is all spaces, or starts with a zero
// byte, gives 0, and this is the test for a blank code used throughout the user side.
int32_t Trimmed(const void* field, int width) {
  const unsigned char* b = static_cast<const unsigned char*>(field);
  int32_t n = 0;
  for (int i = 0; i < width && b[i] != 0; ++i) {
    if (b[i] != ' ') n = i + 1;
  }
  return n;
}

// ---- The store interface ----------------------------------------------------
//
// One call of each kind, with the library's arguments and results. Key
// buffers are the caller's: the library may write the stored key into them.

class Store {
 public:
  virtual ~Store() = default;
  virtual const char* Name() const = 0;
  // Codes are eight bytes padded with spaces and carry no terminator. A result of 0 is success on
  // every side.
  virtual int32_t ReadDoctor(char* code, DoctorRecord* out) = 0;
  virtual int32_t ReadLocation(char* code, LocationRecord* out) = 0;
  virtual int32_t CheckLink(int32_t area, const char* code) = 0;
  // A page of kPage entries after the record whose code is start (mode 2).
  virtual int32_t ListDoctors(char* start, bool alt, DoctorListEntry* out, int32_t count) = 0;
  virtual int32_t ListLocations(char* start, bool alt, LocationRecord* out, int32_t count) = 0;
  virtual int32_t GetLinks(int32_t area, AreaLocationEntry* out, int32_t count) = 0;
  virtual int32_t SetLinks(int32_t area, const AreaLocationEntry* in, int32_t count) = 0;
  virtual int32_t WriteLocation(char* old_code, LocationRecord* record) = 0;
  virtual int32_t DeleteLocation(char* code) = 0;
  virtual int32_t WriteDoctor(char* old_code, DoctorRecord* record) = 0;
  // Call it outside a transaction and outside a timed loop: the library side reloads on a change
  // of mode, and SQLite does not change this setting while a transaction is open.
  virtual void SetFullSync(bool full) = 0;
};

// ---- The library ------------------------------------------------------------

class LibraryStore final : public Store {
 public:
  explicit LibraryStore(std::string dir) : dir_(std::move(dir)) {}
  // Detaches so that the library lets go of the data set before DropWorld removes the directory.
  ~LibraryStore() override { pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr); }

  // Loads the library on the data set (the first call opens the files).
  void Use() {
    // The settings are given between detach and attach, so a library that is already loaded has to
    // be taken down first to start again under the new mode. The detach also runs before the very
    // first attach.
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin_support_set_full_sync(full_sync_ ? 1 : 0);
    pelmarin_support_set_data_directory((dir_ + "/").c_str());
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  }

  const char* Name() const override { return "library"; }
  int32_t ReadDoctor(char* code, DoctorRecord* out) override {
    return doctor_read1by_code(code, out);
  }
  int32_t ReadLocation(char* code, LocationRecord* out) override {
    return location_read1by_code(code, out);
  }
  int32_t CheckLink(int32_t area, const char* code) override {
    return area_check_location(area, code);
  }
  int32_t ListDoctors(char* start, bool alt, DoctorListEntry* out, int32_t count) override {
    // The two leading zeros are the same in both list calls; the position comes from start
    // together with the list-after mode, and the flag picks alternate order.
    return doctor_list2(0, 0, PELMARIN_LIST_AFTER, start, alt ? 1 : 0, out, count);
  }
  int32_t ListLocations(char* start, bool alt, LocationRecord* out, int32_t count) override {
    return location_list1(0, 0, PELMARIN_LIST_AFTER, start, alt ? 1 : 0, out, count);
  }
  int32_t GetLinks(int32_t area, AreaLocationEntry* out, int32_t count) override {
    return area_get_locations(area, out, count);
  }
  int32_t SetLinks(int32_t area, const AreaLocationEntry* in, int32_t count) override {
    return area_set_locations(area, in, count);
  }
  int32_t WriteLocation(char* old_code, LocationRecord* record) override {
    return location_write1_code(old_code, record);
  }
  int32_t DeleteLocation(char* code) override { return location_delete_code(code); }
  int32_t WriteDoctor(char* old_code, DoctorRecord* record) override {
    return doctor_write1_code(old_code, record);
  }
  void SetFullSync(bool full) override {
    // A reload is costly and leaves the library cold, so an unchanged mode does nothing. The
    // loaded flag makes the first call go through even when the wanted mode equals the initial
    // one, and that call is what loads the library at all.
    if (full == full_sync_ && loaded_) return;
    full_sync_ = full;
    loaded_ = true;
    Use();
  }

 private:
  std::string dir_;
  bool full_sync_ = true;
  bool loaded_ = false;
};

// ---- Plain SQLite: shared pieces --------------------------------------------

class Connection {
 public:
  explicit Connection(const std::string& path) {
    // Opened without SQLite's own mutex, so a connection and its statements must stay on one
    // thread at a time. The file is created when absent, which lets the schema be set up on an
    // empty directory.
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: cannot open\n", path.c_str());
      abort();
    }
    // The record manager's connection settings.
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    // A negative cache size is in KiB, so this is 8 MiB of page cache; the memory map may reach
    // 256 MiB. A change here without the same change in the record manager would make the
    // comparison uneven.
    Exec("PRAGMA journal_mode = WAL; PRAGMA cache_size = -8192; PRAGMA mmap_size = 268435456");
    SetFullSync(true);
  }
  ~Connection() {
    // Statements go before the connection: one that is left unfinalized would keep the database
    // open after the close call.
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }
  sqlite3* db() const { return db_; }

  // The connection owns the statement and finalizes it at the end, so callers keep the bare
  // pointer and must not finalize it. The persistent flag tells SQLite that the statement will be
  // kept for long and used many times. SQL that does not compile stops the run.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      abort();
    }
    statements_.push_back(stmt);
    return stmt;
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      abort();
    }
  }
  void SetFullSync(bool full) {
    // In WAL mode, full syncs the log at each commit, while normal leaves that to checkpoints.
    // This is the difference the two write columns of the summary show.
    Exec(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  }
  // Steps a statement that returns no row; SQLite's result code.
  static int Run(sqlite3_stmt* stmt) {
    // The code is saved before the reset, which readies the statement for its next use and ends
    // its hold on the database. Bindings survive a reset, so callers bind every parameter they use
    // again before the next run. Success is SQLITE_DONE, not SQLITE_OK.
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// Copies a column into a fixed field: at most width bytes, the rest filled
// with pad.
void CopyColumn(sqlite3_stmt* stmt, int column, void* field, int width, unsigned char pad) {
  // The pointer is asked for before the length, the order SQLite advises, since fetching the value
  // may convert it. The pointer is good until the next step or reset, so the copy must come first.
  const unsigned char* text = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
  int n = sqlite3_column_bytes(stmt, column);
  // A NULL column and an empty one both come back as a null pointer; the field is then pad from
  // end to end. With width 10 and a stored T5, two bytes are copied and eight are pad.
  if (text == nullptr) n = 0;
  if (n > width) n = width;
  if (n > 0) memcpy(field, text, static_cast<size_t>(n));
  memset(static_cast<unsigned char*>(field) + n, pad, static_cast<size_t>(width - n));
}

void BindField(sqlite3_stmt* stmt, int index, const void* field, int width) {
  // Binds the whole field, trailing spaces included, so keys are stored and looked up at full
  // width and need no trimming. The bytes are not copied: the caller's buffer must stay alive and
  // unchanged until the statement has run.
  sqlite3_bind_text(stmt, index, static_cast<const char*>(field), width, SQLITE_STATIC);
}

// A tagged field is stored without its trailing spaces, a blank one as NULL.
void BindTagged(sqlite3_stmt* stmt, int index, const void* field, int width) {
  // Text is cut at the first zero byte as well as at trailing spaces, so a zeroed field and a
  // blank one are stored alike, and both come back as zeros from ReadDoctor. Leading spaces are
  // kept.
  const int32_t n = Trimmed(field, width);
  if (n == 0) {
    sqlite3_bind_null(stmt, index);
  } else {
    sqlite3_bind_text(stmt, index, static_cast<const char*>(field), n, SQLITE_STATIC);
  }
}

// Connections return extended codes, whose low byte is the basic one. A unique violation is 2067
// and a primary key violation 1555; both leave 19, SQLITE_CONSTRAINT, after the mask.
bool IsConstraint(int rc) { return (rc & 0xFF) == SQLITE_CONSTRAINT; }

// ---- Plain SQLite on a user's schema ----------------------------------------

constexpr char kUserSchema[] =
    "CREATE TABLE IF NOT EXISTS doctor ("
    " code TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, flags INTEGER NOT NULL,"
    " ident TEXT NOT NULL COLLATE NOCASE, text_a TEXT NOT NULL COLLATE NOCASE,"
    " text_b TEXT NOT NULL, text_c TEXT NOT NULL, text_d TEXT NOT NULL, text_e TEXT NOT NULL,"
    " mark BLOB NOT NULL, tag1 TEXT, tag2 TEXT, tag3 TEXT, tag4 TEXT, tag5 TEXT, tag8 TEXT,"
    " tag7 TEXT);"
    "CREATE INDEX IF NOT EXISTS doctor_text_a ON doctor (text_a);"
    "CREATE INDEX IF NOT EXISTS doctor_ident ON doctor (ident);"
    "CREATE TABLE IF NOT EXISTS location ("
    " code TEXT NOT NULL PRIMARY KEY COLLATE NOCASE, flags INTEGER NOT NULL,"
    " text TEXT NOT NULL COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS location_text ON location (text);"
    "CREATE TABLE IF NOT EXISTS area (area_unique INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE COLLATE NOCASE, text TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS area_link (area INTEGER NOT NULL,"
    " code TEXT NOT NULL COLLATE NOCASE, value INTEGER NOT NULL,"
    " PRIMARY KEY (area, code)) WITHOUT ROWID;";

// The order is a contract: ReadDoctor reads these as columns 0 to 15, and WriteDoctor binds them
// as parameters 2 to 17. Note that tag8 stands before tag7, as the record has them.
#define DOCTOR_COLUMNS                                                                   \
  "code, flags, ident, text_a, text_b, text_c, text_d, text_e, mark, tag1, tag2, tag3, " \
  "tag4, tag5, tag8, tag7"
// The columns of a list entry in the order ListDoctors reads them, 0 to 6. The identifier, mark
// and tagged fields are left out because a list entry does not carry them.
#define DOCTOR_LIST_COLUMNS "code, flags, text_a, text_b, text_c, text_d, text_e"

class UserStore final : public Store {
 public:
  explicit UserStore(const std::string& path) : c_(path) {
    // The tables must exist before the statements below can be prepared. Creation is skipped for
    // those already there, so a kept data directory opens the same way as a new one.
    c_.Exec(kUserSchema);
    doctor_ = c_.Prepare("SELECT " DOCTOR_COLUMNS " FROM doctor WHERE code = ?1");
    location_ = c_.Prepare("SELECT code, flags, text FROM location WHERE code = ?1");
    link_ = c_.Prepare("SELECT 1 FROM area_link WHERE area = ?1 AND code = ?2");
    // The inner query finds the start record first. When there is none it yields NULL, the
    // comparison is then not true for any row, and the page comes back empty with a good result
    // instead of starting at the next higher code.
    doctors_after_ = c_.Prepare("SELECT " DOCTOR_LIST_COLUMNS
                                " FROM doctor WHERE code > (SELECT code FROM doctor WHERE"
                                " code = ?1) ORDER BY code LIMIT ?2");
    // Ten doctors share a text, so text alone cannot say where a page ended. The rowid breaks the
    // tie, in the order of insertion; comparing the pair resumes right after the start record
    // without repeating or losing one of its equals. The index on text_a carries the rowid too, so
    // the order needs no sort.
    doctors_alt_after_ = c_.Prepare("SELECT " DOCTOR_LIST_COLUMNS
                                    " FROM doctor WHERE (text_a, rowid) > (SELECT text_a, rowid"
                                    " FROM doctor WHERE code = ?1) ORDER BY text_a, rowid"
                                    " LIMIT ?2");
    locations_after_ = c_.Prepare(
        "SELECT code, flags, text FROM location WHERE code > (SELECT code FROM location WHERE"
        " code = ?1) ORDER BY code LIMIT ?2");
    locations_alt_after_ = c_.Prepare(
        "SELECT code, flags, text FROM location WHERE (text, rowid) > (SELECT text, rowid FROM"
        " location WHERE code = ?1) ORDER BY text, rowid LIMIT ?2");
    // The primary key of the link table is (area, code), so the links of an area lie together and
    // in code order; the query reads one run of that key.
    links_ = c_.Prepare("SELECT code, value FROM area_link WHERE area = ?1 ORDER BY code LIMIT ?2");
    begin_write_ = c_.Prepare("BEGIN IMMEDIATE");
    commit_ = c_.Prepare("COMMIT");
    rollback_ = c_.Prepare("ROLLBACK");
    delete_links_ = c_.Prepare("DELETE FROM area_link WHERE area = ?1");
    insert_link_ = c_.Prepare("INSERT INTO area_link (area, code, value) VALUES (?1, ?2, ?3)");
    insert_location_ = c_.Prepare("INSERT INTO location (code, flags, text) VALUES (?1, ?2, ?3)");
    // The stored code takes the caller's letter case, as in the library.
    update_location_ =
        c_.Prepare("UPDATE location SET code = ?2, flags = ?3, text = ?4 WHERE code = ?1");
    delete_location_ = c_.Prepare("DELETE FROM location WHERE code = ?1");
    // Numbering starts at 2 so that insert and update share the parameter numbers of the columns.
    // Parameter 1 is the old code and exists for the update alone.
    insert_doctor_ = c_.Prepare("INSERT INTO doctor (" DOCTOR_COLUMNS
                                ") VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                                " ?13, ?14, ?15, ?16, ?17)");
    update_doctor_ = c_.Prepare(
        "UPDATE doctor SET code = ?2, flags = ?3, ident = ?4, text_a = ?5, text_b = ?6,"
        " text_c = ?7, text_d = ?8, text_e = ?9, mark = ?10, tag1 = ?11, tag2 = ?12,"
        " tag3 = ?13, tag4 = ?14, tag5 = ?15, tag8 = ?16, tag7 = ?17 WHERE code = ?1");
    insert_area_ = c_.Prepare("INSERT INTO area (area_unique, name, text) VALUES (?1, ?2, ?3)");
  }

  Connection& connection() { return c_; }
  const char* Name() const override { return "user"; }

  int32_t ReadDoctor(char* code, DoctorRecord* out) override {
    // Cleared before the code is checked, so a blank or missing code also leaves a zeroed record,
    // as the comparison with the library expects.
    memset(out, 0, sizeof *out);
    if (Trimmed(code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    BindField(doctor_, 1, code, 8);
    const int rc = sqlite3_step(doctor_);
    int32_t result = PELMARIN_OK;
    if (rc == SQLITE_ROW) {
      CopyColumn(doctor_, 0, out->code, 8, ' ');
      out->flags = static_cast<uint16_t>(sqlite3_column_int(doctor_, 1));
      CopyColumn(doctor_, 2, out->id, 20, ' ');
      CopyColumn(doctor_, 3, out->text_a, 30, ' ');
      CopyColumn(doctor_, 4, out->text_b, 30, ' ');
      CopyColumn(doctor_, 5, out->text_c, 30, ' ');
      CopyColumn(doctor_, 6, out->text_d, 10, ' ');
      CopyColumn(doctor_, 7, out->text_e, 20, ' ');
      // From here on the pad is zero instead of a space: tagged fields were stored trimmed, and
      // the rest of such a field must read as zeros. The reserved bytes are the exception and are
      // filled with spaces by hand.
      CopyColumn(doctor_, 8, &out->mark, 1, 0);
      CopyColumn(doctor_, 9, out->tag1_text, 60, 0);
      CopyColumn(doctor_, 10, out->tag2_text, 60, 0);
      CopyColumn(doctor_, 11, out->tag3_text, 40, 0);
      CopyColumn(doctor_, 12, out->tag4_text, 2, 0);
      CopyColumn(doctor_, 13, out->tag5_text, 10, 0);
      CopyColumn(doctor_, 14, out->tag8_text, 10, 0);
      memset(out->reserved, ' ', sizeof out->reserved);
      CopyColumn(doctor_, 15, out->tag7_text, 20, 0);
    } else {
      // A query that ends without a row means no such record; any other code is a failure of the
      // database and must not look like a missing record.
      result = rc == SQLITE_DONE ? PELMARIN_NOT_FOUND : PELMARIN_UNAVAILABLE;
    }
    // Comes after the last column is read, because the reset invalidates the column data. It also
    // ends the read, which would otherwise stay open until the next call and hold back WAL
    // checkpoints.
    sqlite3_reset(doctor_);
    return result;
  }

  int32_t ReadLocation(char* code, LocationRecord* out) override {
    memset(out, 0, sizeof *out);
    if (Trimmed(code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    BindField(location_, 1, code, 8);
    const int rc = sqlite3_step(location_);
    int32_t result = PELMARIN_OK;
    if (rc == SQLITE_ROW) {
      CopyLocation(location_, out);
    } else {
      result = rc == SQLITE_DONE ? PELMARIN_NOT_FOUND : PELMARIN_UNAVAILABLE;
    }
    sqlite3_reset(location_);
    return result;
  }

  int32_t CheckLink(int32_t area, const char* code) override {
    // Area 0 and a blank code are refused before SQLite is asked. A link that is absent, or an
    // area that does not exist, gives not found in the same way.
    if (area == 0 || Trimmed(code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    sqlite3_bind_int(link_, 1, area);
    BindField(link_, 2, code, 8);
    const int rc = sqlite3_step(link_);
    sqlite3_reset(link_);
    if (rc == SQLITE_ROW) return PELMARIN_OK;
    return rc == SQLITE_DONE ? PELMARIN_NOT_FOUND : PELMARIN_UNAVAILABLE;
  }

  int32_t ListDoctors(char* start, bool alt, DoctorListEntry* out, int32_t count) override {
    // Clears count entries and no more, so entries that the page does not fill read as zeros and
    // entries beyond count are left alone. The output must have room for count entries.
    memset(out, 0, sizeof *out * static_cast<size_t>(count));
    sqlite3_stmt* page = alt ? doctors_alt_after_ : doctors_after_;
    BindField(page, 1, start, 8);
    sqlite3_bind_int(page, 2, count);
    int rc;
    int32_t n = 0;
    // No bound check is needed in the loop: the limit bound above is count, so at most that many
    // rows come back.
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) {
      DoctorListEntry& e = out[n++];
      CopyColumn(page, 0, e.code, 8, ' ');
      e.flags = static_cast<uint16_t>(sqlite3_column_int(page, 1));
      CopyColumn(page, 2, e.text_a, 30, ' ');
      CopyColumn(page, 3, e.text_b, 30, ' ');
      CopyColumn(page, 4, e.text_c, 30, ' ');
      CopyColumn(page, 5, e.text_d, 10, ' ');
      CopyColumn(page, 6, e.text_e, 20, ' ');
    }
    sqlite3_reset(page);
    // The page may be short or empty and still succeed. Whether it ended by itself or broke off is
    // told by the last step code, so that code is kept past the reset.
    return rc == SQLITE_DONE ? PELMARIN_OK : PELMARIN_UNAVAILABLE;
  }

  int32_t ListLocations(char* start, bool alt, LocationRecord* out, int32_t count) override {
    memset(out, 0, sizeof *out * static_cast<size_t>(count));
    sqlite3_stmt* page = alt ? locations_alt_after_ : locations_after_;
    BindField(page, 1, start, 8);
    sqlite3_bind_int(page, 2, count);
    int rc;
    int32_t n = 0;
    while ((rc = sqlite3_step(page)) == SQLITE_ROW) CopyLocation(page, &out[n++]);
    sqlite3_reset(page);
    return rc == SQLITE_DONE ? PELMARIN_OK : PELMARIN_UNAVAILABLE;
  }

  int32_t GetLinks(int32_t area, AreaLocationEntry* out, int32_t count) override {
    memset(out, 0, sizeof *out * static_cast<size_t>(count));
    // Unlike the list calls this one refuses an argument, after the entries have been cleared, so
    // a refused call returns zeroed entries as well.
    if (area == 0) return PELMARIN_BAD_ARGUMENT;
    sqlite3_bind_int(links_, 1, area);
    sqlite3_bind_int(links_, 2, count);
    int rc;
    int32_t n = 0;
    while ((rc = sqlite3_step(links_)) == SQLITE_ROW) {
      CopyColumn(links_, 0, out[n].code, 8, ' ');
      out[n].value = static_cast<uint16_t>(sqlite3_column_int(links_, 1));
      ++n;
    }
    sqlite3_reset(links_);
    return rc == SQLITE_DONE ? PELMARIN_OK : PELMARIN_UNAVAILABLE;
  }

  int32_t SetLinks(int32_t area, const AreaLocationEntry* in, int32_t count) override {
    if (area == 0) return PELMARIN_BAD_ARGUMENT;
    // The immediate form takes the write lock at once. A busy database then fails here, before
    // anything was changed and with nothing to roll back, rather than halfway through the
    // replacement.
    if (Connection::Run(begin_write_) != SQLITE_DONE) return PELMARIN_UNAVAILABLE;
    sqlite3_bind_int(delete_links_, 1, area);
    int rc = Connection::Run(delete_links_);
    // Replaces the whole set: the old links are already deleted when the first new one goes in, so
    // a count of 0 just empties the area. A blank code, or one that starts with a zero byte, is
    // passed over. The loop ends at the first failure, for example on a code given twice, which
    // the primary key refuses.
    for (int32_t i = 0; rc == SQLITE_DONE && i < count; ++i) {
      if (Trimmed(in[i].code, 8) == 0) continue;
      sqlite3_bind_int(insert_link_, 1, area);
      BindField(insert_link_, 2, in[i].code, 8);
      sqlite3_bind_int(insert_link_, 3, in[i].value);
      rc = Connection::Run(insert_link_);
    }
    if (rc == SQLITE_DONE && Connection::Run(commit_) == SQLITE_DONE) return PELMARIN_OK;
    // SQLite rolls back by itself on some errors, and a second rollback would then fail. The
    // autocommit flag is off while a transaction is still open, so it tells whether one is left to
    // undo. The old links are then back in place.
    if (!sqlite3_get_autocommit(c_.db())) Connection::Run(rollback_);
    return PELMARIN_UNAVAILABLE;
  }

  int32_t WriteLocation(char* old_code, LocationRecord* record) override {
    if (Trimmed(record->code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    sqlite3_stmt* stmt;
    // A blank old code means a new record; any other names the record to change. The update has
    // the old code as parameter 1, so its columns sit one number higher than those of the insert.
    if (Trimmed(old_code, 8) == 0) {
      stmt = insert_location_;
      BindField(stmt, 1, record->code, 8);
      sqlite3_bind_int(stmt, 2, record->flags);
      BindField(stmt, 3, record->text, 30);
    } else {
      stmt = update_location_;
      BindField(stmt, 1, old_code, 8);
      BindField(stmt, 2, record->code, 8);
      sqlite3_bind_int(stmt, 3, record->flags);
      BindField(stmt, 4, record->text, 30);
    }
    // Tells WriteResult which kind it was, since an update that touches no row is an error and
    // must be told from an insert.
    return WriteResult(stmt, stmt == update_location_);
  }

  int32_t DeleteLocation(char* code) override {
    if (Trimmed(code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    BindField(delete_location_, 1, code, 8);
    // The number of deleted rows is not looked at, so deleting a code that does not exist succeeds
    // too.
    return Connection::Run(delete_location_) == SQLITE_DONE ? PELMARIN_OK : PELMARIN_UNAVAILABLE;
  }

  int32_t WriteDoctor(char* old_code, DoctorRecord* record) override {
    if (Trimmed(record->code, 8) == 0) return PELMARIN_BAD_ARGUMENT;
    const bool update = Trimmed(old_code, 8) != 0;
    sqlite3_stmt* stmt = update ? update_doctor_ : insert_doctor_;
    // The insert has no use for parameter 1, so it is bound for an update alone. All other
    // bindings are shared.
    if (update) BindField(stmt, 1, old_code, 8);
    BindField(stmt, 2, record->code, 8);
    sqlite3_bind_int(stmt, 3, record->flags);
    BindField(stmt, 4, record->id, 20);
    BindField(stmt, 5, record->text_a, 30);
    BindField(stmt, 6, record->text_b, 30);
    BindField(stmt, 7, record->text_c, 30);
    BindField(stmt, 8, record->text_d, 10);
    BindField(stmt, 9, record->text_e, 20);
    // The mark is one raw byte and is bound as a blob, so it comes back unchanged whatever its
    // value.
    sqlite3_bind_blob(stmt, 10, &record->mark, 1, SQLITE_STATIC);
    BindTagged(stmt, 11, record->tag1_text, 60);
    BindTagged(stmt, 12, record->tag2_text, 60);
    BindTagged(stmt, 13, record->tag3_text, 40);
    BindTagged(stmt, 14, record->tag4_text, 2);
    BindTagged(stmt, 15, record->tag5_text, 10);
    BindTagged(stmt, 16, record->tag8_text, 10);
    BindTagged(stmt, 17, record->tag7_text, 20);
    return WriteResult(stmt, update);
  }

  void SetFullSync(bool full) override { c_.SetFullSync(full); }

  // The number is the one the library gave the area, passed in by Fill. Both sides must know an
  // area by the same number, or the same input would reach different links.
  void AddArea(int32_t unique, const AreaRecord& area) {
    sqlite3_bind_int(insert_area_, 1, unique);
    BindField(insert_area_, 2, area.name, 20);
    BindField(insert_area_, 3, area.text, 60);
    MUST(Connection::Run(insert_area_) == SQLITE_DONE);
  }

 private:
  static void CopyLocation(sqlite3_stmt* stmt, LocationRecord* out) {
    CopyColumn(stmt, 0, out->code, 8, ' ');
    out->flags = static_cast<uint16_t>(sqlite3_column_int(stmt, 1));
    CopyColumn(stmt, 2, out->text, 30, ' ');
  }

  // A taken code gives 7; an update that found no record to change, 4.
  int32_t WriteResult(sqlite3_stmt* stmt, bool update) {
    const int rc = Connection::Run(stmt);
    if (rc == SQLITE_DONE) {
      // The count of changed rows belongs to the statement just run, so it is read before anything
      // else writes. A record renamed to its own code in another letter case is no conflict, as
      // the row is the same; a code held by another row is.
      return update && sqlite3_changes(c_.db()) == 0 ? PELMARIN_BAD_ARGUMENT : PELMARIN_OK;
    }
    return IsConstraint(rc) ? PELMARIN_DUPLICATE : PELMARIN_UNAVAILABLE;
  }

  Connection c_;
  sqlite3_stmt* doctor_;
  sqlite3_stmt* location_;
  sqlite3_stmt* link_;
  sqlite3_stmt* doctors_after_;
  sqlite3_stmt* doctors_alt_after_;
  sqlite3_stmt* locations_after_;
  sqlite3_stmt* locations_alt_after_;
  sqlite3_stmt* links_;
  sqlite3_stmt* begin_write_;
  sqlite3_stmt* commit_;
  sqlite3_stmt* rollback_;
  sqlite3_stmt* delete_links_;
  sqlite3_stmt* insert_link_;
  sqlite3_stmt* insert_location_;
  sqlite3_stmt* update_location_;
  sqlite3_stmt* delete_location_;
  sqlite3_stmt* insert_doctor_;
  sqlite3_stmt* update_doctor_;
  sqlite3_stmt* insert_area_;
};

// ---- Plain SQLite on record-shaped tables (calls_bench's plain side) ----------

constexpr char kRecordsSchema[] =
    "CREATE TABLE IF NOT EXISTS doctors (code BLOB NOT NULL, alt BLOB NOT NULL, seq INTEGER,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS doctors_code ON doctors (code);"
    "CREATE INDEX IF NOT EXISTS doctors_alt ON doctors (alt, seq);"
    "CREATE TABLE IF NOT EXISTS ancillary (code BLOB NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS ancillary_code ON ancillary (code);"
    "CREATE TABLE IF NOT EXISTS locations (code BLOB NOT NULL, alt BLOB NOT NULL,"
    " seq INTEGER, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS locations_code ON locations (code);"
    "CREATE INDEX IF NOT EXISTS locations_alt ON locations (alt, seq);"
    "CREATE TABLE IF NOT EXISTS links (area INTEGER NOT NULL, code BLOB NOT NULL,"
    " value INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS links_key ON links (area, code);";

class RecordsStore final : public Store {
 public:
  explicit RecordsStore(const std::string& path) : c_(path) {
    // Keys are blobs here and compare byte by byte, so letter case matters on this side, unlike on
    // the user side.
    c_.Exec(kRecordsSchema);
    begin_read_ = c_.Prepare("BEGIN");
    begin_write_ = c_.Prepare("BEGIN IMMEDIATE");
    commit_ = c_.Prepare("COMMIT");
    doctor_ = c_.Prepare("SELECT data FROM doctors WHERE code = ?1");
    ancillary_ = c_.Prepare("SELECT data FROM ancillary WHERE code = ?1");
    location_ = c_.Prepare("SELECT data FROM locations WHERE code = ?1");
    link_ = c_.Prepare("SELECT 1 FROM links WHERE area = ?1 AND code = ?2");
    doctor_alt_of_ = c_.Prepare("SELECT alt, seq FROM doctors WHERE code = ?1");
    location_alt_of_ = c_.Prepare("SELECT alt, seq FROM locations WHERE code = ?1");
    doctors_after_ = c_.Prepare("SELECT data FROM doctors WHERE code > ?1 ORDER BY code LIMIT ?2");
    // The limit is parameter 2 in all four page queries, so Page can bind it in one place; the
    // sequence number, needed for alternate order alone, is parameter 3.
    doctors_alt_after_ = c_.Prepare(
        "SELECT data FROM doctors WHERE (alt, seq) > (?1, ?3) ORDER BY alt, seq LIMIT ?2");
    locations_after_ =
        c_.Prepare("SELECT data FROM locations WHERE code > ?1 ORDER BY code LIMIT ?2");
    locations_alt_after_ = c_.Prepare(
        "SELECT data FROM locations WHERE (alt, seq) > (?1, ?3) ORDER BY alt, seq LIMIT ?2");
    links_ = c_.Prepare("SELECT code, value FROM links WHERE area = ?1 ORDER BY code");
    delete_links_ = c_.Prepare("DELETE FROM links WHERE area = ?1");
    insert_link_ = c_.Prepare("INSERT INTO links (area, code, value) VALUES (?1, ?2, ?3)");
  }

  Connection& connection() { return c_; }
  const char* Name() const override { return "records"; }

  int32_t ReadDoctor(char* code, DoctorRecord* out) override {
    // The transaction makes both reads see one state of the database, though another connection
    // may write between them.
    Connection::Run(begin_read_);
    sqlite3_bind_blob(doctor_, 1, code, 8, SQLITE_STATIC);
    const bool found = Drain(doctor_, out, sizeof *out) > 0;
    sqlite3_bind_blob(ancillary_, 1, code, 8, SQLITE_STATIC);
    // The second record is fetched and then dropped. It is read so that this side does the same
    // two lookups, and it has no effect on the result.
    Drain(ancillary_, scratch_, sizeof scratch_);
    Connection::Run(commit_);
    return found ? PELMARIN_OK : PELMARIN_NOT_FOUND;
  }
  int32_t ReadLocation(char* code, LocationRecord* out) override {
    sqlite3_bind_blob(location_, 1, code, 8, SQLITE_STATIC);
    return Drain(location_, out, sizeof *out) > 0 ? PELMARIN_OK : PELMARIN_NOT_FOUND;
  }
  int32_t CheckLink(int32_t area, const char* code) override {
    sqlite3_bind_int(link_, 1, area);
    sqlite3_bind_blob(link_, 2, code, 8, SQLITE_STATIC);
    // A size of 0 makes Drain copy nothing, so the call comes down to counting whether a row was
    // there.
    return Drain(link_, scratch_, 0) > 0 ? PELMARIN_OK : PELMARIN_NOT_FOUND;
  }
  int32_t ListDoctors(char* start, bool alt, DoctorListEntry* out, int32_t count) override {
    return Page(start, alt ? doctor_alt_of_ : nullptr, alt ? doctors_alt_after_ : doctors_after_,
                out, sizeof *out, count);
  }
  int32_t ListLocations(char* start, bool alt, LocationRecord* out, int32_t count) override {
    return Page(start, alt ? location_alt_of_ : nullptr,
                alt ? locations_alt_after_ : locations_after_, out, sizeof *out, count);
  }
  int32_t GetLinks(int32_t area, AreaLocationEntry* out, int32_t count) override {
    sqlite3_bind_int(links_, 1, area);
    int32_t n = 0;
    // The query has no limit, so the loop itself keeps within count. It may step one row past the
    // last copied before it stops, and the reset then ends the query early.
    while (sqlite3_step(links_) == SQLITE_ROW && n < count) {
      memcpy(out[n].code, sqlite3_column_blob(links_, 0), 8);
      out[n].value = static_cast<uint16_t>(sqlite3_column_int(links_, 1));
      ++n;
    }
    sqlite3_reset(links_);
    return PELMARIN_OK;
  }
  int32_t SetLinks(int32_t area, const AreaLocationEntry* in, int32_t count) override {
    Connection::Run(begin_write_);
    sqlite3_bind_int(delete_links_, 1, area);
    Connection::Run(delete_links_);
    for (int32_t i = 0; i < count; ++i) {
      sqlite3_bind_int(insert_link_, 1, area);
      sqlite3_bind_blob(insert_link_, 2, in[i].code, 8, SQLITE_STATIC);
      sqlite3_bind_int(insert_link_, 3, in[i].value);
      Connection::Run(insert_link_);
    }
    return Connection::Run(commit_) == SQLITE_DONE ? PELMARIN_OK : PELMARIN_UNAVAILABLE;
  }
  int32_t WriteLocation(char*, LocationRecord*) override { return kNotMeasured; }
  int32_t DeleteLocation(char*) override { return kNotMeasured; }
  int32_t WriteDoctor(char*, DoctorRecord*) override { return kNotMeasured; }
  void SetFullSync(bool full) override { c_.SetFullSync(full); }

  void AddDoctor(const DoctorRecord& d, int seq) {
    // Both records start zeroed. The first 130 bytes of the doctor go into the main record as they
    // stand, and the identifier goes into the second record at offset 8, behind the code that ties
    // the two together. Both keep fixed lengths, 195 and 286, however little is filled.
    unsigned char main_record[195] = {}, ancillary_record[286] = {};
    memcpy(main_record, &d, 130);
    memcpy(ancillary_record, d.code, 8);
    memcpy(ancillary_record + 8, d.id, 20);
    sqlite3_stmt* ins = insert_doctor();
    sqlite3_bind_blob(ins, 1, d.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, d.text_a, 30, SQLITE_TRANSIENT);
    // The sequence number is the position in the fill, so equal alternate values come back in
    // insertion order, just as the rowid orders them on the user side.
    sqlite3_bind_int(ins, 3, seq);
    sqlite3_bind_blob(ins, 4, main_record, sizeof main_record, SQLITE_TRANSIENT);
    MUST(Connection::Run(ins) == SQLITE_DONE);
    sqlite3_stmt* anc = insert_ancillary();
    sqlite3_bind_blob(anc, 1, d.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(anc, 2, ancillary_record, sizeof ancillary_record, SQLITE_TRANSIENT);
    MUST(Connection::Run(anc) == SQLITE_DONE);
  }
  void AddLocation(const LocationRecord& l, int seq) {
    unsigned char record[68] = {};
    memcpy(record, &l, sizeof l);
    sqlite3_stmt* ins = insert_location();
    sqlite3_bind_blob(ins, 1, l.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, l.text, 30, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins, 3, seq);
    sqlite3_bind_blob(ins, 4, record, sizeof record, SQLITE_TRANSIENT);
    MUST(Connection::Run(ins) == SQLITE_DONE);
  }

 private:
  sqlite3_stmt* insert_doctor() {
    // Prepared on first use, since inserts are needed while filling and a run on kept data has no
    // need of them. The connection owns them like the others.
    if (insert_doctor_ == nullptr) {
      insert_doctor_ =
          c_.Prepare("INSERT INTO doctors (code, alt, seq, data) VALUES (?1, ?2, ?3, ?4)");
    }
    return insert_doctor_;
  }
  sqlite3_stmt* insert_ancillary() {
    if (insert_ancillary_ == nullptr) {
      insert_ancillary_ = c_.Prepare("INSERT INTO ancillary (code, data) VALUES (?1, ?2)");
    }
    return insert_ancillary_;
  }
  sqlite3_stmt* insert_location() {
    if (insert_location_ == nullptr) {
      insert_location_ =
          c_.Prepare("INSERT INTO locations (code, alt, seq, data) VALUES (?1, ?2, ?3, ?4)");
    }
    return insert_location_;
  }

  // Steps a query to its end, copying the first column of each row over
  // out; the number of rows.
  static int Drain(sqlite3_stmt* stmt, void* out, size_t size) {
    int rows = 0;
    // Runs to the end although the keys are unique: stepping once more is how the query finishes.
    // A row longer than size is cut, a shorter one leaves the rest of the output as it was.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(stmt, 0);
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, 0));
      if (n > size) n = size;
      if (data != nullptr && n > 0) memcpy(out, data, n);
      ++rows;
    }
    sqlite3_reset(stmt);
    return rows;
  }

  // One routine for both orders. In code order the start code is itself the position, so find is
  // null; in alternate order find first turns the code into its alternate value and sequence
  // number. Stored rows must be at least entry bytes long, since that many are copied without a
  // check.
  int32_t Page(char* start, sqlite3_stmt* find, sqlite3_stmt* page, void* out, size_t entry,
               int32_t count) {
    Connection::Run(begin_read_);
    if (find != nullptr) {
      sqlite3_bind_blob(find, 1, start, 8, SQLITE_STATIC);
      if (sqlite3_step(find) == SQLITE_ROW) {
        // Bound as a copy, because the column data belongs to the find statement and is gone after
        // the reset below, before the page query runs.
        sqlite3_bind_blob(page, 1, sqlite3_column_blob(find, 0), sqlite3_column_bytes(find, 0),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(page, 3, sqlite3_column_int64(find, 1));
      }
      sqlite3_reset(find);
    } else {
      sqlite3_bind_blob(page, 1, start, 8, SQLITE_STATIC);
    }
    sqlite3_bind_int(page, 2, count);
    unsigned char* entries = static_cast<unsigned char*>(out);
    int32_t n = 0;
    while (sqlite3_step(page) == SQLITE_ROW && n < count) {
      memcpy(entries + entry * static_cast<size_t>(n), sqlite3_column_blob(page, 0), entry);
      ++n;
    }
    // The page query must be reset before the commit; the loop may have left it in the middle of
    // its rows.
    sqlite3_reset(page);
    Connection::Run(commit_);
    return PELMARIN_OK;
  }

  Connection c_;
  unsigned char scratch_[400];
  sqlite3_stmt* begin_read_;
  sqlite3_stmt* begin_write_;
  sqlite3_stmt* commit_;
  sqlite3_stmt* doctor_;
  sqlite3_stmt* ancillary_;
  sqlite3_stmt* location_;
  sqlite3_stmt* link_;
  sqlite3_stmt* doctor_alt_of_;
  sqlite3_stmt* location_alt_of_;
  sqlite3_stmt* doctors_after_;
  sqlite3_stmt* doctors_alt_after_;
  sqlite3_stmt* locations_after_;
  sqlite3_stmt* locations_alt_after_;
  sqlite3_stmt* links_;
  sqlite3_stmt* delete_links_;
  sqlite3_stmt* insert_link_;
  sqlite3_stmt* insert_doctor_ = nullptr;
  sqlite3_stmt* insert_ancillary_ = nullptr;
  sqlite3_stmt* insert_location_ = nullptr;
};

// ---- The data ---------------------------------------------------------------

struct World {
  std::string dir;
  bool temporary = false;
  bool filled_now = false;
  std::unique_ptr<LibraryStore> library;
  std::unique_ptr<UserStore> user;
  std::unique_ptr<RecordsStore> records;
  // Areas are reached as this number plus an offset below kAreas, which relies on the library
  // numbering them one after another as they are filled.
  int32_t first_area = 0;
  // The inputs, made once so that a call's loop spends nothing on them.
  std::vector<DoctorRecord> doctors;
  std::vector<LocationRecord> locations;
  std::vector<AreaLocationEntry> link_sets[2];

  // The name comes from the command line when profiling, so an unknown one ends the process with
  // status 2 and a list of the names.
  Store& Side(const std::string& name) {
    if (name == "library") return *library;
    if (name == "user") return *user;
    if (name == "records") return *records;
    fprintf(stderr, "unknown side '%s' (library, user, records)\n", name.c_str());
    exit(2);
  }
};

// Set by MakeWorld and cleared by DropWorld. Get must not be called outside that span, as it does
// not check.
World* g_world = nullptr;

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/pelmarin-user-schema.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) abort();
  return buffer.data();
}

// Marks the data directory as written by a timed or profiled write: its two
// sides may then differ (each ran its own number of writes).
void MarkWritten() {
  // A temporary directory is not used again, so it needs no mark. In a kept one the empty file
  // named written makes later runs skip the comparison.
  if (g_world->temporary) return;
  FILE* f = fopen((g_world->dir + "/written").c_str(), "w");
  if (f != nullptr) fclose(f);
}

void Fill(World& w) {
  // The library writes one call at a time, each its own transaction; at
  // synchronous=NORMAL here, which changes nothing in what is stored.
  w.library->SetFullSync(false);
  char blank[8];
  // A blank old code makes each write an insert.
  memset(blank, ' ', sizeof blank);
  // Taken by value: the call gets a writable record, and the inputs in the world must stay as they
  // were made for the other sides and the timed loops.
  for (DoctorRecord d : w.doctors) {
    MUST(doctor_write1_code(blank, &d) == 0);
  }
  for (LocationRecord l : w.locations) {
    MUST(location_write1_code(blank, &l) == 0);
  }
  std::vector<AreaRecord> areas;
  for (int a = 0; a < kAreas; ++a) {
    AreaRecord area;
    memset(&area, 0, sizeof area);
    char name[24];
    snprintf(name, sizeof name, "AREA%04d", a);
    SetField(area.name, 20, name);
    SetField(area.text, 60, "An area");
    MUST(area_write1(&area) == 0);
    areas.push_back(area);
    // The number is read from the record after area_write1 has run, as it was zero before; the
    // areas are then kept so that the other sides can reuse the numbers.
    MUST(area_set_locations(area.unique, w.link_sets[0].data(), kLinksPerArea) == 0);
  }

  // One transaction for all the rows of each side, instead of twenty thousand commits. The writes
  // inside are single statements and join the open transaction.
  for (Connection* c : {&w.user->connection(), &w.records->connection()}) c->Exec("BEGIN");
  for (size_t i = 0; i < w.doctors.size(); ++i) {
    char old_code[8];
    memset(old_code, ' ', sizeof old_code);
    DoctorRecord d = w.doctors[i];
    MUST(w.user->WriteDoctor(old_code, &d) == 0);
    // The index serves as sequence number. Both sides are fed in the same order as the library, so
    // that records with equal alternate values tie the same way everywhere.
    w.records->AddDoctor(d, static_cast<int>(i));
  }
  for (size_t i = 0; i < w.locations.size(); ++i) {
    char old_code[8];
    memset(old_code, ' ', sizeof old_code);
    LocationRecord l = w.locations[i];
    MUST(w.user->WriteLocation(old_code, &l) == 0);
    w.records->AddLocation(l, static_cast<int>(i));
  }
  for (const AreaRecord& area : areas) w.user->AddArea(area.unique, area);
  // Must come before the links: SetLinks begins a transaction itself, and SQLite refuses to begin
  // one inside another.
  for (Connection* c : {&w.user->connection(), &w.records->connection()}) c->Exec("COMMIT");
  // Links written the way the sides write them (a transaction each).
  for (const AreaRecord& area : areas) {
    MUST(w.user->SetLinks(area.unique, w.link_sets[0].data(), kLinksPerArea) == 0);
    MUST(w.records->SetLinks(area.unique, w.link_sets[0].data(), kLinksPerArea) == 0);
  }
}

World& Get() { return *g_world; }

void MakeWorld(const std::string& data_dir) {
  g_world = new World();
  World& w = *g_world;
  // No directory given means a temporary one, which DropWorld removes; a named directory is left
  // in place.
  w.temporary = data_dir.empty();
  w.dir = w.temporary ? MakeTempDir() : data_dir;
  std::error_code ignored;
  std::filesystem::create_directories(w.dir, ignored);
  for (int i = 0; i < kDoctors; ++i) w.doctors.push_back(DoctorAt(i));
  for (int i = 0; i < kLocations; ++i) w.locations.push_back(LocationAt('L', i));
  w.link_sets[0] = LinkSet(0, kLinksPerArea);
  w.link_sets[1] = LinkSet(1, kLinksPerArea);

  const std::string set = w.dir + "/set";
  // The library's own database file decides whether the directory counts as filled. If it is
  // missing, databases left by the other two sides are removed as well, since filling them again
  // would run into codes that exist.
  const bool fresh = !std::filesystem::exists(set + "/PELMARIN.DB");
  if (fresh) {
    std::filesystem::remove(w.dir + "/user.db", ignored);
    std::filesystem::remove(w.dir + "/records.db", ignored);
    std::string failed;
    // The library's files must exist before it is loaded on them, which happens at the first
    // SetFullSync.
    MUST(pelmarin_tools::CreateStandardFiles(set, &failed) == 0);
  }
  w.library.reset(new LibraryStore(set));
  w.user.reset(new UserStore(w.dir + "/user.db"));
  w.records.reset(new RecordsStore(w.dir + "/records.db"));
  if (fresh) {
    fprintf(stderr, "filling %s ...\n", w.dir.c_str());
    Fill(w);
    w.filled_now = true;
  }
  // Fill leaves the library in normal mode, and on kept data it has not been loaded yet. This call
  // deals with both and must precede the read below.
  w.library->SetFullSync(true);
  // The areas are numbered from 1 by the library; the first one's number.
  AreaRecord first;
  char name[20];
  SetField(name, sizeof name, "AREA0000");
  MUST(area_read1by_name(name, &first) == 0);
  w.first_area = first.unique;
}

void DropWorld() {
  if (g_world == nullptr) return;
  // The stores are closed first, so that no file in the directory is open when it is removed.
  // Calling this without a world does nothing.
  g_world->library.reset();
  g_world->user.reset();
  g_world->records.reset();
  if (g_world->temporary) {
    std::error_code ignored;
    std::filesystem::remove_all(g_world->dir, ignored);
  }
  delete g_world;
  g_world = nullptr;
}

// ---- The calls --------------------------------------------------------------

enum CallId {
  kDoctorRead,
  kLocationRead,
  kCheckLink,
  kDoctorList,
  kDoctorListAlt,
  kLocationList,
  kLocationListAlt,
  kGetLinks,
  kSetLinks,
  kLocationInsert,
  kLocationUpdate,
  kDoctorUpdate,
  kCallCount,
};

struct CallInfo {
  const char* name;
  bool writes;
  bool records_side;  // measured on the records side too
};

// Indexed by CallId, so the rows must stand in the order of that enumeration. The names are what
// --profile accepts and what the benchmark names start with.
const CallInfo kCalls[kCallCount] = {
    {"doctor_read1by_code", false, true},
    {"location_read1by_code", false, true},
    {"area_check_location", false, true},
    {"doctor_list2", false, true},
    {"doctor_list2:alt", false, true},
    {"location_list1", false, true},
    {"location_list1:alt", false, true},
    {"area_get_locations", false, true},
    {"area_set_locations", true, true},
    {"location_write1_code:insert", true, false},
    {"location_write1_code:update", true, false},
    {"doctor_write1_code:update", true, false},
};

// A spread of [0, n) from the iteration number, the same on every side.
int Pick(uint64_t i, int n) {
  // The odd multiplier scatters neighbouring numbers over 32 bits, and the remainder brings them
  // into range. With n = 10,000, iteration 0 gives 5761 and iteration 1 gives 4226. Lookups so
  // jump about the data instead of walking along cached pages, yet repeat exactly from side to
  // side and run to run.
  return static_cast<int>(static_cast<uint32_t>((i + 1) * 2654435761u) % static_cast<uint32_t>(n));
}

// The output of one call on any side.
struct Outputs {
  DoctorRecord doctor;
  LocationRecord location;
  DoctorListEntry doctors[kPage];
  LocationRecord locations[kPage];
  AreaLocationEntry links[kLinksPerArea];
};

// One call with the inputs of iteration i; its result code.
int32_t Step(CallId call, Store& s, uint64_t i, Outputs& out) {
  World& w = Get();
  switch (call) {
    case kDoctorRead: {
      char code[8];
      // Copied out for each call, because the library may write into the key buffer and the shared
      // inputs must not change.
      memcpy(code, w.doctors[static_cast<size_t>(Pick(i, kDoctors))].code, 8);
      return s.ReadDoctor(code, &out.doctor);
    }
    case kLocationRead: {
      char code[8];
      memcpy(code, w.locations[static_cast<size_t>(Pick(i, kLocations))].code, 8);
      return s.ReadLocation(code, &out.location);
    }
    case kCheckLink:
      // The entry changes every third iteration and the area at each one, so the pairs vary. Every
      // area was filled with set 0, so the link exists: iteration 0 asks for area offset 161 and
      // entry 11, which is L000407.
      return s.CheckLink(w.first_area + Pick(i, kAreas),
                         w.link_sets[0][static_cast<size_t>(Pick(i / 3, kLinksPerArea))].code);
    case kDoctorList:
    case kDoctorListAlt: {
      char start[8];
      // Starts lie between 100 and 9899, so in code order a full page of 100 follows: the last
      // possible start is followed by exactly 9900 to 9999. Iteration 0 picks 7861 and lists from
      // D007862.
      memcpy(start, w.doctors[static_cast<size_t>(kPage + Pick(i, kDoctors - 2 * kPage))].code, 8);
      return s.ListDoctors(start, call == kDoctorListAlt, out.doctors, kPage);
    }
    case kLocationList:
    case kLocationListAlt: {
      char start[8];
      memcpy(start, w.locations[static_cast<size_t>(kPage + Pick(i, kLocations - 2 * kPage))].code,
             8);
      return s.ListLocations(start, call == kLocationListAlt, out.locations, kPage);
    }
    case kGetLinks:
      return s.GetLinks(w.first_area + Pick(i, kAreas), out.links, kLinksPerArea);
    case kSetLinks:
      // Even and odd iterations alternate between the two sets, so each call has 20 links to
      // remove and 20 others to add. The area is used by no read call, which leaves their data
      // alone.
      return s.SetLinks(kSetArea, w.link_sets[i & 1].data(), kSetLinkCount);
    case kLocationInsert: {
      char blank[8];
      memset(blank, ' ', sizeof blank);
      // The iteration number is the code, so a number used twice without a cleanup between would
      // be refused as a duplicate.
      LocationRecord l = LocationAt('N', static_cast<int>(i));
      return s.WriteLocation(blank, &l);
    }
    case kLocationUpdate: {
      LocationRecord l = w.locations[static_cast<size_t>(Pick(i, kLocations))];
      char old_code[8];
      memcpy(old_code, l.code, 8);
      l.flags = static_cast<uint16_t>(i & 0xFF);
      // The flags change with the iteration and the text flips between two letter cases. The text
      // stays equal when case is ignored, so the groups of ten in alternate order on the user side
      // remain as they were.
      if (i & 1) ToggleCase(l.text, sizeof l.text);
      return s.WriteLocation(old_code, &l);
    }
    case kDoctorUpdate: {
      DoctorRecord d = w.doctors[static_cast<size_t>(Pick(i, kDoctors))];
      char old_code[8];
      memcpy(old_code, d.code, 8);
      d.flags = static_cast<uint16_t>(i & 0xFF);
      if (i & 1) {
        // Touches a plain field and a tagged one, so both kinds are rewritten. The code and the
        // alternate value keep their bytes.
        ToggleCase(d.text_b, sizeof d.text_b);
        ToggleCase(d.tag1_text, sizeof d.tag1_text);
      }
      return s.WriteDoctor(old_code, &d);
    }
    default:
      return kNotMeasured;
  }
}

// What a run of Step from first to end leaves behind that the next run
// must not find: the inserted locations go again.
void Cleanup(CallId call, Store& s, uint64_t first, uint64_t end) {
  if (call != kLocationInsert) return;
  // The range must be the one the steps ran over, end excluded: a number that was not inserted on
  // the library side may not delete cleanly, and one left out would block a later insert.
  for (uint64_t i = first; i < end; ++i) {
    LocationRecord l = LocationAt('N', static_cast<int>(i));
    MUST(s.DeleteLocation(l.code) == 0);
  }
}

void Expect(int32_t result, CallId call, const Store& s) {
  // A failed call would be fast and spoil the figures, so any result but 0 ends the process at
  // once.
  if (result != 0) {
    fprintf(stderr, "%s on %s: result %d\n", kCalls[call].name, s.Name(), result);
    abort();
  }
}

// ---- The outputs compared ---------------------------------------------------

int g_mismatches = 0;

void Same(const std::string& what, int32_t lib_result, int32_t user_result, const void* lib,
          const void* user, size_t size) {
  // Results come first: when they differ, the outputs have no common meaning and one mismatch is
  // counted without looking at bytes. A size of 0 compares the results alone, as for the write
  // calls.
  if (lib_result != user_result) {
    fprintf(stderr, "MISMATCH %s: result %d (library) and %d (user)\n", what.c_str(), lib_result,
            user_result);
    ++g_mismatches;
    return;
  }
  // Once memcmp has found a difference, the search below is sure to stop within size, so it needs
  // no bound of its own.
  if (size > 0 && memcmp(lib, user, size) != 0) {
    size_t at = 0;
    const unsigned char* a = static_cast<const unsigned char*>(lib);
    const unsigned char* b = static_cast<const unsigned char*>(user);
    while (a[at] == b[at]) ++at;
    fprintf(stderr, "MISMATCH %s: bytes differ from offset %zu (0x%02x and 0x%02x)\n", what.c_str(),
            at, a[at], b[at]);
    ++g_mismatches;
  }
}

void Code(char* code, const char* text) { SetField(code, 8, text); }

// Every call on both sides with the same inputs, the outputs byte for byte:
// the random inputs of the timed loops and the edge cases that decide a
// result. The writes change both sides alike.
void CompareOutputs() {
  World& w = Get();
  LibraryStore& lib = *w.library;
  UserStore& user = *w.user;
  static Outputs a, b;

  // The timed loops' own inputs (the writes' too: they are idempotent here
  // but for the inserts, which are removed again).
  for (int c = 0; c < kCallCount; ++c) {
    const CallId call = static_cast<CallId>(c);
    for (uint64_t i = 0; i < 20; ++i) {
      // The two sides start from different bytes on purpose. A part of the output that neither
      // call writes then shows up as a mismatch, so a match proves that both filled it.
      memset(&a, 0x5A, sizeof a);
      memset(&b, 0xA5, sizeof b);
      const int32_t ra = Step(call, lib, i, a);
      const int32_t rb = Step(call, user, i, b);
      const std::string what = std::string(kCalls[c].name) + " #" + std::to_string(i);
      switch (call) {
        case kDoctorRead:
          Same(what, ra, rb, &a.doctor, &b.doctor, sizeof a.doctor);
          break;
        case kLocationRead:
          Same(what, ra, rb, &a.location, &b.location, sizeof a.location);
          break;
        case kDoctorList:
        case kDoctorListAlt:
          Same(what, ra, rb, a.doctors, b.doctors, sizeof a.doctors);
          break;
        case kLocationList:
        case kLocationListAlt:
          Same(what, ra, rb, a.locations, b.locations, sizeof a.locations);
          break;
        case kGetLinks:
          Same(what, ra, rb, a.links, b.links, sizeof a.links);
          break;
        default:
          Same(what, ra, rb, nullptr, nullptr, 0);
          break;
      }
    }
    // Both sides are cleaned, so that the timed runs can insert the same numbers again.
    Cleanup(call, lib, 0, 20);
    Cleanup(call, user, 0, 20);
  }

  // Edge cases. Both outputs start alike, so that what a short call leaves
  // untouched compares equal.
  char code[8];
  // Here the start is the same on both sides, the opposite of the loop above: bytes past a short
  // count may stay untouched, but must then be untouched by both.
  const auto reset = [&] {
    memset(&a, 0x77, sizeof a);
    memset(&b, 0x77, sizeof b);
  };
  const auto doctor = [&](const char* what, const char* text) {
    char c1[8], c2[8];
    Code(c1, text);
    // Each side gets its own key buffer. If the library changed a shared one, the user side would
    // be asked a different question.
    memcpy(c2, c1, 8);
    reset();
    Same(std::string("doctor_read1by_code ") + what, lib.ReadDoctor(c1, &a.doctor),
         user.ReadDoctor(c2, &b.doctor), &a.doctor, &b.doctor, sizeof a.doctor);
  };
  const auto location = [&](const char* what, const char* text) {
    char c1[8], c2[8];
    Code(c1, text);
    memcpy(c2, c1, 8);
    reset();
    Same(std::string("location_read1by_code ") + what, lib.ReadLocation(c1, &a.location),
         user.ReadLocation(c2, &b.location), &a.location, &b.location, sizeof a.location);
  };
  // Runs both orders. The whole output array is compared, not just count entries, so a write past
  // the end of a short page is noticed.
  const auto lists = [&](const char* what, char prefix, const char* text, int32_t count) {
    for (bool alt : {false, true}) {
      char c1[8], c2[8];
      Code(c1, text);
      memcpy(c2, c1, 8);
      const std::string name = std::string(alt ? "alt " : "") + what;
      reset();
      if (prefix == 'D') {
        Same("doctor_list2 " + name, lib.ListDoctors(c1, alt, a.doctors, count),
             user.ListDoctors(c2, alt, b.doctors, count), a.doctors, b.doctors, sizeof a.doctors);
      } else {
        Same("location_list1 " + name, lib.ListLocations(c1, alt, a.locations, count),
             user.ListLocations(c2, alt, b.locations, count), a.locations, b.locations,
             sizeof a.locations);
      }
    }
  };
  doctor("lower case", "d000017");
  doctor("missing", "D999999");
  doctor("blank", "");
  location("lower case", "l000017");
  location("missing", "L999999");
  location("blank", "");
  for (char prefix : {'D', 'L'}) {
    char text[16];
    snprintf(text, sizeof text, "%c%06d", prefix, 0);
    lists("from the first", prefix, text, kPage);
    snprintf(text, sizeof text, "%c%06d", prefix, (prefix == 'D' ? kDoctors : kLocations) - 1);
    lists("from the last", prefix, text, kPage);
    // Thirty before the end leaves 29 records after the start in code order, 9971 to 9999, so the
    // page ends early and the unfilled entries are compared as well. From the last record, in the
    // case above, nothing follows in code order.
    snprintf(text, sizeof text, "%c%06d", prefix, (prefix == 'D' ? kDoctors : kLocations) - 30);
    lists("near the end", prefix, text, kPage);
    snprintf(text, sizeof text, "%c%06d", prefix, 4321);
    lists("short page", prefix, text, 7);
    snprintf(text, sizeof text, "%c%06d", tolower(prefix), 4321);
    lists("lower-case start", prefix, text, kPage);
    lists("missing start", prefix, prefix == 'D' ? "D999999" : "L999999", kPage);
  }
  const auto check = [&](const char* what, int32_t area, const char* text) {
    Code(code, text);
    Same(std::string("area_check_location ") + what, lib.CheckLink(area, code),
         user.CheckLink(area, code), nullptr, nullptr, 0);
  };
  check("linked", w.first_area + 3, "L000037");
  // Links sit at multiples of 37, so 37 is linked and 38 is not.
  check("lower case", w.first_area + 3, "l000037");
  check("not linked", w.first_area + 3, "L000038");
  check("no such area", kSetArea + 1, "L000037");
  check("area 0", 0, "L000037");
  check("blank", w.first_area, "");
  const auto links = [&](const char* what, int32_t area, int32_t count) {
    reset();
    Same(std::string("area_get_locations ") + what, lib.GetLinks(area, a.links, count),
         user.GetLinks(area, b.links, count), a.links, b.links, sizeof a.links);
  };
  // Fifty links are there and seven are asked for: the first seven in code order must come back
  // and the other entries stay as they were.
  links("fewer entries than links", w.first_area + 5, 7);
  links("no links", kSetArea + 1, kLinksPerArea);
  links("area 0", 0, kLinksPerArea);
  {
    // Blank entries are skipped; the links come back in code order.
    std::vector<AreaLocationEntry> in = LinkSet(1, 12);
    // Reversed, so that coming back in code order shows sorting and not just the order of input.
    // One entry is made blank with spaces and one with a leading zero byte; 10 of the 12 remain.
    std::reverse(in.begin(), in.end());
    memset(in[3].code, ' ', 8);
    in[5].code[0] = 0;
    Same("area_set_locations blanks", lib.SetLinks(kSetArea + 2, in.data(), 12),
         user.SetLinks(kSetArea + 2, in.data(), 12), nullptr, nullptr, 0);
    links("after a set", kSetArea + 2, kLinksPerArea);
    Same("area_set_locations none", lib.SetLinks(kSetArea + 2, in.data(), 0),
         user.SetLinks(kSetArea + 2, in.data(), 0), nullptr, nullptr, 0);
    links("after removing all", kSetArea + 2, kLinksPerArea);
  }
  {
    // Each write is followed by a read of the code it was to store, so a refused write is checked
    // for leaving the old state and a good one for what it stored. The record is copied for each
    // side because the calls take it writable.
    const auto write = [&](const char* what, const char* old_text, LocationRecord record) {
      char o1[8], o2[8];
      Code(o1, old_text);
      memcpy(o2, o1, 8);
      LocationRecord r1 = record, r2 = record;
      Same(std::string("location_write1_code ") + what, lib.WriteLocation(o1, &r1),
           user.WriteLocation(o2, &r2), nullptr, nullptr, 0);
      char c1[8];
      memcpy(c1, record.code, 8);
      location(what, std::string(c1, 8).c_str());
    };
    // The order matters, as each case builds on the last: C000001 is inserted, renamed to C000002,
    // given a lower-case code and at last deleted. The refused cases between leave it alone. No
    // location with prefix C remains, so the sequence can run again on kept data.
    write("insert", "", LocationAt('C', 1));
    write("insert taken", "", LocationAt('L', 5));
    LocationRecord renamed = LocationAt('C', 2);
    write("rename", "C000001", renamed);
    write("rename missing", "C000009", LocationAt('C', 3));
    write("rename to taken", "C000002", LocationAt('L', 6));
    LocationRecord lower = renamed;
    memcpy(lower.code, "c000002 ", 8);
    write("letter case of the code", "C000002", lower);
    LocationRecord blank = LocationAt('C', 9);
    memset(blank.code, ' ', 8);
    write("blank code", "C000002", blank);
    Code(code, "c000002");
    Same("location_delete_code", lib.DeleteLocation(code), user.DeleteLocation(code), nullptr,
         nullptr, 0);
    location("deleted", "C000002");
  }
  {
    const auto write = [&](const char* what, const char* old_text, DoctorRecord record) {
      char o1[8], o2[8];
      Code(o1, old_text);
      memcpy(o2, o1, 8);
      DoctorRecord r1 = record, r2 = record;
      Same(std::string("doctor_write1_code ") + what, lib.WriteDoctor(o1, &r1),
           user.WriteDoctor(o2, &r2), nullptr, nullptr, 0);
      doctor(what, std::string(record.code, 8).c_str());
    };
    DoctorRecord changed = w.doctors[42];
    // Leading spaces must survive while trailing ones go, and the tag blanked below must read back
    // like one never set. The flags use the top bit, which would show a value read back with the
    // wrong sign or width.
    SetField(changed.tag2_text, 60, "  leading spaces kept, trailing not   ");
    memset(changed.tag1_text, ' ', sizeof changed.tag1_text);
    changed.flags = 0x8001;
    write("update", "D000042", changed);
    // D999998 is not in the data, so the update finds nothing to change. The case after it renames
    // 45 to the code of 44, which is taken.
    write("update missing", "D999998", w.doctors[43]);
    DoctorRecord taken = w.doctors[44];
    write("rename to taken", "D000045", taken);
  }
}

// ---- Benchmarks ---------------------------------------------------------------

bool g_full_sync_wanted[2] = {true, true};  // [0] full, [1] normal

void RunBenchmark(benchmark::State& state, CallId call, const std::string& side, int sync) {
  World& w = Get();
  Store& s = w.Side(side);
  if (kCalls[call].writes) {
    MarkWritten();
    // Before the timed loop, so the reload on the library side stays out of the time. Read calls
    // leave the mode as it is.
    s.SetFullSync(sync == 0);
  }
  static Outputs out;
  // Each run starts where the last stopped, so that an insert never meets its
  // own earlier record even when the cleanup is left out.
  static uint64_t next[kCallCount][3];
  const int side_no = side == "library" ? 0 : side == "user" ? 1 : 2;
  const uint64_t first = next[call][side_no];
  uint64_t i = first;
  // Google Benchmark calls this function several times to settle the number of iterations, and
  // each call goes through here with its own count.
  for (auto _ : state) Expect(Step(call, s, i++, out), call, s);
  next[call][side_no] = i;
  Cleanup(call, s, first, i);
}

std::string BenchName(int call, int sync, const char* side) {
  // Registration and summary both build names here, so they agree:
  // location_write1_code:insert/full/library for a write, doctor_list2/user for a read, which has
  // no durability part.
  std::string name = kCalls[call].name;
  if (kCalls[call].writes) name += sync == 0 ? "/full" : "/normal";
  return name + "/" + side;
}

void RegisterAll() {
  for (int c = 0; c < kCallCount; ++c) {
    for (int sync = 0; sync < 2; ++sync) {
      // A read has no durability in its name, so a second pass would register the same benchmark
      // twice.
      if (!kCalls[c].writes && sync == 1) continue;
      if (kCalls[c].writes && !g_full_sync_wanted[sync]) continue;
      for (const char* side : {"library", "user", "records"}) {
        if (std::string(side) == "records" && !kCalls[c].records_side) continue;
        const std::string s = side;
        // The captures are copies, because the function runs after these loops have ended.
        benchmark::RegisterBenchmark(BenchName(c, sync, side).c_str(),
                                     [c, s, sync](benchmark::State& state) {
                                       RunBenchmark(state, static_cast<CallId>(c), s, sync);
                                     })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
}

// Keeps each run's time per iteration; the summary takes the median of a
// benchmark's repetitions.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports means, medians and deviations as runs of another
      // type; taking those in would distort the median.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        ns_[run.run_name.function_name].push_back(
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) const {
    auto it = ns_.find(name);
    // A benchmark that was filtered out has no times, and 0 tells PrintSummary to leave it out.
    if (it == ns_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // The middle value for an odd count, the third of five; for an even count the mean of the
    // middle two.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> ns_;
};

void PrintSummary(const MedianCollector& collector) {
  printf("\nMedians of the repetitions; ratio = library / plain side.\n");
  printf("%-36s %11s %11s %7s %11s %7s\n", "call", "library", "user", "ratio", "records", "ratio");
  for (int c = 0; c < kCallCount; ++c) {
    for (int sync = 0; sync < 2; ++sync) {
      if (!kCalls[c].writes && sync == 1) continue;
      const double lib = collector.Median(BenchName(c, sync, "library"));
      const double user = collector.Median(BenchName(c, sync, "user"));
      const double records = collector.Median(BenchName(c, sync, "records"));
      // Without a library time there is nothing to compare, so the row is dropped. That covers
      // filtered calls and a durability not asked for.
      if (lib == 0) continue;
      std::string name = kCalls[c].name;
      if (kCalls[c].writes) name += sync == 0 ? " (full)" : " (normal)";
      // A dash stays where a side was not measured, such as the writes on the records side. A
      // ratio above 1 means that the library is slower.
      char user_col[32] = "-", user_ratio[16] = "-", rec_col[32] = "-", rec_ratio[16] = "-";
      if (user > 0) {
        snprintf(user_col, sizeof user_col, "%.2fus", user / 1000);
        snprintf(user_ratio, sizeof user_ratio, "%.2f", lib / user);
      }
      if (records > 0) {
        snprintf(rec_col, sizeof rec_col, "%.2fus", records / 1000);
        snprintf(rec_ratio, sizeof rec_ratio, "%.2f", lib / records);
      }
      printf("%-36s %9.2fus %11s %7s %11s %7s\n", name.c_str(), lib / 1000, user_col, user_ratio,
             rec_col, rec_ratio);
    }
  }
}

}  // namespace

namespace {

// Runs count calls from iteration first on, each expected to succeed.
void RunCalls(int call, Store& s, uint64_t first, uint64_t count) {
  static Outputs out;
  // The numbers first to first + count - 1; the caller cleans up the same range.
  for (uint64_t i = first; i < first + count; ++i) {
    Expect(Step(static_cast<CallId>(call), s, i, out), static_cast<CallId>(call), s);
  }
}

}  // namespace

// The profiled loop: callgrind collects only inside it (--toggle-collect),
// so the warming calls before it go through RunCalls alone.
extern "C" __attribute__((noinline)) void pelmarin_bench_profiled_calls(int call, void* store,
                                                                        uint64_t first,
                                                                        uint64_t count) {
  // The fixed C name, kept out of line, is what the profiler is told to look for; inlined or
  // mangled, the loop would not be found. The pointer must have been made from a Store pointer, as
  // it is cast straight back to one.
  RunCalls(call, *static_cast<Store*>(store), first, count);
}

namespace {

// Marks the begin and end of the profiled loop in a system-call trace: a
// write to no file, which does nothing and shows as itself.
void Marker(const char* text) {
  const ssize_t ignored = write(-1, text, strlen(text));
  (void)ignored;
}

int Profile(const std::string& call_name, const std::string& side, uint64_t iterations, bool marker,
            int sync) {
  int call = -1;
  // An exact match with a name in the table. The index found is also the CallId.
  for (int c = 0; c < kCallCount; ++c) {
    if (call_name == kCalls[c].name) call = c;
  }
  if (call < 0) {
    fprintf(stderr, "unknown call '%s' (--list-calls)\n", call_name.c_str());
    return 2;
  }
  Store& s = Get().Side(side);
  if (side == "records" && !kCalls[call].records_side) {
    fprintf(stderr, "%s is not measured on the records side\n", call_name.c_str());
    return 2;
  }
  if (kCalls[call].writes) {
    MarkWritten();
    // Any value but 1 is full, so both also profiles at full durability.
    s.SetFullSync(sync != 1);
  }
  // Warm: statements prepared, pages cached, files open.
  constexpr uint64_t kWarm = 50;
  // The warming numbers start at 1000000, away from the measured ones that start at 0. Inserted
  // locations get codes from N1000000 on and are removed before the measured loop begins.
  RunCalls(call, s, 1000000, kWarm);
  Cleanup(static_cast<CallId>(call), s, 1000000, 1000000 + kWarm);
  if (marker) Marker("pelmarin-bench-begin");
  pelmarin_bench_profiled_calls(call, &s, 0, iterations);
  if (marker) Marker("pelmarin-bench-end");
  // After the end marker, so that the deletes do not count among the measured system calls.
  Cleanup(static_cast<CallId>(call), s, 0, iterations);
  return 0;
}

bool TakeFlag(const char* arg, const char* name, std::string* value) {
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return false;
  // Accepts the name followed by an equals sign or by nothing, which gives an empty value. The
  // next argument is not taken as the value, and a longer name with the same start, such as
  // --synchronous for --sync, is not a match.
  if (arg[n] == '=') {
    *value = arg + n + 1;
    return true;
  }
  if (arg[n] == '\0') {
    *value = "";
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sync = "both", data_dir, profile, side = "library", iterations = "1000";
  bool fill_only = false, marker = false, list_calls = false;
  std::vector<char*> rest = {argv[0]};
  bool has_repetitions = false, has_min_time = false, has_interleaving = false;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeFlag(argv[i], "--sync", &value)) {
      sync = value;
    } else if (TakeFlag(argv[i], "--data", &value)) {
      data_dir = value;
    } else if (TakeFlag(argv[i], "--profile", &value)) {
      profile = value;
    } else if (TakeFlag(argv[i], "--side", &value)) {
      side = value;
    } else if (TakeFlag(argv[i], "--iterations", &value)) {
      iterations = value;
    } else if (strcmp(argv[i], "--fill-only") == 0) {
      fill_only = true;
    } else if (strcmp(argv[i], "--marker") == 0) {
      marker = true;
    } else if (strcmp(argv[i], "--list-calls") == 0) {
      list_calls = true;
    } else {
      // Notes which Google Benchmark options were given, by comparing their first 23, 20 or 38
      // characters, the lengths of the names. Defaults are added below just for those missing, so
      // the command line wins.
      has_repetitions |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
      has_min_time |= strncmp(argv[i], "--benchmark_min_time", 20) == 0;
      has_interleaving |= strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
      rest.push_back(argv[i]);
    }
  }
  if (list_calls) {
    for (const CallInfo& c : kCalls) printf("%s%s\n", c.name, c.writes ? " write" : "");
    // Before the data is made, so listing the names is quick and leaves no files.
    return 0;
  }
  if (sync != "full" && sync != "normal" && sync != "both") {
    fprintf(stderr, "--sync takes full, normal or both\n");
    return 2;
  }
  // Both stay true for both; full or normal turns the other one off.
  g_full_sync_wanted[0] = sync != "normal";
  g_full_sync_wanted[1] = sync != "full";

  MakeWorld(data_dir);
  int status = 0;
  if (!profile.empty()) {
    status = Profile(profile, side, strtoull(iterations.c_str(), nullptr, 10), marker,
                     sync == "normal" ? 1 : 0);
    DropWorld();
    return status;
  }
  // The outputs are compared where both sides hold the same records: on data
  // filled now, or kept since without a timed write.
  if (Get().filled_now || !std::filesystem::exists(Get().dir + "/written")) {
    CompareOutputs();
    if (g_mismatches != 0) {
      fprintf(stderr, "%d outputs differ between the library and the user side\n", g_mismatches);
      // Timing sides that answer differently would compare unlike work, so a mismatch ends the run
      // here, with status 1 and no benchmarks.
      DropWorld();
      return 1;
    }
    printf("outputs of the library and the user side: the same, byte for byte\n");
  } else {
    printf("outputs not compared: the data in %s was written by an earlier run\n",
           Get().dir.c_str());
  }
  if (fill_only) {
    DropWorld();
    return 0;
  }

  // Static and writable, because the argument list takes plain char pointers and must stay valid
  // while the benchmark library uses it.
  static char repetitions[] = "--benchmark_repetitions=5";
  static char min_time[] = "--benchmark_min_time=0.2";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  if (!has_repetitions) rest.push_back(repetitions);
  if (!has_min_time) rest.push_back(min_time);
  if (!has_interleaving) rest.push_back(interleaving);
  int rest_count = static_cast<int>(rest.size());
  // Added after the count is taken: like argv itself, the list ends in a null pointer that is not
  // counted.
  rest.push_back(nullptr);
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  // Registered after the options are parsed, as the loops there skip the durability that --sync
  // turned off.
  RegisterAll();
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintSummary(collector);
  benchmark::Shutdown();
  // Last, because the benchmarks use the world until the run is over; the summary needs just the
  // collected times.
  DropWorld();
  return status;
}
