// The exported functions end to end, beside the same logical work done with
// plain prepared SQLite statements on an equivalent schema of our own (one
// table per file, an index per key), in one run. The summary gives each
// pair's ratio and its target.
//
// Data: 10,000 doctors and 10,000 locations (alternate keys with groups of
// equal values), 200 areas of 50 links each. The first call after a load is
// measured on a data set of 100,000 locations.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

// With six-digit codes, the doctor and location counts must stay at or below 1,000,000. They must
// also share no factor with 7919, because Fill steps through the numbers by that prime and would
// otherwise repeat some and miss others.
constexpr int kDoctors = 10000;
constexpr int kLocations = 10000;
constexpr int kAreas = 200;
constexpr int kLinksPerArea = 50;
constexpr int kLargeLocations = 100000;
// The page statements in Plain spell this out as LIMIT 100, so a change here must be made in that
// SQL too, or the two sides would return pages of different sizes.
constexpr int kPage = 100;

// Fields have a fixed width, are padded with blanks and carry no terminating zero. Longer text is
// cut at width: "D000042" in an 8-byte field gets one trailing blank, while "ID000042" fills it
// exactly.
void SetField(void* field, size_t width, const std::string& text) {
  memset(field, ' ', width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// The zero padding makes byte order equal number order, so the record after L000099 in code order
// is L000100. The page benchmarks rely on this when they choose a start that has enough
// neighbours.
std::string CodeOf(const char* prefix, int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "%s%06d", prefix, i);
  return buf;
}

// Ten records share each alternate value, so the alternate walks cross
// groups of duplicates.
std::string AltOf(int i) { return "Name " + std::to_string((i * 7919) % (kDoctors / 10)); }

// One sequence serves all benchmarks and is not restarted between them, so the keys a benchmark
// draws depend on how many draws were made before it.
uint32_t g_rand = 4711;
// A linear congruential step, wrapping modulo 2^32, which unsigned arithmetic defines. The low 8
// bits are dropped because they repeat with short periods. From the seed 4711 the first state is
// 1749903380; shifted it is 6835560, so Random(10000) gives 5560. The result lies in 0..n-1, and n
// must be positive.
int Random(int n) {
  g_rand = g_rand * 1103515245u + 12345u;
  return static_cast<int>((g_rand >> 8) % static_cast<uint32_t>(n));
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/pelmarin-calls-bench.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) abort();
  return buffer.data();
}

// Detaches and attaches without naming a directory, so the library comes back on whichever one was
// set last. BM_FirstCallAfterLoad depends on that.
void Reload() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

// ---- The plain side -----------------------------------------------------------

struct Plain {
  // Opened with SQLITE_OPEN_NOMUTEX, so SQLite does no locking of its own for this connection: it
  // and its statements must not be used by two threads at once.
  sqlite3* db = nullptr;
  sqlite3_stmt* begin_read;
  sqlite3_stmt* begin_write;
  sqlite3_stmt* commit;
  sqlite3_stmt* doctor;
  sqlite3_stmt* ancillary;
  sqlite3_stmt* location;
  sqlite3_stmt* doctors_after;
  sqlite3_stmt* doctors_before;
  sqlite3_stmt* doctors_alt_after;
  sqlite3_stmt* locations_after;
  sqlite3_stmt* locations_before;
  sqlite3_stmt* locations_alt_after;
  sqlite3_stmt* links;
  sqlite3_stmt* delete_links;
  sqlite3_stmt* insert_link;
  // Drain copies the first column here without a bounds check, so this must hold the largest value
  // any drained statement returns. That is the 286-byte ancillary record; the doctor's main record
  // has 195 bytes.
  unsigned char out[400];

  // The tables must exist before this is called, since SQLite resolves their names while
  // preparing. The persistent flag tells SQLite that the statement will be kept and reused many
  // times.
  void Prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      abort();
    }
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
      abort();
    }
  }
  // For statements that return no rows. The reset makes the statement ready to run again but keeps
  // its bound values, so a parameter stays in force until it is bound anew.
  static void Run(sqlite3_stmt* stmt) {
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  // Steps a query to its end, copying what a caller would get.
  void Drain(sqlite3_stmt* stmt) {
    // Each row overwrites the one before, so out ends up with the last row. Only column 0 is
    // fetched; for the links query that is the code.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(stmt, 0);
      int n = sqlite3_column_bytes(stmt, 0);
      if (data != nullptr && n > 0) memcpy(out, data, static_cast<size_t>(n));
    }
    // Outside an explicit transaction this also ends the implicit read transaction that the first
    // step opened.
    sqlite3_reset(stmt);
  }

  // The order matters: the connection settings come first, then the schema, then the statements
  // that refer to it. Any failure aborts, as a half-built comparison would have no meaning.
  explicit Plain(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      abort();
    }
    // The record manager's connection settings.
    sqlite3_busy_timeout(db, 5000);
    // The journal mode cannot be switched to or from WAL inside a transaction, so this runs before
    // any BEGIN.
    Exec(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -8192; "
        "PRAGMA mmap_size = 268435456");
    // Each key has an index apart from its table, so a lookup by code searches the index first and
    // then fetches the row. The seq column in the alternate indexes gives records with equal alt
    // values a definite order.
    Exec(
        "CREATE TABLE IF NOT EXISTS doctors (code BLOB NOT NULL, alt BLOB NOT NULL, seq INTEGER, "
        "data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS doctors_code ON doctors (code);"
        "CREATE INDEX IF NOT EXISTS doctors_alt ON doctors (alt, seq);"
        "CREATE TABLE IF NOT EXISTS ancillary (code BLOB NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS ancillary_code ON ancillary (code);"
        "CREATE TABLE IF NOT EXISTS locations (code BLOB NOT NULL, alt BLOB NOT NULL, "
        "seq INTEGER, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS locations_code ON locations (code);"
        "CREATE INDEX IF NOT EXISTS locations_alt ON locations (alt, seq);"
        "CREATE TABLE IF NOT EXISTS links (area INTEGER NOT NULL, code BLOB NOT NULL, "
        "value INTEGER NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS links_key ON links (area, code);");
    // A plain BEGIN is deferred and takes its snapshot at the first read, which suits the read
    // benchmarks. BEGIN IMMEDIATE claims the write lock at once, before the delete and inserts of
    // a link replacement.
    Prepare("BEGIN", &begin_read);
    Prepare("BEGIN IMMEDIATE", &begin_write);
    Prepare("COMMIT", &commit);
    Prepare("SELECT data FROM doctors WHERE code = ?1", &doctor);
    Prepare("SELECT data FROM ancillary WHERE code = ?1", &ancillary);
    Prepare("SELECT data FROM locations WHERE code = ?1", &location);
    Prepare("SELECT data FROM doctors WHERE code > ?1 ORDER BY code LIMIT 100", &doctors_after);
    // Descending order makes the limit keep the 100 codes nearest below the start; ascending order
    // would return the first 100 of the table instead.
    Prepare("SELECT data FROM doctors WHERE code < ?1 ORDER BY code DESC LIMIT 100",
            &doctors_before);
    // The pair comparison resumes inside a group of equal values. After ("Name 598", 20) come the
    // rows of "Name 598" with a seq above 20, then the next name. Comparing alt alone would skip
    // the rest of the group.
    Prepare("SELECT data FROM doctors WHERE (alt, seq) > (?1, ?2) ORDER BY alt, seq LIMIT 100",
            &doctors_alt_after);
    Prepare("SELECT data FROM locations WHERE code > ?1 ORDER BY code LIMIT 100", &locations_after);
    Prepare("SELECT data FROM locations WHERE code < ?1 ORDER BY code DESC LIMIT 100",
            &locations_before);
    Prepare("SELECT data FROM locations WHERE (alt, seq) > (?1, ?2) ORDER BY alt, seq LIMIT 100",
            &locations_alt_after);
    Prepare("SELECT code, value FROM links WHERE area = ?1 ORDER BY code", &links);
    Prepare("DELETE FROM links WHERE area = ?1", &delete_links);
    Prepare("INSERT INTO links (area, code, value) VALUES (?1, ?2, ?3)", &insert_link);
  }
};

// ---- The data -------------------------------------------------------------------

struct Data {
  // Root of everything the run creates: the library's files in "set", the plain database
  // "plain.db" and the large data set in "large". Removing this one directory at the end therefore
  // removes them all.
  std::string dir;
  std::string large_dir;
  Plain* plain = nullptr;
  // The number the library gave the first area. Fill and the link benchmarks treat the kAreas
  // numbers from here on as consecutive.
  int32_t first_area = 0;
};

// Null until the first call of Get. main uses the same test to tell whether there is anything to
// detach and delete.
Data* g_data = nullptr;

// Depends on i alone, so both sides can be filled from separate calls and still hold the same
// records. For 42 the code is D000042, the flags are 42 & 7 = 2, and text_a is "Name 598", because
// 42 * 7919 = 332598 leaves 598 modulo 1000.
DoctorRecord DoctorAt(int i) {
  DoctorRecord d;
  memset(&d, 0, sizeof d);
  SetField(d.code, 8, CodeOf("D", i));
  d.flags = static_cast<uint16_t>(i & 7);
  SetField(d.id, 20, CodeOf("ID", i));
  SetField(d.text_a, 30, AltOf(i));
  SetField(d.text_b, 30, "Street " + std::to_string(i));
  SetField(d.tag1_text, 60, "Tagged text of doctor " + std::to_string(i));
  SetField(d.tag7_text, 20, "Tag seven");
  return d;
}

// The prefix keeps the data sets apart: L for the normal one, B for the large one. The text takes
// one of 1,000 values in both, so ten locations share each in the normal set and a hundred in the
// large one.
LocationRecord LocationAt(const char* prefix, int i) {
  LocationRecord l;
  memset(&l, 0, sizeof l);
  SetField(l.code, 8, CodeOf(prefix, i));
  l.flags = static_cast<uint16_t>(i & 3);
  SetField(l.text, 30, AltOf(i));
  return l;
}

// Entries come in ascending code order with gaps of 37: L000000, L000037, L000074 and so on. The
// two variants differ in their first letter and so never share a code, which means replacing one
// by the other leaves no link in place.
std::vector<AreaLocationEntry> LinkSet(int variant, int n) {
  std::vector<AreaLocationEntry> links(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    SetField(links[static_cast<size_t>(i)].code, 8, CodeOf(variant ? "M" : "L", i * 37));
    links[static_cast<size_t>(i)].value = static_cast<uint16_t>(i);
  }
  return links;
}

// Needs g_data->plain to be open and the library to be attached to the "set" directory; Get
// arranges both. The library side is written first because the plain links use the area number it
// hands out.
void Fill() {
  char blank[8];
  // Records that do not exist yet are written with a blank code as the first argument; the write
  // benchmarks, which change existing records, pass the record's own code there.
  SetField(blank, 8, "");
  for (int n = 0; n < kDoctors; ++n) {
    // 7919 and 10000 have no common factor, so n = 0, 1, 2 gives 0, 7919, 5838 and each number
    // turns up exactly once. The records thus arrive scattered instead of in key order.
    const int i = static_cast<int>((static_cast<long long>(n) * 7919) % kDoctors);
    DoctorRecord d = DoctorAt(i);
    if (doctor_write1_code(blank, &d) != 0) abort();
  }
  for (int n = 0; n < kLocations; ++n) {
    const int i = static_cast<int>((static_cast<long long>(n) * 7919) % kLocations);
    LocationRecord l = LocationAt("L", i);
    if (location_write1_code(blank, &l) != 0) abort();
  }
  for (int a = 0; a < kAreas; ++a) {
    AreaRecord area;
    memset(&area, 0, sizeof area);
    SetField(area.name, 20, CodeOf("AREA", a));
    if (area_write1(&area) != 0) abort();
    // The record was zeroed before the write, so the number read here is the one area_write1
    // stored in it.
    if (a == 0) g_data->first_area = area.unique;
    std::vector<AreaLocationEntry> links = LinkSet(0, kLinksPerArea);
    if (area_set_locations(area.unique, links.data(), kLinksPerArea) != 0) abort();
  }

  // The same records in the plain tables, the record bytes alike in size.
  Plain& p = *g_data->plain;
  // One transaction around all the inserts; without it every single insert would be a commit of
  // its own.
  p.Exec("BEGIN");
  sqlite3_stmt* ins_doctor;
  sqlite3_stmt* ins_ancillary;
  sqlite3_stmt* ins_location;
  sqlite3_stmt* ins_link;
  p.Prepare("INSERT INTO doctors (code, alt, seq, data) VALUES (?1, ?2, ?3, ?4)", &ins_doctor);
  p.Prepare("INSERT INTO ancillary (code, data) VALUES (?1, ?2)", &ins_ancillary);
  p.Prepare("INSERT INTO locations (code, alt, seq, data) VALUES (?1, ?2, ?3, ?4)", &ins_location);
  p.Prepare("INSERT INTO links (area, code, value) VALUES (?1, ?2, ?3)", &ins_link);
  // The arrays give the plain rows their sizes, and whatever is not copied in stays zero. A
  // doctor's main record, for instance, takes the first 130 bytes of the struct and leaves 65 zero
  // bytes.
  unsigned char main_record[195] = {}, ancillary_record[286] = {}, location_record[68] = {};
  for (int n = 0; n < kDoctors; ++n) {
    const int i = static_cast<int>((static_cast<long long>(n) * 7919) % kDoctors);
    DoctorRecord d = DoctorAt(i);
    memcpy(main_record, &d, 130);
    // SQLITE_TRANSIENT makes SQLite take its own copy. The binding outlives the reset in Run,
    // whereas d is gone at the end of this pass.
    sqlite3_bind_blob(ins_doctor, 1, d.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins_doctor, 2, d.text_a, 30, SQLITE_TRANSIENT);
    // The insertion position serves as the sequence, so doctors with the same alternate value are
    // listed in the order they were written.
    sqlite3_bind_int(ins_doctor, 3, n);
    sqlite3_bind_blob(ins_doctor, 4, main_record, sizeof main_record, SQLITE_TRANSIENT);
    Plain::Run(ins_doctor);
    memcpy(ancillary_record, d.code, 8);
    memcpy(ancillary_record + 8, d.id, 20);
    sqlite3_bind_blob(ins_ancillary, 1, d.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins_ancillary, 2, ancillary_record, sizeof ancillary_record,
                      SQLITE_TRANSIENT);
    Plain::Run(ins_ancillary);
  }
  for (int n = 0; n < kLocations; ++n) {
    const int i = static_cast<int>((static_cast<long long>(n) * 7919) % kLocations);
    LocationRecord l = LocationAt("L", i);
    memcpy(location_record, &l, sizeof l);
    sqlite3_bind_blob(ins_location, 1, l.code, 8, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins_location, 2, l.text, 30, SQLITE_TRANSIENT);
    sqlite3_bind_int(ins_location, 3, n);
    sqlite3_bind_blob(ins_location, 4, location_record, sizeof location_record, SQLITE_TRANSIENT);
    Plain::Run(ins_location);
  }
  for (int a = 0; a < kAreas; ++a) {
    std::vector<AreaLocationEntry> links = LinkSet(0, kLinksPerArea);
    for (const AreaLocationEntry& e : links) {
      // Matches the library's numbering as long as the areas written above received consecutive
      // numbers.
      sqlite3_bind_int(ins_link, 1, g_data->first_area + a);
      sqlite3_bind_blob(ins_link, 2, e.code, 8, SQLITE_TRANSIENT);
      sqlite3_bind_int(ins_link, 3, e.value);
      Plain::Run(ins_link);
    }
  }
  sqlite3_finalize(ins_doctor);
  sqlite3_finalize(ins_ancillary);
  sqlite3_finalize(ins_location);
  sqlite3_finalize(ins_link);
  p.Exec("COMMIT");
}

// 100,000 locations written straight through the record manager in one
// transaction (the library's writes would take long for a first-call test).
void FillLarge(const std::string& dir) {
  std::string failed;
  if (pelmarin_tools::CreateStandardFiles(dir, &failed) != 0) abort();
  // Identifies the open file to the record manager, so this same block goes into every call from
  // the open to the close.
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  if (OpenRecordFile(nullptr, (dir + "/LOCATS2.DBF").c_str(), 0, block) != 0) abort();
  uint16_t length = 0;
  if (RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, block, nullptr, &length, nullptr,
                 PELMARIN_TRANSACTION_WRITE, 0) != 0) {
    abort();
  }
  for (int n = 0; n < kLargeLocations; ++n) {
    const int i = static_cast<int>((static_cast<long long>(n) * 7919) % kLargeLocations);
    LocationRecord l = LocationAt("B", i);
    // Laid out by hand: the code at 0, the flags at 8, eight blanks at 10, the text at 18 and
    // zeros from 48 to 67. The offsets have to agree with the file that CreateStandardFiles made.
    unsigned char record[68] = {};
    memcpy(record, l.code, 8);
    memcpy(record + 8, &l.flags, 2);
    memset(record + 10, ' ', 8);
    memcpy(record + 18, l.text, 30);
    unsigned char key[8];
    // The length is passed by address, so it is set again before each insert and does not rely on
    // what the previous call left there.
    length = sizeof record;
    if (RecordCall(PELMARIN_OP_INSERT, block, record, &length, key, 0, 0) != 0) abort();
  }
  length = 0;
  if (RecordCall(PELMARIN_OP_END_TRANSACTION, block, nullptr, &length, nullptr, 0, 0) != 0) {
    abort();
  }
  RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
}

// The directory is set between detach and attach, so it is in place before the next call opens the
// files. It is passed with a trailing slash, as in every other place that sets it here.
void UseLibraryOn(const std::string& dir) {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin_support_set_data_directory((dir + "/").c_str());
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

// Builds the data on the first call and returns at once afterwards. Each benchmark calls it ahead
// of its timed loop, so the build is never measured. An early return does not switch directories:
// a benchmark that moves the library elsewhere must move it back itself.
Data& Get() {
  if (g_data != nullptr) return *g_data;
  // Assigned before the filling starts, because Fill reaches the plain connection and stores the
  // first area number through this pointer.
  g_data = new Data();
  g_data->dir = MakeTempDir();
  std::string failed;
  if (pelmarin_tools::CreateStandardFiles(g_data->dir + "/set", &failed) != 0) abort();
  g_data->plain = new Plain(g_data->dir + "/plain.db");
  UseLibraryOn(g_data->dir + "/set");
  Fill();
  g_data->large_dir = g_data->dir + "/large";
  FillLarge(g_data->large_dir);
  // The benchmarks other than BM_FirstCallAfterLoad expect the library on the small set, so they
  // start from a fresh load of it.
  UseLibraryOn(g_data->dir + "/set");
  return *g_data;
}

// ---- Benchmarks -----------------------------------------------------------------

void BM_DoctorRead_Library(benchmark::State& state) {
  Get();
  DoctorRecord d;
  for (auto _ : state) {
    char code[8];
    SetField(code, 8, CodeOf("D", Random(kDoctors)));
    // Every drawn code was written by Fill, so any other result than 0 means the run is broken and
    // its times worthless.
    if (doctor_read1by_code(code, &d) != 0) abort();
  }
}
BENCHMARK(BM_DoctorRead_Library);

void BM_DoctorRead_Plain(benchmark::State& state) {
  Plain& p = *Get().plain;
  for (auto _ : state) {
    char code[8];
    SetField(code, 8, CodeOf("D", Random(kDoctors)));
    // The two lookups share one transaction, so both records come from the same snapshot and the
    // locks are taken once.
    Plain::Run(p.begin_read);
    // No copy is needed here: code lives until the statement has run, and the next pass binds it
    // again before stepping.
    sqlite3_bind_blob(p.doctor, 1, code, 8, SQLITE_STATIC);
    p.Drain(p.doctor);
    sqlite3_bind_blob(p.ancillary, 1, code, 8, SQLITE_STATIC);
    p.Drain(p.ancillary);
    Plain::Run(p.commit);
  }
}
BENCHMARK(BM_DoctorRead_Plain);

void BM_LocationRead_Library(benchmark::State& state) {
  Get();
  LocationRecord l;
  for (auto _ : state) {
    char code[8];
    SetField(code, 8, CodeOf("L", Random(kLocations)));
    if (location_read1by_code(code, &l) != 0) abort();
  }
}
BENCHMARK(BM_LocationRead_Library);

void BM_LocationRead_Plain(benchmark::State& state) {
  Plain& p = *Get().plain;
  for (auto _ : state) {
    char code[8];
    SetField(code, 8, CodeOf("L", Random(kLocations)));
    sqlite3_bind_blob(p.location, 1, code, 8, SQLITE_STATIC);
    p.Drain(p.location);
  }
}
BENCHMARK(BM_LocationRead_Plain);

// A 100-entry page after (mode 2) or before (mode 3) a random record.
template <typename Entry, typename List>
void LibraryPage(benchmark::State& state, const char* prefix, int records, int32_t mode,
                 int32_t alt, List list) {
  Get();
  std::vector<Entry> out(kPage);
  for (auto _ : state) {
    char start[8];
    // Keeps at least a page of records on either side in code order. With 10,000 records the start
    // lies in 100..9899, so even the extremes have 100 records before or after them.
    SetField(start, 8, CodeOf(prefix, kPage + Random(records - 2 * kPage)));
    if (list(mode, start, alt, out.data()) != 0) abort();
    // Only checked in code order. In the alternate order the record's number says nothing about
    // its position, so a start near the end may rightly give a short page.
    if (alt == 0 && out[kPage - 1].code[0] == 0) abort();  // a full page
  }
}

// This adapter and the next give the two list functions one signature, so that LibraryPage can
// take either of them.
int32_t ListDoctors(int32_t mode, char* start, int32_t alt, DoctorListEntry* out) {
  return doctor_list2(0, 0, mode, start, alt, out, kPage);
}
int32_t ListLocations(int32_t mode, char* start, int32_t alt, LocationRecord* out) {
  return location_list1(0, 0, mode, start, alt, out, kPage);
}

void BM_DoctorPageAfter_Library(benchmark::State& s) {
  LibraryPage<DoctorListEntry>(s, "D", kDoctors, 2, 0, ListDoctors);
}
void BM_DoctorPageBefore_Library(benchmark::State& s) {
  LibraryPage<DoctorListEntry>(s, "D", kDoctors, 3, 0, ListDoctors);
}
void BM_DoctorPageAltAfter_Library(benchmark::State& s) {
  LibraryPage<DoctorListEntry>(s, "D", kDoctors, 2, 1, ListDoctors);
}
void BM_LocationPageAfter_Library(benchmark::State& s) {
  LibraryPage<LocationRecord>(s, "L", kLocations, 2, 0, ListLocations);
}
void BM_LocationPageBefore_Library(benchmark::State& s) {
  LibraryPage<LocationRecord>(s, "L", kLocations, 3, 0, ListLocations);
}
void BM_LocationPageAltAfter_Library(benchmark::State& s) {
  LibraryPage<LocationRecord>(s, "L", kLocations, 2, 1, ListLocations);
}
BENCHMARK(BM_DoctorPageAfter_Library);
BENCHMARK(BM_DoctorPageBefore_Library);
BENCHMARK(BM_DoctorPageAltAfter_Library);
BENCHMARK(BM_LocationPageAfter_Library);
BENCHMARK(BM_LocationPageBefore_Library);
BENCHMARK(BM_LocationPageAltAfter_Library);

// The plain page: the start record found by its code, then one statement
// that returns the page (with the alternate order, from the start record's
// alternate value and sequence).
void PlainPage(benchmark::State& state, const char* prefix, int records, sqlite3_stmt* find,
               sqlite3_stmt* page, bool alt) {
  // find is used only when alt is set; the code-order benchmarks pass null for it.
  Plain& p = *Get().plain;
  for (auto _ : state) {
    char start[8];
    SetField(start, 8, CodeOf(prefix, kPage + Random(records - 2 * kPage)));
    Plain::Run(p.begin_read);
    if (alt) {
      sqlite3_bind_blob(find, 1, start, 8, SQLITE_STATIC);
      if (sqlite3_step(find) != SQLITE_ROW) abort();
      // The pointer from sqlite3_column_blob is valid only until find is stepped or reset, and the
      // reset comes before the page runs, so SQLite has to copy the value.
      sqlite3_bind_blob(page, 1, sqlite3_column_blob(find, 0), sqlite3_column_bytes(find, 0),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(page, 2, sqlite3_column_int64(find, 1));
      sqlite3_reset(find);
    } else {
      sqlite3_bind_blob(page, 1, start, 8, SQLITE_STATIC);
    }
    p.Drain(page);
    Plain::Run(p.commit);
  }
}

sqlite3_stmt* g_doctor_alt_of = nullptr;
sqlite3_stmt* g_location_alt_of = nullptr;

void PrepareAltLookups() {
  Plain& p = *Get().plain;
  // The benchmark library may call a benchmark function several times while it settles the
  // iteration count; this test keeps the statements from being prepared again. They are always set
  // together, so checking one is enough.
  if (g_doctor_alt_of == nullptr) {
    p.Prepare("SELECT alt, seq FROM doctors WHERE code = ?1", &g_doctor_alt_of);
    p.Prepare("SELECT alt, seq FROM locations WHERE code = ?1", &g_location_alt_of);
  }
}

void BM_DoctorPageAfter_Plain(benchmark::State& s) {
  PlainPage(s, "D", kDoctors, nullptr, Get().plain->doctors_after, false);
}
void BM_DoctorPageBefore_Plain(benchmark::State& s) {
  PlainPage(s, "D", kDoctors, nullptr, Get().plain->doctors_before, false);
}
void BM_DoctorPageAltAfter_Plain(benchmark::State& s) {
  PrepareAltLookups();
  PlainPage(s, "D", kDoctors, g_doctor_alt_of, Get().plain->doctors_alt_after, true);
}
void BM_LocationPageAfter_Plain(benchmark::State& s) {
  PlainPage(s, "L", kLocations, nullptr, Get().plain->locations_after, false);
}
void BM_LocationPageBefore_Plain(benchmark::State& s) {
  PlainPage(s, "L", kLocations, nullptr, Get().plain->locations_before, false);
}
void BM_LocationPageAltAfter_Plain(benchmark::State& s) {
  PrepareAltLookups();
  PlainPage(s, "L", kLocations, g_location_alt_of, Get().plain->locations_alt_after, true);
}
BENCHMARK(BM_DoctorPageAfter_Plain);
BENCHMARK(BM_DoctorPageBefore_Plain);
BENCHMARK(BM_DoctorPageAltAfter_Plain);
BENCHMARK(BM_LocationPageAfter_Plain);
BENCHMARK(BM_LocationPageBefore_Plain);
BENCHMARK(BM_LocationPageAltAfter_Plain);

void BM_GetLinks50_Library(benchmark::State& state) {
  const int32_t first = Get().first_area;
  AreaLocationEntry out[kLinksPerArea];
  for (auto _ : state) {
    if (area_get_locations(first + Random(kAreas), out, kLinksPerArea) != 0) abort();
    // The last slot is filled only if all 50 links of the area came back.
    if (out[kLinksPerArea - 1].code[0] == 0) abort();
  }
}
BENCHMARK(BM_GetLinks50_Library);

void BM_GetLinks50_Plain(benchmark::State& state) {
  Plain& p = *Get().plain;
  const int32_t first = Get().first_area;
  for (auto _ : state) {
    sqlite3_bind_int(p.links, 1, first + Random(kAreas));
    p.Drain(p.links);
  }
}
BENCHMARK(BM_GetLinks50_Plain);

// Replaces the 20 links of an area by another 20 (the two sets take turns).
void BM_SetLinks20_Library(benchmark::State& state) {
  Get();
  // The sets have no code in common, so once the area is filled, each call has to remove 20 links
  // and insert 20.
  const std::vector<AreaLocationEntry> sets[2] = {LinkSet(0, 20), LinkSet(1, 20)};
  const int32_t area = 100000;  // an area of its own
  int turn = 0;
  for (auto _ : state) {
    if (area_set_locations(area, sets[turn].data(), 20) != 0) abort();
    turn ^= 1;
  }
}
BENCHMARK(BM_SetLinks20_Library);

void BM_SetLinks20_Plain(benchmark::State& state) {
  Plain& p = *Get().plain;
  const std::vector<AreaLocationEntry> sets[2] = {LinkSet(0, 20), LinkSet(1, 20)};
  const int32_t area = 100000;
  int turn = 0;
  for (auto _ : state) {
    // The same replacement spelled out: lock, delete the area's rows, insert the new ones, commit.
    // The lone commit keeps the 20 inserts from being paid for one by one.
    Plain::Run(p.begin_write);
    sqlite3_bind_int(p.delete_links, 1, area);
    Plain::Run(p.delete_links);
    for (const AreaLocationEntry& e : sets[turn]) {
      sqlite3_bind_int(p.insert_link, 1, area);
      // The codes belong to sets, which outlives the loop, so SQLite can read them in place.
      sqlite3_bind_blob(p.insert_link, 2, e.code, 8, SQLITE_STATIC);
      sqlite3_bind_int(p.insert_link, 3, e.value);
      Plain::Run(p.insert_link);
    }
    Plain::Run(p.commit);
    turn ^= 1;
  }
}
BENCHMARK(BM_SetLinks20_Plain);

// One changed field of an existing doctor (its main and ancillary record)
// and of an existing location: writes whose time is mostly the commit, so
// that a run with PELMARIN_SYNC=full (each commit waits for the disk) and
// one with PELMARIN_SYNC=normal show what durability against a power loss
// costs.
void BM_DoctorWrite_Library(benchmark::State& state) {
  Get();
  DoctorRecord d = DoctorAt(42);
  int turn = 0;
  for (auto _ : state) {
    // Fill stored "Street 42", and the loop starts with "Square 42"; alternating the two makes
    // each write differ from the one before it.
    SetField(d.text_b, 30, turn ? "Street 42" : "Square 42");
    if (doctor_write1_code(d.code, &d) != 0) abort();
    turn ^= 1;
  }
}
BENCHMARK(BM_DoctorWrite_Library);

void BM_LocationWrite_Library(benchmark::State& state) {
  Get();
  LocationRecord l = LocationAt("L", 42);
  int turn = 0;
  for (auto _ : state) {
    l.flags = static_cast<uint16_t>(turn);
    if (location_write1_code(l.code, &l) != 0) abort();
    turn ^= 1;
  }
}
BENCHMARK(BM_LocationWrite_Library);

// The first call after a load opens the five files (one database) of a data
// set of 100,000 locations.
void BM_FirstCallAfterLoad(benchmark::State& state) {
  const std::string large = Get().large_dir;
  // Set once before the loop; the Reload in each pass then brings the library up on this
  // directory.
  pelmarin_support_set_data_directory((large + "/").c_str());
  LocationRecord l;
  for (auto _ : state) {
    // The detach, the attach and the making of the code stay out of the time, which leaves the
    // first call with its opening of the files.
    state.PauseTiming();
    Reload();
    char code[8];
    SetField(code, 8, CodeOf("B", Random(kLargeLocations)));
    state.ResumeTiming();
    if (location_read1by_code(code, &l) != 0) abort();
  }
  // Puts the library back on the small set, since Get will not do so for a benchmark that runs
  // later.
  UseLibraryOn(Get().dir + "/set");
}
BENCHMARK(BM_FirstCallAfterLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pelmarin_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  printf("\n%-22s %12s %12s %8s %8s\n", "call", "library", "plain", "ratio", "target");
  // The names are joined with "BM_" and "_Library" or "_Plain" and looked up as they stand. A
  // benchmark given arguments would report under a longer name and drop out of the table. A target
  // of 0 means the ratio is shown without a verdict.
  const struct {
    const char* name;
    double target;
  } rows[] = {{"DoctorRead", 1.5},       {"LocationRead", 0},         {"DoctorPageAfter", 2},
              {"DoctorPageBefore", 2},   {"DoctorPageAltAfter", 2},   {"LocationPageAfter", 2},
              {"LocationPageBefore", 2}, {"LocationPageAltAfter", 2}, {"GetLinks50", 2},
              {"SetLinks20", 2}};
  for (const auto& row : rows) {
    const double ours = collector.Time(std::string("BM_") + row.name + "_Library");
    const double plain = collector.Time(std::string("BM_") + row.name + "_Plain");
    // Either time is 0 when a filter left that benchmark out; the row is skipped, which also
    // avoids dividing by zero.
    if (ours == 0 || plain == 0) continue;
    const double ratio = ours / plain;
    // With 3000 ns against 2000 ns the ratio is 1.50, which for DoctorRead just meets its target
    // of 1.5 and prints "ok".
    printf("%-22s %10.0fns %10.0fns %8.2f %8s\n", row.name, ours, plain, ratio,
           row.target > 0 ? (ratio <= row.target ? "ok" : "MISSED") : "-");
  }
  // Only the exact value "normal" is reported as such; an unset variable or any other value is
  // shown as "full".
  const char* sync = getenv("PELMARIN_SYNC");
  printf("writes with PELMARIN_SYNC=%s: doctor %.0f us, location %.0f us\n",
         sync != nullptr && strcmp(sync, "normal") == 0 ? "normal" : "full",
         collector.Time("BM_DoctorWrite_Library") / 1000,
         collector.Time("BM_LocationWrite_Library") / 1000);
  const double first = collector.Time("BM_FirstCallAfterLoad");
  if (first > 0) {
    // Times are kept in nanoseconds: dividing by 1000 gives microseconds, and 1.5e6 is the 1500 us
    // target.
    printf("first call after load, 100,000 records: %.0f us (target 1500 us) %s\n", first / 1000,
           first <= 1.5e6 ? "ok" : "MISSED");
  }
  benchmark::Shutdown();
  if (g_data != nullptr) {
    // The library lets go of its files before the directory under them is deleted. The error_code
    // overload reports a failed removal without throwing, so cleanup cannot change the exit
    // status.
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(g_data->dir, ignored);
  }
  return 0;
}
