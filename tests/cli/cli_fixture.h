// The fixtures and helpers of the command's end-to-end tests: a data
// directory made with init, a small practice in it, and SQL and byte edits
// of its database past the command.
#ifndef PELMARIN_TESTS_CLI_CLI_FIXTURE_H_
#define PELMARIN_TESTS_CLI_CLI_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "common/dataset_faults.h"
#include "common/test_util.h"

namespace {

using pelmarin_test::ReadFile;
using pelmarin_test::RunCli;
using pelmarin_test::RunResult;
using pelmarin_test::TempDir;
using pelmarin_test::WriteFile;

// Every file of a directory, by name, with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") files[name] = ReadFile(dir + "/" + name);
  }
  closedir(d);
  return files;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs SQL on the database of the data directory dir, past the command.
inline void Sql(const std::string& dir, const std::string& sql) {
  ASSERT_EQ(pelmarin_test::RunSql(pelmarin_test::DataSetDatabase(dir), sql), "");
}

// The table of a record file in the database of dir ("r3").
inline std::string TableOf(const std::string& dir, const std::string& file) {
  return "r" + std::to_string(pelmarin_test::RecordFileNumber(dir, file));
}

// The positions of the records of a table, in order, as text.
inline std::vector<std::string> Positions(const std::string& dir, const std::string& table) {
  std::vector<std::string> positions;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(pelmarin_test::DataSetDatabase(dir).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT pos FROM " + table + " ORDER BY pos").c_str(), -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        positions.push_back(std::to_string(sqlite3_column_int64(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return positions;
}

// A data directory with the five files.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    RunResult r = RunCli({"init", data_});
    ASSERT_EQ(r.status, 0) << r;
  }

  RunResult Cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {"--data", data_});
    return RunCli(args, env);
  }

  // Runs a command that must succeed.
  std::string Ok(const std::vector<std::string>& args) {
    RunResult r = Cli(args);
    EXPECT_EQ(r.status, 0) << r;
    return r.out;
  }

  TempDir dir_;
  std::string data_;
};

// A small practice: two locations, two doctors, an area with links.
class SeededCliTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Ok({"location", "put", "--code", "L1", "--flags", "1", "--text", "First place"});
    Ok({"location", "put", "--code", "L2", "--flags", "3", "--text", "Second place"});
    Ok({"doctor", "put", "--code", "D1", "--id", "ID-1", "--text-a", "One", "--tag1-text",
        "Room 12", "--mark", "X"});
    Ok({"doctor", "put", "--code", "D2", "--id", "ID-2", "--text-a", "Two", "--flags", "2"});
    Ok({"area", "put", "--name", "North", "--text", "Northern part"});
    Ok({"area", "set-links", "1", "L1=3"});
  }
};

// The root page of a table or index of the data set's database in dir, and
// the database's page size; 0 when not found.
inline int RootPage(const std::string& dir, const std::string& name, int* page_size) {
  sqlite3* db = nullptr;
  int root = 0;
  if (sqlite3_open_v2(pelmarin_test::DataSetDatabase(dir).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "SELECT rootpage, (SELECT page_size FROM pragma_page_size) "
        "FROM sqlite_schema WHERE name = '" +
        name + "'";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      root = sqlite3_column_int(st, 0);
      *page_size = sqlite3_column_int(st, 1);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return root;
}

}  // namespace

#endif  // PELMARIN_TESTS_CLI_CLI_FIXTURE_H_
