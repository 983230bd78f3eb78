// Power cuts during the pelmarin command's commands that make data sets and
// files: init, import, backup and restore. The command runs with the
// power-cut layer of common/crash_vfs.h preloaded (crash/crash_preload.cc),
// which logs what it changes through SQLite and outside it (directories
// made, files created, renamed, linked and removed, and their syncs). Each
// run is ended before a change spread over its course, killed at a moment
// spread over its time, or run to its end, and then cut: all that was not
// durable undone, or some of it torn. What a cut leaves must be whole: a
// data set that is there passes `pelmarin check` and SQLite's integrity
// check and holds all of an import or none of it, a file under a backup's
// name is a whole copy, a restored data set the whole copy; and what the
// command acknowledged survives every cut.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "common/crash_vfs.h"
#include "common/process.h"
#include "common/test_util.h"
#include "pelmarin_recordmgr.h"

#if !defined(PELMARIN_CRASH_PRELOAD_PATH)
#define PELMARIN_CRASH_PRELOAD_PATH ""
#endif

namespace {

namespace fs = std::filesystem;

using pelmarin_test::CutModel;
using pelmarin_test::CutReport;
using pelmarin_test::RunCli;
using pelmarin_test::RunResult;

constexpr char kPreload[] = PELMARIN_CRASH_PRELOAD_PATH;
constexpr char kNoPreload[] =
    "the layer reaches the command through LD_PRELOAD, which this platform has not";
constexpr char kOtherSqlite[] =
    "the command's SQLite is not the one the preloaded layer registers in";

// The environment of a command that runs on the layer from its start.
std::map<std::string, std::string> LayerEnvironment(const pelmarin_test::CrashVfsOptions& options) {
  std::map<std::string, std::string> env = pelmarin_test::CrashVfsEnvironment(options);
  env["LD_PRELOAD"] = kPreload;
  // A sanitized command checks that its runtime comes first: the layer is
  // loaded before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
      "verify_asan_link_order=0";
  env["PELMARIN_DATA_DIR"] = "";
  env["PELMARIN_NOTICE_LOG"] = "";
  return env;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::u8path(path), ec);
}

std::string Database(const std::string& dir) { return dir + "/" + PELMARIN_SQLITE_DATABASE; }

// SQLite's integrity check of a database file: "ok", or its first finding.
std::string Integrity(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    } else {
      result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// An export document of some four hundred records: doctors (each a main
// and an ancillary record) with their ids and tagged fields, locations, and
// numbered areas linking locations.
std::string Document() {
  constexpr int kDoctors = 80, kLocations = 100, kAreas = 25, kLinksPerArea = 4;
  std::string d =
      "{\"format\": \"pelmarin-export\", \"version\": 2, \"encoding\": \"windows-1252\",\n"
      "\"doctors\": [";
  char buf[400];
  for (int i = 0; i < kDoctors; ++i) {
    std::snprintf(buf, sizeof buf,
                  "%s\n{\"code\": \"D%03d\", \"flags\": %d, \"id\": \"REG-%05d\", \"text_a\": "
                  "\"Doctor %d, Given\", \"text_b\": \"Practice %d\", \"mark\": \"%c\", "
                  "\"tag1_text\": \"Mon-Fri %02d-16\", \"tag3_text\": \"Room %d\", \"tag7_text\": "
                  "\"Note %d\"}",
                  i == 0 ? "" : ",", i, i % 4, 1000 + i, i, i % 7, 'A' + i % 3, 8 + i % 3, i % 12,
                  i);
    d += buf;
  }
  d += "],\n\"locations\": [";
  for (int i = 0; i < kLocations; ++i) {
    std::snprintf(buf, sizeof buf,
                  "%s\n{\"code\": \"L%03d\", \"flags\": %d, \"text\": \"Room %d\"}",
                  i == 0 ? "" : ",", i, i % 3, i);
    d += buf;
  }
  d += "],\n\"areas\": [";
  for (int i = 0; i < kAreas; ++i) {
    std::snprintf(
        buf, sizeof buf,
        "%s\n{\"unique\": %d, \"name\": \"Area %02d\", \"text\": \"Wing %d\", \"links\": [",
        i == 0 ? "" : ",", i + 1, i, i);
    d += buf;
    for (int k = 0; k < kLinksPerArea; ++k) {
      std::snprintf(buf, sizeof buf, "%s{\"code\": \"L%03d\", \"value\": %d}", k == 0 ? "" : ", ",
                    (i * kLinksPerArea + k) % kLocations, k);
      d += buf;
    }
    d += "]}";
  }
  d += "]}\n";
  return d;
}

// What one run of the command did and what the cut after it undid.
struct CutRun {
  int status = -1;  // 0: acknowledged; kPowerCutExitStatus: stopped; kKilledStatus: killed
  std::string output;
  CutReport report;
  std::string description;
};

// How a run ends: before change stop_at (> 0), killed after kill_after_us
// (> 0), or at its end; then the cut.
struct RunPlan {
  long stop_at = 0;
  long kill_after_us = 0;
  CutModel model = CutModel::kLoseUnsynced;
};

// Runs the command with args on the layer, logging to log, as plan says,
// and cuts.
CutRun RunAndCut(const std::vector<std::string>& args, const std::string& log, const RunPlan& plan,
                 unsigned seed) {
  pelmarin_test::CrashVfsOptions options;
  options.log_path = log;
  options.stop_at = plan.stop_at;
  CutRun run;
  if (plan.kill_after_us > 0) {
    pelmarin_test::Child child;
    EXPECT_TRUE(child.Start(PELMARIN_CLI_PATH, args, LayerEnvironment(options)));
    std::this_thread::sleep_for(std::chrono::microseconds(plan.kill_after_us));
    child.Kill();
    run.status = child.Wait();
    run.output = child.ReadToEnd();
    run.description = "killed after " + std::to_string(plan.kill_after_us) + " us";
  } else {
    const RunResult r =
        pelmarin_test::RunProcess(PELMARIN_CLI_PATH, args, LayerEnvironment(options));
    run.status = r.status;
    run.output = r.out + r.err;
    run.description = plan.stop_at > 0 ? "stopped before change " + std::to_string(plan.stop_at)
                                       : std::string("run to its end");
  }
  EXPECT_TRUE(run.status == 0 || run.status == pelmarin_test::kPowerCutExitStatus ||
              run.status == pelmarin_test::kKilledStatus)
      << "status " << run.status << ": " << run.output;
  if (plan.stop_at > 0) {
    EXPECT_EQ(run.status, pelmarin_test::kPowerCutExitStatus) << run.output;
  }
  // Killed before the layer opened its log, the command changed nothing.
  std::string error;
  if (Exists(log)) {
    EXPECT_TRUE(pelmarin_test::ApplyPowerCut(log, plan.model, seed, &run.report, &error)) << error;
  }
  run.description += std::string(plan.model == CutModel::kTorn ? ", cut torn" : ", cut") + " (" +
                     run.report.ToString() + ")";
  return run;
}

// Stop points spread over a run, stop points at its last changes (where
// the command puts its result in place and makes it durable), and kills.
constexpr int kStops = 12;
constexpr int kLastChanges = 4;
constexpr int kKills = 4;

// The runs of a command whose whole run made `changes` changes in
// `whole_us`: stopped before `spread` changes spread evenly over it and
// before each of its last ones, killed at moments spread over its time, and
// run to its end; the cuts in turn undo all that was not durable or tear it.
std::vector<RunPlan> PlanRuns(long changes, long whole_us, int spread = kStops) {
  std::vector<RunPlan> plans;
  std::vector<long> stops;
  const long stride = std::max(1L, (changes + spread - 1) / spread);
  for (long k = 1; k <= changes; k += stride) stops.push_back(k);
  for (long k = std::max(1L, changes - kLastChanges + 1); k <= changes; ++k) {
    if (std::find(stops.begin(), stops.end(), k) == stops.end()) stops.push_back(k);
  }
  for (long k : stops) {
    RunPlan p;
    p.stop_at = k;
    p.model = plans.size() % 2 == 0 ? CutModel::kLoseUnsynced : CutModel::kTorn;
    plans.push_back(p);
  }
  // Kills from a quarter of a whole run's time (the command has started)
  // to its end.
  std::mt19937 random(static_cast<unsigned>(changes));
  for (int i = 0; i < kKills; ++i) {
    RunPlan p;
    p.kill_after_us =
        whole_us / 4 + static_cast<long>(random() % static_cast<unsigned>(whole_us * 3 / 4 + 1));
    p.model = i % 2 == 0 ? CutModel::kTorn : CutModel::kLoseUnsynced;
    plans.push_back(p);
  }
  for (CutModel model : {CutModel::kLoseUnsynced, CutModel::kTorn}) {
    RunPlan p;
    p.model = model;
    plans.push_back(p);
  }
  return plans;
}

// Runs the command once to its end on the layer, logging to log: the
// changes it makes, and how long it takes. 0 changes: the layer does not
// reach it.
long WholeRun(const std::vector<std::string>& args, const std::string& log, long* whole_us) {
  const auto start = std::chrono::steady_clock::now();
  pelmarin_test::CrashVfsOptions options;
  options.log_path = log;
  const RunResult r = pelmarin_test::RunProcess(PELMARIN_CLI_PATH, args, LayerEnvironment(options));
  *whole_us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  EXPECT_EQ(r.status, 0) << r;
  return pelmarin_test::CountLoggedChanges(log);
}

// Points of init's run spread over it (of some hundred changes).
constexpr int kInitStopPoints = 30;

TEST(InitPowerCutTest, ACutAnywhereLeavesNoHalfDataSetAndAnAcknowledgedOneWhole) {
  if (*kPreload == '\0') GTEST_SKIP() << kNoPreload;
  pelmarin_test::TempDir logs, base;
  long whole_us = 0;
  const long changes = WholeRun({"init", base.File("whole")}, logs.File("whole"), &whole_us);
  if (changes <= 0) GTEST_SKIP() << kOtherSqlite;
  int stopped_with_data_set = 0, runs = 0;
  for (const RunPlan& plan : PlanRuns(changes, whole_us, kInitStopPoints)) {
    const std::string name = "d" + std::to_string(++runs);
    const std::string dir = base.File(name);
    const CutRun run = RunAndCut({"init", dir}, logs.File(name), plan, static_cast<unsigned>(runs));
    SCOPED_TRACE("init " + run.description);
    const bool acknowledged = run.status == 0;
    const bool exists = !pelmarin_test::ReadFile(Database(dir)).empty();
    if (acknowledged) {
      EXPECT_TRUE(exists) << "an acknowledged init lost its data set";
    }
    if (exists) {
      // A data set that is there is whole: check finds nothing, and a new
      // init refuses it.
      if (!acknowledged) ++stopped_with_data_set;
      const RunResult check = RunCli({"--data", dir, "check"});
      EXPECT_EQ(check.status, 0) << check;
      EXPECT_EQ(RunCli({"init", dir}).status, 4);
    } else {
      // None, and nothing left in the way of a new init.
      const RunResult again = RunCli({"init", dir});
      EXPECT_EQ(again.status, 0) << again;
      EXPECT_EQ(RunCli({"--data", dir, "check"}).status, 0);
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "init: %ld changes in a whole run; %d runs cut, %d of them not acknowledged and "
      "leaving a data set\n",
      changes, runs, stopped_with_data_set);
}

class CommandPowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*kPreload == '\0') GTEST_SKIP() << kNoPreload;
    document_ = base_.File("practice.json");
    pelmarin_test::WriteFile(document_, Document());
    empty_ = base_.File("empty");
    full_ = base_.File("full");
    ASSERT_EQ(RunCli({"init", empty_}).status, 0);
    ASSERT_EQ(RunCli({"init", full_}).status, 0);
    const RunResult imported = RunCli({"-q", "--data", full_, "import", document_});
    ASSERT_EQ(imported.status, 0) << imported;
    empty_export_ = Export(empty_);
    full_export_ = Export(full_);
    ASSERT_NE(empty_export_, full_export_);
  }

  // The export of the data set in dir; fails the test when it fails.
  static std::string Export(const std::string& dir) {
    const RunResult r = RunCli({"--data", dir, "export"});
    EXPECT_EQ(r.status, 0) << r;
    return r.out;
  }

  // A new directory holding a copy of the data set in from.
  std::string CopyOf(const std::string& from, const std::string& name) {
    const std::string dir = runs_.File(name);
    fs::create_directories(fs::u8path(dir));
    fs::copy_file(fs::u8path(Database(from)), fs::u8path(Database(dir)));
    return dir;
  }

  long WholeRun(const std::vector<std::string>& args, long* whole_us) {
    return ::WholeRun(args, logs_.File("whole"), whole_us);
  }

  pelmarin_test::TempDir base_, runs_, logs_;
  std::string document_, empty_, full_;
  std::string empty_export_, full_export_;
};

TEST_F(CommandPowerCutTest,
       AnImportCutAnywhereLeavesAllOfTheDocumentOrNoneAndAnAcknowledgedOneAll) {
  long whole_us = 0;
  const std::string counted = CopyOf(empty_, "counted");
  const long changes = WholeRun({"-q", "--data", counted, "import", document_}, &whole_us);
  if (changes <= 0) GTEST_SKIP() << kOtherSqlite;
  int runs = 0, all = 0, none = 0, acknowledged = 0;
  for (const RunPlan& plan : PlanRuns(changes, whole_us)) {
    const std::string name = "import" + std::to_string(++runs);
    const std::string dir = CopyOf(empty_, name);
    const CutRun run = RunAndCut({"-q", "--data", dir, "import", document_}, logs_.File(name), plan,
                                 static_cast<unsigned>(runs));
    SCOPED_TRACE("import " + run.description);
    if (run.status == 0) ++acknowledged;
    const std::string stored = Export(dir);
    const bool holds_all = stored == full_export_, holds_none = stored == empty_export_;
    EXPECT_TRUE(holds_all || holds_none) << "the data set holds part of the document:\n" << stored;
    if (run.status == 0) {
      EXPECT_TRUE(holds_all) << "an acknowledged import was lost";
    }
    all += holds_all ? 1 : 0;
    none += holds_none ? 1 : 0;
    const RunResult check = RunCli({"--data", dir, "check"});
    EXPECT_EQ(check.status, 0) << check;
    EXPECT_EQ(Integrity(Database(dir)), "ok");
    if (holds_none && plan.model == CutModel::kTorn) {
      // Nothing of it is in the way of importing it again, not even what a
      // torn cut left of it.
      const RunResult again = RunCli({"-q", "--data", dir, "import", document_});
      EXPECT_EQ(again.status, 0) << again;
      EXPECT_EQ(Export(dir), full_export_);
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "import: %ld changes in a whole run; %d runs cut (%d acknowledged), %d leaving all of the "
      "document, %d none\n",
      changes, runs, acknowledged, all, none);
  // Stops before the commit and after it: else the stop points missed it.
  EXPECT_GT(none, 0);
  EXPECT_GT(all, acknowledged);
}

TEST_F(CommandPowerCutTest, ABackupCutAnywhereLeavesTheSourceAloneAndItsFileAbsentOrAWholeCopy) {
  long whole_us = 0;
  const std::string counted = runs_.File("counted.db");
  const long changes = WholeRun({"-q", "--data", full_, "backup", counted}, &whole_us);
  if (changes <= 0) GTEST_SKIP() << kOtherSqlite;
  const std::string source_bytes = pelmarin_test::ReadFile(Database(full_));
  int runs = 0, copies = 0, acknowledged = 0;
  for (const RunPlan& plan : PlanRuns(changes, whole_us)) {
    const std::string name = "backup" + std::to_string(++runs);
    const std::string source = CopyOf(full_, name + "-source");
    const std::string folder = runs_.File(name);
    fs::create_directories(fs::u8path(folder));
    const std::string file = folder + "/copy.db";
    const CutRun run = RunAndCut({"-q", "--data", source, "backup", file}, logs_.File(name), plan,
                                 static_cast<unsigned>(runs));
    SCOPED_TRACE("backup " + run.description);
    if (run.status == 0) ++acknowledged;
    // The source is as it was, and whole.
    EXPECT_TRUE(pelmarin_test::ReadFile(Database(source)) == source_bytes)
        << "the backup changed its source";
    EXPECT_EQ(Export(source), full_export_);
    // A leftover beside FILE is no companion that SQLite would take for
    // FILE's own journal or WAL.
    for (const fs::directory_entry& e : fs::directory_iterator(fs::u8path(folder))) {
      const std::string leftover = e.path().filename().u8string();
      EXPECT_NE(leftover.rfind("copy.db-", 0), 0u) << leftover << " lies beside the copy";
    }
    // FILE is a whole copy, or there is none.
    if (Exists(file)) {
      ++copies;
      EXPECT_EQ(Integrity(file), "ok");
      const std::string restored = runs_.File(name + "-restored");
      const RunResult r = RunCli({"-q", "restore", file, restored});
      EXPECT_EQ(r.status, 0) << r;
      EXPECT_EQ(Export(restored), full_export_);
    } else {
      EXPECT_NE(run.status, 0) << "an acknowledged backup was lost";
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "backup: %ld changes in a whole run; %d runs cut (%d acknowledged), %d leaving a copy\n",
      changes, runs, acknowledged, copies);
  EXPECT_GT(runs, copies) << "no cut came before the copy was in place";
}

TEST_F(CommandPowerCutTest, ARestoreCutAnywhereLeavesNoDataSetOrTheWholeCopy) {
  const std::string copy = base_.File("copy.db");
  const RunResult backup = RunCli({"-q", "--data", full_, "backup", copy});
  ASSERT_EQ(backup.status, 0) << backup;
  const std::string copy_bytes = pelmarin_test::ReadFile(copy);
  long whole_us = 0;
  // DIR and its parent are made by restore, in a folder of each run.
  fs::create_directories(fs::u8path(runs_.File("counted")));
  const long changes = WholeRun({"-q", "restore", copy, runs_.File("counted/new/data")}, &whole_us);
  if (changes <= 0) GTEST_SKIP() << kOtherSqlite;
  int runs = 0, restored = 0, acknowledged = 0;
  for (const RunPlan& plan : PlanRuns(changes, whole_us)) {
    const std::string name = "restore" + std::to_string(++runs);
    fs::create_directories(fs::u8path(runs_.File(name)));
    const std::string dir = runs_.File(name + "/new/data");
    const CutRun run = RunAndCut({"-q", "restore", copy, dir}, logs_.File(name), plan,
                                 static_cast<unsigned>(runs));
    SCOPED_TRACE("restore " + run.description);
    if (run.status == 0) ++acknowledged;
    EXPECT_TRUE(pelmarin_test::ReadFile(copy) == copy_bytes) << "the restore changed its copy";
    if (Exists(Database(dir))) {
      ++restored;
      const RunResult check = RunCli({"--data", dir, "check"});
      EXPECT_EQ(check.status, 0) << check;
      EXPECT_EQ(Export(dir), full_export_);
      EXPECT_EQ(Integrity(Database(dir)), "ok");
    } else {
      EXPECT_NE(run.status, 0) << "an acknowledged restore was lost";
    }
    if (!Exists(Database(dir)) && plan.model == CutModel::kTorn) {
      // Nothing is in the way of restoring it again, not even what a torn
      // cut left.
      const RunResult again = RunCli({"-q", "restore", copy, dir});
      EXPECT_EQ(again.status, 0) << again;
      EXPECT_EQ(Export(dir), full_export_);
    }
    if (HasFatalFailure()) return;
  }
  std::printf(
      "restore: %ld changes in a whole run; %d runs cut (%d acknowledged), %d leaving the data "
      "set\n",
      changes, runs, acknowledged, restored);
  EXPECT_GT(runs, restored) << "no cut came before the data set was in place";
}

}  // namespace
