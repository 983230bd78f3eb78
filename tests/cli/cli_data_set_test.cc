// The pelmarin command on a data set of the backend the tests run on (a
// directory, or a schema on the PostgreSQL test server): init, the
// commands, check, and a practice moved from a SQLite directory into it with
// export and import.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "common/test_backend.h"
#include "common/test_util.h"

namespace {

using pelmarin_test::RunCli;
using pelmarin_test::RunResult;

class CliDataSetTest : public ::testing::Test {
 protected:
  void SetUp() override { PELMARIN_REQUIRE_BACKEND(); }
  RunResult On(const std::string& data_set, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data_set});
    return RunCli(args);
  }
  pelmarin_test::ScratchDataSet data_;
  pelmarin_test::TempDir dir_;
};

TEST_F(CliDataSetTest, InitCommandsAndCheck) {
  ASSERT_EQ(RunCli({"init", data_.name()}).status, 0);
  const RunResult again = RunCli({"init", data_.name()});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again;
  ASSERT_EQ(On(data_.name(), {"location", "put", "--code", "L1", "--text", "first"}).status, 0);
  ASSERT_EQ(On(data_.name(), {"doctor", "put", "--code", "D1", "--text-a", "Ames"}).status, 0);
  const RunResult list = On(data_.name(), {"location", "list"});
  EXPECT_NE(list.out.find("L1"), std::string::npos) << list;
  const RunResult doctor = On(data_.name(), {"doctor", "get", "d1"});
  EXPECT_EQ(doctor.status, 0) << doctor;
  EXPECT_NE(doctor.out.find("Ames"), std::string::npos) << doctor;
  const RunResult check = On(data_.name(), {"check"});
  EXPECT_EQ(check.status, 0) << check;
  EXPECT_NE(check.out.find("no problems found"), std::string::npos) << check;
}

TEST_F(CliDataSetTest, ExportFromADirectoryAndImportMovesAPractice) {
  const std::string source = dir_.File("old");
  ASSERT_EQ(RunCli({"init", source}).status, 0);
  ASSERT_EQ(
      RunCli({"--data", source, "import", PELMARIN_SOURCE_DIR "/examples/practice.json"}).status,
      0);
  const RunResult exported = RunCli({"--data", source, "export"});
  ASSERT_EQ(exported.status, 0) << exported;
  const std::string file = dir_.File("practice.json");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(exported.out.data(), 1, exported.out.size(), f);
  fclose(f);
  ASSERT_EQ(RunCli({"init", data_.name()}).status, 0);
  const RunResult imported = On(data_.name(), {"import", file});
  ASSERT_EQ(imported.status, 0) << imported;
  const RunResult again = On(data_.name(), {"export"});
  EXPECT_EQ(again.out, exported.out);
  EXPECT_EQ(On(data_.name(), {"check"}).status, 0);
}

// A copy of the data set, made while it is open, restores into a fresh data
// set of the same backend: on a server as an export document, from a
// directory as its database, and a directory's copy also onto the backend.
TEST_F(CliDataSetTest, BackupAndRestoreMakeTheSameDataSet) {
  ASSERT_EQ(RunCli({"init", data_.name()}).status, 0);
  ASSERT_EQ(On(data_.name(), {"import", PELMARIN_SOURCE_DIR "/examples/practice.json"}).status, 0);
  const RunResult exported = On(data_.name(), {"export"});
  ASSERT_EQ(exported.status, 0) << exported;
  const std::string copy = dir_.File("practice.copy");
  const RunResult backup = On(data_.name(), {"backup", copy});
  ASSERT_EQ(backup.status, 0) << backup;
  pelmarin_test::ScratchDataSet target;
  RunResult restored = RunCli({"restore", copy, target.name()});
  ASSERT_EQ(restored.status, 0) << restored;
  EXPECT_EQ(On(target.name(), {"export"}).out, exported.out);
  EXPECT_EQ(On(target.name(), {"check"}).status, 0);
  restored = RunCli({"restore", copy, target.name()});
  EXPECT_EQ(restored.status, 4) << restored;

  // A directory's copy of its database, restored onto the backend.
  const std::string source = dir_.File("directory");
  ASSERT_EQ(RunCli({"init", source}).status, 0);
  ASSERT_EQ(
      RunCli({"--data", source, "import", PELMARIN_SOURCE_DIR "/examples/practice.json"}).status,
      0);
  ASSERT_EQ(RunCli({"--data", source, "backup", dir_.File("directory.copy")}).status, 0);
  pelmarin_test::ScratchDataSet from_directory;
  restored = RunCli({"restore", dir_.File("directory.copy"), from_directory.name()});
  ASSERT_EQ(restored.status, 0) << restored;
  EXPECT_EQ(On(from_directory.name(), {"export"}).out, exported.out);
  EXPECT_EQ(On(from_directory.name(), {"check"}).status, 0);
}

TEST_F(CliDataSetTest, AMissingDataSetIsNamedAndNothingIsCreated) {
  const RunResult r = On(data_.name(), {"doctor", "list"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("pelmarin init"), std::string::npos) << r;
  EXPECT_EQ(On(data_.name(), {"doctor", "list"}).status, 3) << "the failed call created it";
}

}  // namespace
