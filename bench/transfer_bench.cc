// The pelmarin command's bulk work, run as a process as a user runs it:
// import of a document of 25,000 records into a fresh directory and into a
// fresh data set on a database server (one transaction each), and backup of
// a data set of 100,000 records. The summary gives the server's import time
// against the directory's (target: within 2x).
//
// The server runs need PELMARIN_PG_TEST_SERVICE (scripts/pg-server run
// build/transfer_bench); without it they are left out.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

// Times whole runs of the command as child processes, so process start and file opening count in
// each figure. MakeTemporary and MakeDocument prepare shared inputs on first use and keep their
// paths in globals; Import then creates an empty data set per iteration with the clock stopped and
// times the import alone. The backup benchmark builds its source once through direct record calls
// and times copies of it. The main function runs the benchmarks, computes the ratio from the
// collected times and removes the temporary directory last, since the benchmarks share it.
constexpr int kDoctors = 10000;
constexpr int kLocations = 10000;
constexpr int kAreas = 5000;  // one link each: 25,000 records in all
constexpr int kBackupRecords = 100000;

std::string g_tmp;       // removed at exit
std::string g_document;  // the import document
int g_serial = 0;

// Makes one shell word of s: the text goes inside single quotes, and a quote within it closes the
// string, adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the command with args; its exit status.
int Pelmarin(const std::string& args) {
  // The shell parses args, so callers must pass paths through Quote. A child that did not exit by
  // itself, for instance one killed by a signal, gives -1, which callers treat like any nonzero
  // status.
  const int status = system((Quote(PELMARIN_CLI_PATH) + " " + args + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MakeTemporary() {
  if (!g_tmp.empty()) return true;
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/pelmarin-bench.XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, terminated copy of
  // the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return false;
  g_tmp = buffer.data();
  return true;
}

// The document: doctors with an id and two tagged fields, locations, areas
// with one link each.
bool MakeDocument() {
  if (!g_document.empty()) return true;
  if (!MakeTemporary()) return false;
  g_document = g_tmp + "/practice.json";
  std::ofstream out(g_document);
  out << "{\"format\": \"pelmarin-export\", \"version\": 2, \"encoding\": \"windows-1252\",\n"
         "\"doctors\": [\n";
  char line[512];
  for (int i = 0; i < kDoctors; ++i) {
    snprintf(line, sizeof line,
             "%s{\"code\": \"D%06d\", \"flags\": %d, \"id\": \"REG-%06d\", \"text_a\": "
             "\"Doctor %d\", \"text_b\": \"General practice\", \"text_d\": \"4021\", "
             "\"tag1_text\": \"Room %d\", \"tag7_text\": \"+47 555 %04d\"}",
             i > 0 ? ",\n" : "", i, i % 8, i, i, i % 40, i % 10000);
    out << line;
  }
  out << "],\n\"locations\": [\n";
  for (int i = 0; i < kLocations; ++i) {
    snprintf(line, sizeof line, "%s{\"code\": \"L%06d\", \"flags\": %d, \"text\": \"Place %d\"}",
             i > 0 ? ",\n" : "", i, i % 4, i);
    out << line;
  }
  out << "],\n\"areas\": [\n";
  for (int i = 0; i < kAreas; ++i) {
    // Area i is numbered i + 1 and links to location i, so the links name the first 5,000 of the
    // locations written above: area number 1 links to L000000.
    snprintf(line, sizeof line,
             "%s{\"unique\": %d, \"name\": \"Area %d\", \"text\": \"\", \"links\": "
             "[{\"code\": \"L%06d\", \"value\": 1}]}",
             i > 0 ? ",\n" : "", i + 1, i, i);
    out << line;
  }
  out << "]}\n";
  return static_cast<bool>(out);
}

void Import(benchmark::State& state, const std::string& base) {
  if (!MakeDocument()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The serial runs on across both import benchmarks, so an import does not meet the records of
    // an earlier one. The first directory run gets a path ending in /import1/.
    const std::string data = base + std::to_string(++g_serial) + "/";
    if (Pelmarin("init " + Quote(data)) != 0) {
      state.SkipWithError("init failed");
      return;
    }
    state.ResumeTiming();
    if (Pelmarin("--data " + Quote(data) + " import -q " + Quote(g_document)) != 0) {
      state.SkipWithError("import failed");
      return;
    }
  }
  state.counters["records"] = kDoctors + kLocations + kAreas;
}

void BM_ImportIntoDirectory(benchmark::State& state) {
  if (!MakeTemporary()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  Import(state, g_tmp + "/import");
}
// The fixed count becomes part of the reported name, as /iterations:3, and the main function looks
// the result up under that name. A change here must be made there too.
BENCHMARK(BM_ImportIntoDirectory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportIntoServer(benchmark::State& state) {
  const char* service = getenv("PELMARIN_PG_TEST_SERVICE");
  if (service == nullptr || *service == '\0') {
    state.SkipWithError("no server (PELMARIN_PG_TEST_SERVICE is not set)");
    return;
  }
  // The process number in the name keeps data sets of separate runs apart on a server that
  // outlives them.
  Import(state, std::string("pg:") + service + "/transfer_bench_" + std::to_string(getpid()) + "_");
}
BENCHMARK(BM_ImportIntoServer)->Unit(benchmark::kMillisecond)->Iterations(3);

// A directory of 100,000 locations, written through the record manager in
// one transaction.
std::string BackupSource() {
  static std::string dir;
  // An empty dir means not built yet or failed. It is set at the very end, so a half-written set
  // is not handed out as a source.
  if (!dir.empty() || !MakeTemporary()) return dir;
  const std::string made = g_tmp + "/large";
  std::string failed;
  if (pelmarin_tools::CreateStandardFiles(made, &failed) != 0) return dir;
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  int32_t keys[PELMARIN_MAX_KEYS];
  if (OpenRecordFile(keys, (made + "/LOCATS2.DBF").c_str(), 0, block) != 0) return dir;
  uint16_t zero = 0;
  RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, block, nullptr, &zero, nullptr,
             PELMARIN_TRANSACTION_WRITE, 0);
  unsigned char record[68], key[8];
  for (int i = 0; i < kBackupRecords; ++i) {
    memset(record, ' ', sizeof record);
    char text[32];
    snprintf(text, sizeof text, "L%07d", i);
    // The code fills its eight bytes exactly, L0000000 to L0099999, without a terminator. The
    // flags follow as two bytes, low byte first, and the text starts at offset 18; the rest stays
    // blank.
    memcpy(record, text, 8);
    record[8] = static_cast<unsigned char>(i % 4);
    record[9] = 0;
    snprintf(text, sizeof text, "Place %d", i);
    memcpy(record + 18, text, strlen(text));
    uint16_t length = sizeof record;
    if (RecordCall(PELMARIN_OP_INSERT, block, record, &length, key, 0, keys[0]) != 0) return dir;
  }
  if (RecordCall(PELMARIN_OP_END_TRANSACTION, block, nullptr, &zero, nullptr, 0, 0) != 0) {
    return dir;
  }
  uint16_t length = 0;
  RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
  dir = made;
  return dir;
}

void BM_Backup100000Records(benchmark::State& state) {
  const std::string source = BackupSource();
  if (source.empty()) {
    state.SkipWithError("cannot make the data set");
    return;
  }
  const std::string copy = g_tmp + "/large.copy";
  for (auto _ : state) {
    if (Pelmarin("--data " + Quote(source) + " backup -q " + Quote(copy)) != 0) {
      state.SkipWithError("backup failed");
      return;
    }
  }
  state.counters["records"] = kBackupRecords;
}
BENCHMARK(BM_Backup100000Records)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pelmarin_bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  const double directory = collector.Time("BM_ImportIntoDirectory/iterations:3");
  const double server = collector.Time("BM_ImportIntoServer/iterations:3");
  // A benchmark that was skipped has no usable time, so the ratio is printed when both imports
  // ran. Times are in nanoseconds: 400 ms against 700 ms gives 1.75 and ok.
  if (directory > 0 && server > 0) {
    printf(
        "\nimport of 25,000 records: directory %.0f ms, server %.0f ms, ratio %.2f "
        "(target 2) %s\n",
        directory / 1e6, server / 1e6, server / directory,
        server <= 2 * directory ? "ok" : "MISSED");
  }
  benchmark::Shutdown();
  std::error_code ignored;
  if (!g_tmp.empty()) std::filesystem::remove_all(g_tmp, ignored);
  return 0;
}
