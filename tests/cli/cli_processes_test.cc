// Several processes using one data directory at once, each a pelmarin command
// over the library: writes of different records all land, and writes that
// race on one record either succeed or fail with the conflict reported,
// never leaving a torn or lost record behind.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "common/test_util.h"

namespace {

using pelmarin_test::RunCli;
using pelmarin_test::RunResult;
using pelmarin_test::TempDir;

constexpr int kWorkers = 4;
constexpr int kWritesPerWorker = 20;

// Runs body(worker) in kWorkers threads at once, each starting pelmarin
// processes one after another; true when every body returned true.
bool RunWorkers(const std::function<bool(int)>& body) {
  std::vector<std::thread> workers;
  std::atomic<bool> ok{true};
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&body, &ok, w] {
      if (!body(w)) ok = false;
    });
  }
  for (std::thread& t : workers) t.join();
  return ok;
}

// The "code" values of a JSON list document, as the command prints them.
std::set<std::string> Codes(const std::string& json) {
  std::set<std::string> codes;
  const std::string tag = "\"code\":";
  for (size_t at = json.find(tag); at != std::string::npos; at = json.find(tag, at + 1)) {
    size_t open = json.find('"', at + tag.size());
    size_t close = json.find('"', open + 1);
    codes.insert(json.substr(open + 1, close - open - 1));
  }
  return codes;
}

class CliProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    ASSERT_EQ(Run({"init", data_}).status, 0);
  }

  RunResult Run(std::vector<std::string> args) {
    if (args[0] != "init") args.insert(args.begin(), {"--data", data_});
    return RunCli(args);
  }

  TempDir dir_;
  std::string data_;
};

TEST_F(CliProcessesTest, WritesOfDifferentRecordsFromSeveralProcessesAllLand) {
  ASSERT_TRUE(RunWorkers([this](int w) {
    for (int i = 0; i < kWritesPerWorker; ++i) {
      const std::string code = "W" + std::to_string(w) + "N" + std::to_string(i);
      const char* family = w % 2 == 0 ? "location" : "doctor";
      const RunResult put =
          Run({family, "put", "--code", code, "--text" + std::string(w % 2 == 0 ? "" : "-a"),
               "text of " + code});
      if (put.status != 0) {
        ADD_FAILURE() << "put " << code << ": " << put;
        return false;
      }
    }
    return true;
  }));

  std::set<std::string> expected_locations, expected_doctors;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kWritesPerWorker; ++i) {
      const std::string code = "W" + std::to_string(w) + "N" + std::to_string(i);
      (w % 2 == 0 ? expected_locations : expected_doctors).insert(code);
    }
  }
  RunResult locations = Run({"--json", "location", "list"});
  ASSERT_EQ(locations.status, 0) << locations;
  EXPECT_EQ(Codes(locations.out), expected_locations);
  RunResult doctors = Run({"--json", "doctor", "list"});
  ASSERT_EQ(doctors.status, 0) << doctors;
  EXPECT_EQ(Codes(doctors.out), expected_doctors);
  RunResult check = Run({"check"});
  EXPECT_EQ(check.status, 0) << check;
}

TEST_F(CliProcessesTest, RacingUpdatesOfOneRecordSucceedOrReportTheirFailure) {
  ASSERT_EQ(Run({"location", "put", "--code", "SHARED", "--text", "start"}).status, 0);
  ASSERT_TRUE(RunWorkers([this](int w) {
    for (int i = 0; i < kWritesPerWorker; ++i) {
      const std::string text = "worker " + std::to_string(w) + " write " + std::to_string(i);
      RunResult r = Run({"location", "put", "--old", "SHARED", "--code", "SHARED", "--text", text});
      // A write that lost the race is refused with its notice, not lost
      // silently or half made.
      if (r.status == 3 && r.err.find("LOCATS2.DBF") != std::string::npos) continue;
      if (r.status != 0) return false;
    }
    return true;
  }));

  RunResult shared = Run({"--json", "location", "get", "SHARED"});
  ASSERT_EQ(shared.status, 0) << shared;
  EXPECT_NE(shared.out.find("\"text\": \"worker "), std::string::npos) << shared.out;
  RunResult check = Run({"check"});
  EXPECT_EQ(check.status, 0) << check;
}

}  // namespace
