// The record manager and the library on PostgreSQL, beside raw libpq
// prepared statements (binary parameters and results) doing the same work on
// the same tables, in one run. Prints each operation's mean time, the raw
// time and their ratio, and the round trips to the server of each.
//
// Needs a server: PELMARIN_PG_TEST_SERVICE names a libpq service of a role
// that may create a schema, e.g.
//   scripts/pg-server run build/pg_bench
#include <dlfcn.h>
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

// Fills a new PostgreSQL schema through the library, then times library and record manager calls
// beside hand-written libpq statements and prints both with their ratio. Time and TimeCall run
// lambdas and return a Measure, whose round trips come from a process-wide counter fed by the send
// and recv defined below, so one side runs at a time. The order in main matters: the raw
// statements need the tables the fill made, and later write tests reuse rows and counters of
// earlier ones. The schema is dropped once the files are closed.
constexpr int kLocations = 20000;
constexpr int kDoctors = 2000;
// Start codes for pages are drawn below kLocations - kPage, so that a full page follows each.
constexpr int kPage = 100;
constexpr uint16_t kLocationLength = 68;

// Microseconds on the monotonic clock, so the limit of 300000 below is 0.3 s.
double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Round trips to the server: a send() that a recv() follows (libpq's), so
// that what is sent without waiting for its answer counts with the request
// that reads it. A machine shared with other work cannot blur them as it
// blurs the times.
std::atomic<long> g_sends{0};
// Set by send and cleared by the next recv, which then counts: three sends followed by two recvs
// make one trip.
std::atomic<bool> g_sent{false};

struct Measure {
  double us;     // mean microseconds per iteration
  double sends;  // mean round trips per iteration
};

// Mean microseconds and round trips of body over enough iterations to take
// about 0.3 s.
Measure Time(const std::function<void(int)>& body) {
  // Untimed calls keep first-call costs out of the mean. They have their effects all the same:
  // rows inserted here stay in the tables.
  for (int i = 0; i < 50; ++i) body(i);
  int n = 0;
  const long sends = g_sends.load();
  const double start = Now();
  double now = start;
  // Runs until both 0.3 s and 200 calls are reached. The clock reading after each call is part of
  // the measured time.
  while (now - start < 300000 || n < 200) {
    body(n++);
    now = Now();
  }
  return {(now - start) / n, static_cast<double>(g_sends.load() - sends) / n};
}

// Mean microseconds and round trips of call alone, with setup (neither
// timed nor counted) before each, over about 0.3 s.
Measure TimeCall(const std::function<void()>& setup, const std::function<void()>& call) {
  double total = 0;
  long sends = 0;
  int n = 0;
  // Taken before the warm-up, so those 20 pairs and each later setup use up part of the 0.3 s. The
  // floor of 100 calls keeps a slow operation from being averaged over a few.
  const double start = Now();
  for (int i = 0; i < 20; ++i) {
    setup();
    call();
  }
  while (Now() - start < 300000 || n < 100) {
    setup();
    // Read after setup, so the trips setup made are left out.
    const long s0 = g_sends.load();
    const double t0 = Now();
    call();
    total += Now() - t0;
    sends += g_sends.load() - s0;
    ++n;
  }
  return {total / n, static_cast<double>(sends) / n};
}

// bytes as a bytea literal.
std::string Bytea(const void* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out = "'\\x";
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out + "'::bytea";
}

// Writes exactly 8 bytes and no terminator: L and 42 give L0000042. A number above 9999999 would
// lose its last digit.
void Code(char prefix, int i, char* out) {
  char buf[16];
  snprintf(buf, sizeof buf, "%c%07d", prefix, i);
  memcpy(out, buf, 8);
}

void Fail(const char* what) {
  fprintf(stderr, "pg_bench: %s\n", what);
  exit(1);
}

// A raw connection with prepared statements.
struct Raw {
  // Opened and finished by main, not by this struct. Prepared statements last as long as this
  // connection.
  PGconn* conn = nullptr;
  // The text goes out as one simple query, so several statements joined by semicolons cost one
  // round trip. PQexec returns the last result, or the error at which the server stopped.
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(conn));
      exit(1);
    }
    PQclear(r);
  }
  // types fixes the parameter types, so the server reads the binary values of Run in the form
  // meant.
  void Prepare(const char* name, const std::string& sql, int n, const Oid* types) {
    PGresult* r = PQprepare(conn, name, sql.c_str(), n, types);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(conn));
      exit(1);
    }
    PQclear(r);
  }
  // Runs a prepared statement with binary parameters and results; returns
  // the row count.
  int Run(const char* name, int n, const char* const* values, const int* lengths) {
    // Eight entries, so n may be at most 8. The 1 means binary, for parameters here and for
    // results in the call below.
    static const int formats[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    PGresult* r = PQexecPrepared(conn, name, n, values, lengths, formats, 1);
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      fprintf(stderr, "%s: %s", name, PQerrorMessage(conn));
      exit(1);
    }
    const int rows = PQntuples(r);
    PQclear(r);
    return rows;
  }
  // First column of the first row, as text. An empty string means no row or a failed statement,
  // since an error result holds no rows.
  std::string Value(const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    std::string v = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return v;
  }
};

struct Line {
  const char* what;
  Measure ours;
  Measure raw;
  const char* raw_what;
};

}  // namespace

// Notes, then forwards, every send() and recv() of libpq (the executable's
// definitions come first for the libraries it loads).
extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
  using Send = ssize_t (*)(int, const void*, size_t, int);
  // RTLD_NEXT finds the definition after this one, the C library's; calling send by name here
  // would recurse without end. The lookup is done once.
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  g_sent.store(true, std::memory_order_relaxed);
  return real(fd, buf, n, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  using Recv = ssize_t (*)(int, void*, size_t, int);
  static const Recv real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
  // Testing and clearing in one step means an answer read in several pieces counts once, whichever
  // connection of the process it came on.
  if (g_sent.exchange(false, std::memory_order_relaxed)) {
    g_sends.fetch_add(1, std::memory_order_relaxed);
  }
  return real(fd, buf, n, flags);
}

int main() {
  const char* service = getenv("PELMARIN_PG_TEST_SERVICE");
  // Without a server the program ends with status 0, so a script does not take the skip for a
  // failure.
  if (service == nullptr || service[0] == '\0') {
    printf("pg_bench: skipped, no server (PELMARIN_PG_TEST_SERVICE is not set)\n");
    return 0;
  }
  const std::string schema = "bench_" + std::to_string(getpid());
  // For service test and process 123 this gives pg:test/bench_123/; file names are appended
  // directly, hence the final slash.
  const std::string data_set = std::string("pg:") + service + "/" + schema + "/";
  Raw raw;
  raw.conn = PQconnectdb((std::string("service=") + service).c_str());
  if (PQstatus(raw.conn) != CONNECTION_OK) Fail("cannot connect");
  // Dropping with CASCADE makes the server send notices, which libpq would otherwise print to
  // standard error.
  PQsetNoticeProcessor(
      raw.conn, [](void*, const char*) {}, nullptr);
  // Process ids come round again, so a schema left under this name is cleared first.
  raw.Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  std::string failed;
  if (pelmarin_tools::CreateStandardFiles(data_set, &failed) != 0) Fail("cannot create files");

  // Fill through the library.
  pelmarin_support_set_data_directory(data_set.c_str());
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  const double fill_start = Now();
  // Eight blanks as the old code go with writing a new record, here and in the tests below.
  char blank[8];
  memset(blank, ' ', 8);
  for (int i = 0; i < kLocations; ++i) {
    LocationRecord l;
    memset(&l, ' ', sizeof l);
    Code('L', i, l.code);
    l.flags = static_cast<uint16_t>(i);
    if (location_write1_code(blank, &l) != 0) Fail("location write");
  }
  // Mean per location, with the building of each record included; the heading of the report shows
  // it.
  const double location_write = (Now() - fill_start) / kLocations;
  for (int i = 0; i < kDoctors; ++i) {
    DoctorRecord d;
    memset(&d, ' ', sizeof d);
    Code('D', i, d.code);
    // ID followed by an 8-byte code: doctor 42 gets IDI0000042, so ids differ just as the codes
    // do.
    memcpy(d.id, "ID", 2);
    Code('I', i, d.id + 2);
    // Zero-filled, unlike the blank-filled fields, so the text ends in a zero byte.
    memset(d.tag1_text, 0, sizeof d.tag1_text);
    memcpy(d.tag1_text, "tagged", 6);
    if (doctor_write1_code(blank, &d) != 0) Fail("doctor write");
  }

  // A file's row in record_files holds an id, and id 3 leads to the table records_3 of the schema.
  auto table = [&](const char* file) {
    return schema + ".records_" +
           raw.Value("SELECT id FROM " + schema + ".record_files WHERE name = '" + file + "'");
  };
  const std::string locations = table("LOCATS2.DBF"), doctors = table("DOCTORS2.DBF"),
                    ancillary = table("DOCANCIL.DBF");
  const Oid bytea = 17, int8 = 20;
  const Oid b1[1] = {bytea};
  raw.Prepare("one", "SELECT 1", 0, nullptr);
  // The raw lookups fetch the whole record, not just its presence. The update test reads pos, ver
  // and data as columns 0 to 2, so their order matters.
  raw.Prepare("loc", "SELECT pos, ver, data, k0, s0 FROM " + locations + " WHERE k0 = $1", 1, b1);
  raw.Prepare("doc", "SELECT pos, ver, data, k0, s0 FROM " + doctors + " WHERE k0 = $1", 1, b1);
  raw.Prepare("anc", "SELECT pos, ver, data, k0, s0 FROM " + ancillary + " WHERE k0 = $1", 1, b1);
  raw.Prepare("page",
              "SELECT pos, ver, data, k0, s0 FROM " + locations +
                  " WHERE k0 >= $1 ORDER BY k0 LIMIT " + std::to_string(kPage),
              1, b1);
  // INCLUDING ALL brings the indexes but no rows, so raw inserts do the same kind of index work
  // without touching the library's table.
  raw.Exec("CREATE TABLE " + schema + ".raw_copy (LIKE " + locations + " INCLUDING ALL)");
  std::string cols = "ver, data", params = "1, $1";
  std::vector<Oid> ins_types = {bytea};
  const int location_keys =
      atoi(raw.Value("SELECT key_count FROM " + schema + ".record_files WHERE name = 'LOCATS2.DBF'")
               .c_str());
  // Three keys give the columns ver, data, k0, s0, k1, s1, k2, s2 and the values 1, $1, $2, 0, $3,
  // 0, $4, 0. As $1 is the data, key k is parameter k + 2.
  for (int k = 0; k < location_keys; ++k) {
    cols += ", k" + std::to_string(k) + ", s" + std::to_string(k);
    params += ", $" + std::to_string(2 + k) + ", 0";
    ins_types.push_back(bytea);
  }
  raw.Prepare(
      "ins",
      "INSERT INTO " + schema + ".raw_copy (" + cols + ") VALUES (" + params + ") RETURNING pos",
      1 + location_keys, ins_types.data());
  const Oid upd_types[3] = {bytea, int8, int8};
  // With the version in the condition, the update finds no row if another writer changed it after
  // it was read.
  raw.Prepare("upd",
              "UPDATE " + locations + " SET ver = ver + 1, data = $1 WHERE pos = $2 AND ver = $3",
              3, upd_types);

  // The record manager on LOCATS2.DBF and DOCTORS2.DBF.
  unsigned char loc_block[PELMARIN_POSITION_BLOCK_SIZE], doc_block[PELMARIN_POSITION_BLOCK_SIZE];
  int32_t keys[PELMARIN_MAX_KEYS];
  // Each file gets a position block of its own, and later calls pass the block of the file they
  // work on.
  if (OpenRecordFile(keys, (data_set + "LOCATS2.DBF").c_str(), 0, loc_block) != 0 ||
      OpenRecordFile(keys, (data_set + "DOCTORS2.DBF").c_str(), 0, doc_block) != 0) {
    Fail("open");
  }
  // Shared by the calls made through the lambda below, so what a read leaves in rec is what a
  // following update sends.
  unsigned char rec[400], key[100];
  uint16_t len = 0;
  auto call = [&](int32_t op, unsigned char* block, uint16_t length, int key_number) {
    // RecordCall receives the address of len, so the length is set afresh for each call.
    len = length;
    return RecordCall(op, block, rec, &len, key, key_number, keys[0]);
  };
  unsigned int seed = 1;
  auto random_code = [&seed](char prefix, int n, char* out) {
    // Unsigned arithmetic wraps, as the generator needs, and the shift drops the low bits, which
    // repeat soonest. Seed 1 turns into 1103527590, shifted 4310654, and modulo 20000 that gives
    // L0010654.
    seed = seed * 1103515245u + 12345u;
    Code(prefix, static_cast<int>((seed >> 8) % static_cast<unsigned>(n)), out);
  };

  std::vector<Line> lines;
  // The cost of a bare round trip, printed in the heading as a yardstick for the other figures.
  const Measure select1 = Time([&](int) { raw.Run("one", 0, nullptr, nullptr); });
  // Also the raw side of location_read1by_code further down.
  const Measure raw_lookup = Time([&](int) {
    char code[8];
    random_code('L', kLocations, code);
    const char* v[1] = {code};
    const int l[1] = {8};
    if (raw.Run("loc", 1, v, l) != 1) Fail("raw lookup");
  });
  lines.push_back({"GetEqual (record manager)", Time([&](int) {
                     random_code('L', kLocations, reinterpret_cast<char*>(key));
                     if (call(PELMARIN_OP_GET_EQUAL, loc_block, kLocationLength, 0) != 0)
                       Fail("GetEqual");
                   }),
                   raw_lookup, "one lookup"});
  // Both insert tests count on from here with N codes, the raw one in its own table. N sorts after
  // L, so the new rows do not get into the L pages read later.
  int next = kLocations;
  const Measure raw_insert = Time([&](int) {
    char data[kLocationLength], k[4][8];
    memset(data, ' ', sizeof data);
    Code('N', next++, data);
    for (auto& kk : k) memcpy(kk, data, 8);
    // Room for the data and four keys. Run uses the first 1 + location_keys entries, so the file
    // must not have more than four keys.
    const char* v[5] = {data, k[0], k[1], k[2], k[3]};
    const int l[5] = {kLocationLength, 8, 8, 8, 8};
    raw.Run("ins", 1 + location_keys, v, l);
  });
  lines.push_back({"Insert (record manager)", Time([&](int) {
                     memset(rec, ' ', kLocationLength);
                     Code('N', next++, reinterpret_cast<char*>(rec));
                     if (call(PELMARIN_OP_INSERT, loc_block, kLocationLength, 0) != 0)
                       Fail("Insert");
                   }),
                   raw_insert, "one insert"});
  const Measure raw_update = Time([&](int) {
    char code[8];
    random_code('L', kLocations, code);
    const char* v[1] = {code};
    const int l[1] = {8};
    static const int binary[1] = {1};
    // Does not use Run, because the values are needed: position and version arrive in binary and
    // go back unchanged as parameters.
    PGresult* r = PQexecPrepared(raw.conn, "loc", 1, v, l, binary, 1);  // lookup, then update
    if (PQntuples(r) != 1) Fail("raw update lookup");
    const char* p[3] = {PQgetvalue(r, 0, 2), PQgetvalue(r, 0, 0), PQgetvalue(r, 0, 1)};
    const int pl[3] = {kLocationLength, 8, 8};
    raw.Run("upd", 3, p, pl);
    // p points into r, so r has to live until the update is done.
    PQclear(r);
  });
  // The update sends rec as GetEqual left it, so what is timed is a rewrite of the same contents.
  lines.push_back({"GetEqual + Update (record manager)", Time([&](int) {
                     random_code('L', kLocations, reinterpret_cast<char*>(key));
                     if (call(PELMARIN_OP_GET_EQUAL, loc_block, kLocationLength, 0) != 0 ||
                         call(PELMARIN_OP_UPDATE, loc_block, kLocationLength, 0) != 0)
                       Fail("Update");
                   }),
                   raw_update, "lookup + update"});
  const Measure raw_two = Time([&](int) {
    char code[8];
    random_code('L', kLocations, code);
    const char* v[1] = {code};
    const int l[1] = {8};
    raw.Run("loc", 1, v, l);
    // v points at code, so refilling the buffer is enough to change the parameter.
    random_code('D', kDoctors, code);
    raw.Run("doc", 1, v, l);
  });
  lines.push_back(
      {"read transaction of two GetEqual", Time([&](int) {
         // Begin and end carry no record, hence the zero length and the null buffers.
         uint16_t z = 0;
         if (RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, loc_block, nullptr, &z, nullptr,
                        PELMARIN_TRANSACTION_READ, 0) != 0)
           Fail("Begin");
         random_code('L', kLocations, reinterpret_cast<char*>(key));
         call(PELMARIN_OP_GET_EQUAL, loc_block, kLocationLength, 0);
         random_code('D', kDoctors, reinterpret_cast<char*>(key));
         // 195 is the length of a doctor's main record, as doctor_rows builds it below.
         call(PELMARIN_OP_GET_EQUAL, doc_block, 195, 0);
         if (RecordCall(PELMARIN_OP_END_TRANSACTION, loc_block, nullptr, &z, nullptr, 0, 0) != 0)
           Fail("End");
       }),
       raw_two, "two lookups"});
  const Measure raw_page = Time([&](int) {
    char code[8];
    // The highest start is L0019899, with a hundred L codes from there on, so a short page means
    // an error.
    random_code('L', kLocations - kPage, code);
    const char* v[1] = {code};
    const int l[1] = {8};
    if (raw.Run("page", 1, v, l) != kPage) Fail("raw page");
  });
  lines.push_back({"100-record walk in a read transaction", Time([&](int) {
                     uint16_t z = 0;
                     RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, loc_block, nullptr, &z, nullptr,
                                PELMARIN_TRANSACTION_READ, 0);
                     random_code('L', kLocations - kPage, reinterpret_cast<char*>(key));
                     int32_t s =
                         call(PELMARIN_OP_GET_GREATER_OR_EQUAL, loc_block, kLocationLength, 0);
                     // The search brought the first record, so 99 steps remain. The loop stops at
                     // the first nonzero status, which is then reported.
                     for (int i = 1; i < kPage && s == 0; ++i) {
                       s = call(PELMARIN_OP_GET_NEXT, loc_block, kLocationLength, 0);
                     }
                     if (s != 0) Fail("walk");
                     RecordCall(PELMARIN_OP_END_TRANSACTION, loc_block, nullptr, &z, nullptr, 0, 0);
                   }),
                   raw_page, "one page statement"});

  // The library end to end.
  const Measure raw_doctor = Time([&](int) {
    char code[8];
    random_code('D', kDoctors, code);
    const char* v[1] = {code};
    const int l[1] = {8};
    raw.Run("doc", 1, v, l);
    raw.Run("anc", 1, v, l);
  });
  lines.push_back({"doctor_read1by_code", Time([&](int) {
                     char code[8];
                     random_code('D', kDoctors, code);
                     DoctorRecord d;
                     if (doctor_read1by_code(code, &d) != 0) Fail("doctor_read1by_code");
                   }),
                   raw_doctor, "two lookups"});
  lines.push_back({"location_read1by_code", Time([&](int) {
                     char code[8];
                     random_code('L', kLocations, code);
                     LocationRecord l;
                     if (location_read1by_code(code, &l) != 0) Fail("location_read1by_code");
                   }),
                   raw_lookup, "one lookup"});
  lines.push_back({"location_list1, 100 entries", Time([&](int) {
                     char code[8];
                     random_code('L', kLocations - kPage, code);
                     LocationRecord out[kPage];
                     location_list1(0, 0, 2, code, 0, out, kPage);
                     // An L code in the last entry is taken as the sign that the whole page was
                     // filled.
                     if (out[kPage - 1].code[0] != 'L') Fail("location_list1");
                   }),
                   raw_page, "one page statement"});

  // The library's writing calls beside the plain statements a client of
  // the same tables needs for the same effect, each sent as one request
  // (several statements in one string), a request more only where the
  // client must see an answer first (a doctor update reads both records to
  // rewrite them, as the library does). The plain statements work on copies
  // of the tables.
  const std::string areas_table = table("AREA.DBF"), links = table("AREALOC.DBF");
  for (const std::string& t : {doctors, ancillary, areas_table, links}) {
    const std::string copy = t + "_raw";
    // Rows are copied with their positions, which the server normally generates, hence OVERRIDING
    // SYSTEM VALUE. The numbering then restarts at 100000000, far above the copied positions, so
    // that new rows do not collide with them.
    raw.Exec("CREATE TABLE " + copy + " (LIKE " + t + " INCLUDING ALL); INSERT INTO " + copy +
             " OVERRIDING SYSTEM VALUE SELECT * FROM " + t + "; ALTER TABLE " + copy +
             " ALTER COLUMN pos RESTART WITH 100000000");
  }
  // Locations use raw_copy, which holds the rows of the raw insert test; the other three are the
  // copies just made.
  const std::string raw_loc = schema + ".raw_copy", raw_doc = doctors + "_raw",
                    raw_anc = ancillary + "_raw", raw_area = areas_table + "_raw",
                    raw_links = links + "_raw";
  auto nothing = [] {};
  // Runs on through the update tests. Times 7 it steps through the records, and as 7 shares no
  // factor with 20000 or 2000, the library's updates reach each record before one repeats.
  int serial = 0;
  // Location writes.
  std::vector<Line> writes;
  auto location = [](char prefix, int i) {
    LocationRecord l;
    memset(&l, ' ', sizeof l);
    Code(prefix, i, l.code);
    l.flags = 1;
    return l;
  };
  // One group of values: version 1, the data, then three keys cut from it (8 bytes at 0, 2 at 8,
  // 30 at 18), each followed by 0. The order must match the column lists of the INSERT statements.
  auto location_row = [&](const char* code8) {
    unsigned char data[kLocationLength];
    memset(data, ' ', sizeof data);
    memcpy(data, code8, 8);
    return "(1, " + Bytea(data, sizeof data) + ", " + Bytea(code8, 8) + ", 0, " +
           Bytea(data + 8, 2) + ", 0, " + Bytea(data + 18, 30) + ", 0)";
  };
  int inserted = 0, inserted_ours = 0;
  // A braced list is evaluated from left to right, so the library's side finishes before the plain
  // side starts. Where both share a counter, the plain side goes on from the value the library's
  // side left.
  writes.push_back({"location_write1_code, new",
                    TimeCall(nothing,
                             [&] {
                               LocationRecord l = location('M', inserted_ours++);
                               if (location_write1_code(blank, &l) != 0) Fail("location insert");
                             }),
                    TimeCall(nothing,
                             [&] {
                               char code[8];
                               Code('M', inserted++, code);
                               raw.Exec("INSERT INTO " + raw_loc +
                                        " (ver, data, k0, s0, k1, s1, k2, s2) "
                                        "VALUES " +
                                        location_row(code));
                             }),
                    "one insert"});
  writes.push_back({"location_write1_code, same code",
                    TimeCall(nothing,
                             [&] {
                               // The record's own code is passed as the old code too, so the
                               // record is rewritten without changing its key.
                               LocationRecord l = location('L', (serial++ * 7) % kLocations);
                               if (location_write1_code(l.code, &l) != 0) Fail("location update");
                             }),
                    TimeCall(nothing,
                             [&] {
                               char code[8];
                               Code('N', (serial++ * 7) % inserted, code);
                               raw.Exec("UPDATE " + raw_loc +
                                        " SET ver = ver + 1, data = overlay(data "
                                        "placing " +
                                        Bytea(code, 8) +
                                        " from 1 for 8) WHERE k0 = " + Bytea(code, 8));
                             }),
                    "one update"});
  int renamed = 0;
  writes.push_back({"location_write1_code, new code",
                    TimeCall(nothing,
                             [&] {
                               // Even calls rename L0000001 to R0000001 and odd calls rename it
                               // back, so the old code exists each time.
                               const int i = renamed++;
                               LocationRecord l = location(i % 2 == 0 ? 'R' : 'L', 1);
                               char old[8];
                               Code(i % 2 == 0 ? 'L' : 'R', 1, old);
                               if (location_write1_code(old, &l) != 0) Fail("location rename");
                             }),
                    TimeCall(nothing,
                             [&] {
                               const int i = renamed++;
                               char code[8], old[8];
                               Code(i % 2 == 0 ? 'R' : 'M', 1, code);
                               Code(i % 2 == 0 ? 'M' : 'R', 1, old);
                               raw.Exec("UPDATE " + raw_loc + " SET ver = ver + 1, k0 = " +
                                        Bytea(code, 8) + " WHERE k0 = " + Bytea(old, 8));
                             }),
                    "one update"});
  int deleted = 0, deleted_ours = 0;  // the X codes made for deleting
  writes.push_back({"location_delete_code",
                    TimeCall(
                        [&] {
                          // Counted up before use, so the deletion that follows, reading the
                          // counter unchanged, names the record just made.
                          LocationRecord l = location('X', ++deleted_ours);
                          if (location_write1_code(blank, &l) != 0) Fail("location insert");
                        },
                        [&] {
                          char code[8];
                          Code('X', deleted_ours, code);
                          if (location_delete_code(code) != 0) Fail("location delete");
                        }),
                    TimeCall(
                        [&] {
                          char code[8];
                          Code('X', ++deleted, code);
                          raw.Exec("INSERT INTO " + raw_loc +
                                   " (ver, data, k0, s0, k1, s1, k2, s2) VALUES " +
                                   location_row(code));
                        },
                        [&] {
                          char code[8];
                          Code('X', deleted, code);
                          raw.Exec("DELETE FROM " + raw_loc + " WHERE k0 = " + Bytea(code, 8));
                        }),
                    "one delete"});
  // Doctor writes.
  auto doctor = [](char prefix, int i) {
    DoctorRecord d;
    memset(&d, ' ', sizeof d);
    Code(prefix, i, d.code);
    memcpy(d.id, "ID", 2);
    Code('I', i, d.id + 2);
    memset(d.tag1_text, 0, sizeof d.tag1_text);
    memcpy(d.tag1_text, "tagged", 6);
    return d;
  };
  auto doctor_rows = [&](const char* code8) {
    // The main record is filled with blanks and the ancillary one with zeros; both start with the
    // code. Their second keys are 30 bytes at offset 10 and 20 bytes at offset 8. The pair holds
    // the main row first.
    unsigned char main[195], anc[286];
    memset(main, ' ', sizeof main);
    memset(anc, 0, sizeof anc);
    memcpy(main, code8, 8);
    memcpy(anc, code8, 8);
    return std::make_pair("(1, " + Bytea(main, sizeof main) + ", " + Bytea(code8, 8) + ", 0, " +
                              Bytea(main + 10, 30) + ", 0)",
                          "(1, " + Bytea(anc, sizeof anc) + ", " + Bytea(code8, 8) + ", 0, " +
                              Bytea(anc + 8, 20) + ", 0)");
  };
  int doctors_new = 0, doctors_new_ours = 0;
  writes.push_back({"doctor_write1_code, new",
                    TimeCall(nothing,
                             [&] {
                               DoctorRecord d = doctor('E', doctors_new_ours++);
                               if (doctor_write1_code(blank, &d) != 0) Fail("doctor insert");
                             }),
                    TimeCall(nothing,
                             [&] {
                               char code[8];
                               // The copied doctors have D codes, so inserting F codes meets no
                               // duplicate.
                               Code('F', doctors_new++, code);
                               const auto rows = doctor_rows(code);
                               // From BEGIN to COMMIT in one string, both inserts are atomic and
                               // still cost a single trip.
                               raw.Exec("BEGIN; INSERT INTO " + raw_doc +
                                        " (ver, data, k0, s0, k1, s1) "
                                        "VALUES " +
                                        rows.first + "; INSERT INTO " + raw_anc +
                                        " (ver, data, k0, s0, k1, s1) VALUES " + rows.second +
                                        "; COMMIT");
                             }),
                    "two inserts"});
  writes.push_back({"doctor_write1_code, same code",
                    TimeCall(nothing,
                             [&] {
                               DoctorRecord d = doctor('D', (serial++ * 7) % kDoctors);
                               if (doctor_write1_code(d.code, &d) != 0) Fail("doctor update");
                             }),
                    TimeCall(nothing,
                             [&] {
                               char code[8];
                               // The insert test numbered its F rows from 0 up to doctors_new - 1,
                               // so the remainder names one that exists.
                               Code('F', (serial++ * 7) % doctors_new, code);
                               const std::string k = Bytea(code, 8);
                               // This request leaves the transaction open with both rows locked,
                               // so no one else can change them before the second request writes
                               // and commits. That makes two trips.
                               raw.Exec("BEGIN; SELECT data FROM " + raw_doc + " WHERE k0 = " + k +
                                        " FOR UPDATE; SELECT data FROM " + raw_anc +
                                        " WHERE k0 = " + k + " FOR UPDATE");
                               raw.Exec("UPDATE " + raw_doc + " SET ver = ver + 1 WHERE k0 = " + k +
                                        "; UPDATE " + raw_anc +
                                        " SET ver = ver + 1 WHERE k0 = " + k + "; COMMIT");
                             }),
                    "read both, write both"});
  int doctors_renamed = 0;
  writes.push_back({"doctor_write1_code, new code",
                    TimeCall(nothing,
                             [&] {
                               // As with locations, D0000001 becomes R0000001 on even calls and
                               // returns on odd ones.
                               const int i = doctors_renamed++;
                               DoctorRecord d = doctor(i % 2 == 0 ? 'R' : 'D', 1);
                               char old[8];
                               Code(i % 2 == 0 ? 'D' : 'R', 1, old);
                               if (doctor_write1_code(old, &d) != 0) Fail("doctor rename");
                             }),
                    TimeCall(nothing,
                             [&] {
                               const int i = doctors_renamed++;
                               char code[8], old[8];
                               Code(i % 2 == 0 ? 'R' : 'E', 1, code);
                               Code(i % 2 == 0 ? 'E' : 'R', 1, old);
                               const std::string k = Bytea(old, 8), n = Bytea(code, 8);
                               raw.Exec("BEGIN; SELECT data FROM " + raw_doc + " WHERE k0 = " + k +
                                        " FOR UPDATE; SELECT data FROM " + raw_anc +
                                        " WHERE k0 = " + k + " FOR UPDATE");
                               raw.Exec("UPDATE " + raw_doc + " SET k0 = " + n +
                                        " WHERE k0 = " + k + "; UPDATE " + raw_anc +
                                        " SET k0 = " + n + " WHERE k0 = " + k + "; COMMIT");
                             }),
                    "read both, write both"});
  int doctors_deleted = 0, doctors_deleted_ours = 0;
  writes.push_back(
      {"doctor_delete_code",
       TimeCall(
           [&] {
             // One new doctor for each deletion, made outside the timed part.
             DoctorRecord d = doctor('X', ++doctors_deleted_ours);
             if (doctor_write1_code(blank, &d) != 0) Fail("doctor insert");
           },
           [&] {
             char code[8];
             Code('X', doctors_deleted_ours, code);
             if (doctor_delete_code(code) != 0) Fail("doctor delete");
           }),
       TimeCall(
           [&] {
             char code[8];
             Code('X', ++doctors_deleted, code);
             const auto rows = doctor_rows(code);
             raw.Exec("BEGIN; INSERT INTO " + raw_doc + " (ver, data, k0, s0, k1, s1) VALUES " +
                      rows.first + "; INSERT INTO " + raw_anc +
                      " (ver, data, k0, s0, k1, s1) VALUES " + rows.second + "; COMMIT");
           },
           [&] {
             char code[8];
             Code('X', doctors_deleted, code);
             const std::string k = Bytea(code, 8);
             // One transaction, so either both rows go or neither does.
             raw.Exec("BEGIN; DELETE FROM " + raw_anc + " WHERE k0 = " + k + "; DELETE FROM " +
                      raw_doc + " WHERE k0 = " + k + "; COMMIT");
           }),
       "two deletes"});
  // Area writes: areas of 20 links.
  constexpr int kLinks = 20;
  // Numbers of the areas the library made, in order of making. The update, link and delete tests
  // take their areas from here, so the test that fills it has to run first.
  std::vector<int32_t> new_areas;
  // The number lies at offset 80 in the machine's byte order, but in the key with its highest byte
  // first, so that comparing bytes orders the keys by number: 1000000 becomes 00 0f 42 40.
  auto area_row = [&](int i, int32_t unique) {
    unsigned char data[84];
    memset(data, ' ', sizeof data);
    char name[8];
    Code('A', i, name);
    memcpy(data, name, 8);
    memcpy(data + 80, &unique, 4);
    unsigned char key1[4] = {
        static_cast<unsigned char>(unique >> 24), static_cast<unsigned char>(unique >> 16),
        static_cast<unsigned char>(unique >> 8), static_cast<unsigned char>(unique)};
    return "(1, " + Bytea(data, sizeof data) + ", " + Bytea(data, 20) + ", 0, " + Bytea(key1, 4) +
           ", 0)";
  };
  int areas_made = 0;
  writes.push_back({"area_write1, new",
                    TimeCall(nothing,
                             [&] {
                               AreaRecord a;
                               memset(&a, ' ', sizeof a);
                               // Zero goes in for a new area; after the call the field is read
                               // back as the area's number.
                               a.unique = 0;
                               Code('A', areas_made++, a.name);
                               if (area_write1(&a) != 0) Fail("area insert");
                               new_areas.push_back(a.unique);
                             }),
                    TimeCall(nothing,
                             [&] {
                               const int i = areas_made++;
                               raw.Exec("INSERT INTO " + raw_area +
                                        " (ver, data, k0, s0, k1, s1) VALUES " +
                                        area_row(i, 1000000 + i));
                             }),
                    "one insert"});
  writes.push_back({"area_write1, same number",
                    TimeCall(nothing,
                             [&] {
                               AreaRecord a;
                               memset(&a, ' ', sizeof a);
                               // The test above has put areas in the list, so the remainder is
                               // defined. Area i was made under the name A plus i, so it is
                               // rewritten with the name it had.
                               const size_t i = static_cast<size_t>(serial++) % new_areas.size();
                               a.unique = new_areas[i];
                               Code('A', static_cast<int>(i), a.name);
                               if (area_write1(&a) != 0) Fail("area update");
                             }),
                    TimeCall(nothing,
                             [&] {
                               const int32_t unique = 1000000 + serial++ % areas_made;
                               const unsigned char key1[4] = {
                                   static_cast<unsigned char>(unique >> 24),
                                   static_cast<unsigned char>(unique >> 16),
                                   static_cast<unsigned char>(unique >> 8),
                                   static_cast<unsigned char>(unique)};
                               raw.Exec("UPDATE " + raw_area +
                                        " SET ver = ver + 1 WHERE k1 = " + Bytea(key1, 4));
                             }),
                    "one update"});
  std::vector<AreaLocationEntry> entries(kLinks);
  auto fill_links = [&](int round) {
    for (int i = 0; i < kLinks; ++i) {
      memset(entries[static_cast<size_t>(i)].code, ' ', 8);
      // Even rounds link L0000000, L0000003 and so on to L0000057, odd rounds the codes one
      // higher. Two rounds in a row thus share no location, and the whole set is replaced.
      Code('L', i * 3 + round % 2, entries[static_cast<size_t>(i)].code);
      entries[static_cast<size_t>(i)].value = static_cast<uint16_t>(i);
    }
  };
  auto links_sql = [&](int32_t area, int round) {
    // A link's key is the area's four bytes followed by the code. The range from those four bytes
    // up to the same bytes with ff added covers the area's links, since a code starts with a
    // letter, which is below ff.
    std::string sql = "BEGIN; DELETE FROM " + raw_links + " WHERE k0 >= " + Bytea(&area, 4) +
                      " AND k0 < " + Bytea(&area, 4) + " || '\\xff'::bytea; ";
    for (int i = 0; i < kLinks; ++i) {
      // Area at 0, code at 4 and value at 12, low byte first; the first 12 bytes are the key.
      unsigned char rec[14];
      memcpy(rec, &area, 4);
      Code('L', i * 3 + round % 2, reinterpret_cast<char*>(rec + 4));
      rec[12] = static_cast<unsigned char>(i);
      rec[13] = 0;
      sql += "INSERT INTO " + raw_links + " (ver, data, k0, s0) VALUES (1, " + Bytea(rec, 14) +
             ", " + Bytea(rec, 12) + ", " + std::to_string(i) + "); ";
    }
    return sql + "COMMIT";
  };
  int link_round = 0;
  writes.push_back({"area_set_locations, 20 links",
                    TimeCall(nothing,
                             [&] {
                               // The same area is set each time, so from the second call on there
                               // are 20 old links to replace.
                               fill_links(link_round++);
                               if (area_set_locations(new_areas[0], entries.data(), kLinks) != 0) {
                                 Fail("area_set_locations");
                               }
                             }),
                    TimeCall(nothing, [&] { raw.Exec(links_sql(1, link_round++)); }),
                    "delete all, insert 20"});
  // Index of the next area to delete. It starts at 1 because the link test above worked on area 0.
  size_t doomed = 1;
  writes.push_back({"area_delete_unique, 20 links",
                    TimeCall(
                        [&] {
                          fill_links(0);
                          // Each deletion uses up an area made earlier, so the run stops if the
                          // list is exhausted.
                          if (doomed >= new_areas.size() ||
                              area_set_locations(new_areas[doomed], entries.data(), kLinks) != 0) {
                            Fail("area_delete_unique setup");
                          }
                        },
                        [&] {
                          // Moves on after use, so setup and call work on the same area and the
                          // next setup takes the following one.
                          if (area_delete_unique(new_areas[doomed++]) != 0) {
                            Fail("area_delete_unique");
                          }
                        }),
                    TimeCall([&] { raw.Exec(links_sql(static_cast<int32_t>(doomed + 100), 0)); },
                             [&] {
                               const int32_t area = static_cast<int32_t>(doomed++ + 100);
                               raw.Exec("BEGIN; DELETE FROM " + raw_links +
                                        " WHERE k0 >= " + Bytea(&area, 4) + " AND k0 < " +
                                        Bytea(&area, 4) + " || '\\xff'::bytea; DELETE FROM " +
                                        raw_area + " WHERE k1 = " + Bytea(&area, 4) + "; COMMIT");
                             }),
                    "delete links, delete area"});

  printf(
      "PostgreSQL %s, %d locations, %d doctors; SELECT 1: %.1f us; location_write1_code "
      "(fill): %.1f us\n",
      raw.Value("SHOW server_version").c_str(), kLocations, kDoctors, select1.us, location_write);
  printf("%-40s %10s %10s %7s %11s %10s  %s\n", "operation", "ours us", "raw us", "ratio",
         "ours trips", "raw trips", "raw work");
  for (const Line& l : lines) {
    // A ratio above 1 means that the library or record manager took longer than the raw work
    // beside it.
    printf("%-40s %10.1f %10.1f %7.2f %11.2f %10.2f  %s\n", l.what, l.ours.us, l.raw.us,
           l.ours.us / l.raw.us, l.ours.sends, l.raw.sends, l.raw_what);
  }
  printf("\nwriting calls                            %10s %10s %7s %11s %10s  %s\n", "ours us",
         "plain us", "ratio", "ours trips", "plain trips", "plain statements");
  for (const Line& l : writes) {
    printf("%-40s %10.1f %10.1f %7.2f %11.2f %10.2f  %s\n", l.what, l.ours.us, l.raw.us,
           l.ours.us / l.raw.us, l.ours.sends, l.raw.sends, l.raw_what);
  }
  // The library is detached and both files are closed before the schema that holds their tables is
  // dropped.
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  uint16_t z = 0;
  RecordCall(PELMARIN_OP_CLOSE, loc_block, nullptr, &z, nullptr, 0, 0);
  RecordCall(PELMARIN_OP_CLOSE, doc_block, nullptr, &z, nullptr, 0, 0);
  raw.Exec("DROP SCHEMA " + schema + " CASCADE");
  PQfinish(raw.conn);
  return 0;
}
