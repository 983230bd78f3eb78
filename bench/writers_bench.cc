// Writers of several processes on one data set: each process writes single
// records as fast as it can for a while, and every write's wait is timed.
// Reports the longest wait, the 99.9th percentile, the writes that gave up
// after the busy timeout (85) and the writes per second, for the record
// manager (writers queued on the data set's lock file) and for plain SQLite
// connections doing the same writes with a busy timeout (SQLite's sleeping
// busy handler, as the record manager had before the queue).
//
//   build/writers_bench [--writers 16] [--seconds 60] [--mode both|queue|sqlite]
//                       [--sync full|normal]
//
// A CI-sized run: build/writers_bench --writers 4 --seconds 2
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace {

constexpr uint16_t kLength = 64;
// Both sides get this same limit, the record manager in main and each SQLite connection in Write,
// so their timeout counts can be compared.
constexpr int kBusyTimeoutMs = 5000;

struct Options {
  int writers = 16;
  double seconds = 60;
  std::string mode = "both";
  std::string sync = "full";
};

// What one writer process found, sent to the parent through a pipe.
struct Result {
  // The struct crosses the pipe as raw bytes, so its fields must stay plain values; a string or
  // vector would arrive as a pointer into the child's memory.
  int64_t writes = 0;
  int64_t timeouts = 0;
  int64_t failures = 0;  // other statuses
  double longest_ms = 0;
  // Waits in 0.1 ms buckets up to 10 s, for the percentile.
  static constexpr int kBuckets = 100000;
};

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One key over the first 16 bytes, the part that Record makes unique. The memset leaves every
// field not named here at zero.
pelmarin_file_definition Definition() {
  pelmarin_file_definition def;
  memset(&def, 0, sizeof def);
  def.magic = PELMARIN_FILE_DEFINITION_MAGIC;
  def.version = PELMARIN_FILE_DEFINITION_VERSION;
  def.record_length = kLength;
  def.key_count = 1;
  def.keys[0].segment_count = 1;
  def.keys[0].segments[0] = {0, 16, PELMARIN_SEGMENT_STRING, 0, 0};
  return def;
}

// Fills the record with dots and puts a 16-character key in front: writer 3 with n 42 gives
// "w003-00000000042". Keys stay unique as long as the writer number has at most three digits and n
// at most eleven, since only 16 characters are copied.
void Record(int writer, int64_t n, char* out) {
  memset(out, '.', kLength);
  char code[40];
  snprintf(code, sizeof code, "w%03d-%011lld", writer, static_cast<long long>(n));
  memcpy(out, code, 16);
}

// One writer process: writes until the deadline, records each write's time.
void Write(const Options& o, const std::string& dir, int writer, Clock::time_point end,
           Result* result, std::vector<uint32_t>* buckets) {
  // Counts each attempt, also one that timed out or failed, so the percentile covers all of them.
  auto note = [&](Clock::duration took) {
    const double ms = Ms(took);
    result->longest_ms = std::max(result->longest_ms, ms);
    // A wait of 12.34 ms goes to bucket 123. Waits of 10 s or more share the last bucket, while
    // longest_ms keeps their exact value.
    const int b = std::min(Result::kBuckets - 1, static_cast<int>(ms * 10));
    (*buckets)[static_cast<size_t>(b)] += 1;
  };
  char record[kLength];
  if (o.mode == "queue") {
    unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {0};
    int32_t keys[PELMARIN_MAX_KEYS];
    const std::string path = dir + "/BENCH.DBF";
    if (OpenRecordFile(keys, path.c_str(), 0, block) != 0) {
      // A count of -1 tells Run that this writer never got its data set open.
      result->failures = -1;
      return;
    }
    // The deadline is tested only between writes, so a write begun just before it is still
    // finished and counted.
    for (int64_t n = 0; Clock::now() < end; ++n) {
      Record(writer, n, record);
      char key[PELMARIN_MAX_KEY_LENGTH];
      // Set anew for each insert because the call takes the length by address.
      uint16_t len = kLength;
      const Clock::time_point start = Clock::now();
      const int32_t s = RecordCall(PELMARIN_OP_INSERT, block, record, &len, key, 0, keys[0]);
      note(Clock::now() - start);
      if (s == 0) {
        result->writes += 1;
      } else if (s == PELMARIN_STATUS_FILE_BUSY) {
        result->timeouts += 1;
      } else {
        result->failures += 1;
      }
    }
    uint16_t len = 0;
    RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &len, nullptr, 0, 0);
    return;
  }
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error here, rather than a new empty database that
  // has no table t.
  if (sqlite3_open_v2((dir + "/plain.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    result->failures = -1;
    return;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Like the busy timeout, this setting belongs to the connection and not to the file, so each
  // writer has to make it.
  sqlite3_exec(db, o.sync == "full" ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *begin, *insert, *commit, *rollback;
  // IMMEDIATE takes the write lock at once, so the wait for other writers falls on this step and
  // the insert already holds the lock.
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO t (k, data) VALUES (?1, ?2)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  sqlite3_prepare_v2(db, "ROLLBACK", -1, &rollback, nullptr);
  for (int64_t n = 0; Clock::now() < end; ++n) {
    Record(writer, n, record);
    const Clock::time_point start = Clock::now();
    int rc = sqlite3_step(begin);
    sqlite3_reset(begin);
    if (rc == SQLITE_DONE) {
      // SQLITE_STATIC makes SQLite read straight from record, which therefore must not change
      // until the insert has been stepped and reset; Record refills it only on the next turn.
      sqlite3_bind_blob(insert, 1, record, 16, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 2, record, kLength, SQLITE_STATIC);
      rc = sqlite3_step(insert);
      sqlite3_reset(insert);
      if (rc == SQLITE_DONE) {
        rc = sqlite3_step(commit);
        sqlite3_reset(commit);
      }
      // Reached with a failed insert or a failed commit. The rollback ends the transaction so that
      // the next BEGIN can start, and rc keeps the first error for the counting below.
      if (rc != SQLITE_DONE) {
        sqlite3_step(rollback);
        sqlite3_reset(rollback);
      }
    }
    note(Clock::now() - start);
    if (rc == SQLITE_DONE) {
      result->writes += 1;
    } else if ((rc & 0xFF) == SQLITE_BUSY) {
      // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517
      // & 0xFF is 5, SQLITE_BUSY.
      result->timeouts += 1;
    } else {
      result->failures += 1;
    }
  }
  // Statements go before the connection, because sqlite3_close refuses to close while one is left.
  for (sqlite3_stmt* s : {begin, insert, commit, rollback}) sqlite3_finalize(s);
  sqlite3_close(db);
}

// Loops because write may take only part of the data; the buckets alone are 400,000 bytes.
bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A read of 0 means the writer ended before it sent everything, and counts as failure.
bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int Run(const Options& o, const std::string& mode) {
  char templ[] = "/tmp/pelmarin-writers-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 1;
  const std::string dir = templ;
  Options run = o;
  // Write compares the mode with "queue" alone, so it must get the single mode of this run and
  // never "both".
  run.mode = mode;
  if (mode == "queue") {
    pelmarin_file_definition def = Definition();
    const char* names[] = {"BENCH.DBF"};
    const pelmarin_file_definition* defs[] = {&def};
    if (pelmarin_support_create_record_files((dir + "/").c_str(), 1, names, defs) != 0) return 1;
  } else {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/plain.db").c_str(), &db);
    // WAL mode is stored in the file, so setting it once here serves every writer's connection.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE t (pos INTEGER PRIMARY KEY, k BLOB NOT "
                 "NULL UNIQUE, data BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    // Closed before the fork, since a SQLite connection must not be carried into a child process.
    sqlite3_close(db);
  }
  // Every writer starts at once and stops at the same moment.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
  const Clock::time_point end =
      start + std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000));
  std::vector<int> pipes;
  std::vector<pid_t> children;
  for (int w = 0; w < o.writers; ++w) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      while (Clock::now() < start) usleep(1000);
      Result r;
      std::vector<uint32_t> buckets(Result::kBuckets, 0);
      Write(run, dir, w, end, &r, &buckets);
      WriteAll(fds[1], &r, sizeof r);
      WriteAll(fds[1], buckets.data(), buckets.size() * sizeof(uint32_t));
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      _exit(0);
    }
    // With the parent's write end closed, ReadAll sees the end of the pipe if the child dies.
    close(fds[1]);
    pipes.push_back(fds[0]);
    children.push_back(pid);
  }
  Result total;
  std::vector<uint64_t> buckets(Result::kBuckets, 0);
  bool ok = true;
  for (int fd : pipes) {
    Result r;
    std::vector<uint32_t> b(Result::kBuckets, 0);
    if (!ReadAll(fd, &r, sizeof r) || !ReadAll(fd, b.data(), b.size() * sizeof(uint32_t)) ||
        r.failures < 0) {
      ok = false;
    }
    close(fd);
    total.writes += r.writes;
    total.timeouts += r.timeouts;
    total.failures += r.failures;
    total.longest_ms = std::max(total.longest_ms, r.longest_ms);
    for (size_t i = 0; i < b.size(); ++i) buckets[i] += b[i];
  }
  // Waiting has to follow the reading: a child blocks in WriteAll while its pipe is full, so
  // waiting first could hang both sides.
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  uint64_t count = 0, seen = 0;
  for (uint64_t b : buckets) count += b;
  double p999 = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    // Whole-number form of seen / count >= 0.999. With 5000 waits it first holds at 4995, and if
    // that is in bucket 12, the bucket's upper edge, 1.3 ms, is reported.
    if (seen * 1000 >= count * 999) {
      p999 = static_cast<double>(i + 1) / 10;
      break;
    }
  }
  printf(
      "%-7s %2d writers %5.0f s sync=%-6s: %9lld writes (%8.0f/s), longest wait %8.1f ms, "
      "99.9%% within %7.1f ms, %lld timeouts (85), %lld other failures\n",
      mode == "queue" ? "queue" : "sqlite", o.writers, o.seconds, o.sync.c_str(),
      static_cast<long long>(total.writes), total.writes / o.seconds, total.longest_ms, p999,
      static_cast<long long>(total.timeouts), static_cast<long long>(total.failures));
  fflush(stdout);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (system(cleanup.c_str()) != 0) ok = false;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--writers") {
      o.writers = atoi(value.c_str());
    } else if (flag == "--seconds") {
      o.seconds = atof(value.c_str());
    } else if (flag == "--mode") {
      o.mode = value;
    } else if (flag == "--sync") {
      o.sync = value;
    } else {
      fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  // Text that is no number becomes 0 in atoi and atof, so the range tests turn it away too.
  if (o.writers < 1 || o.seconds <= 0 || (o.sync != "full" && o.sync != "normal") ||
      (o.mode != "both" && o.mode != "queue" && o.mode != "sqlite")) {
    fprintf(stderr,
            "usage: writers_bench [--writers N] [--seconds S] [--mode both|queue|sqlite] "
            "[--sync full|normal]\n");
    return 2;
  }
  // Both settings come before Run, so they are in place when it forks the writers.
  pelmarin_support_set_full_sync(o.sync == "full" ? 1 : 0);
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  int status = 0;
  // With "both" neither test excludes a run, so SQLite goes first and the queue second; a failure
  // of the first is kept in status and does not stop the second.
  if (o.mode != "queue") status |= Run(o, "sqlite");
  if (o.mode != "sqlite") status |= Run(o, "queue");
  return status;
}
