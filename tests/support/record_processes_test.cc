// Several processes on one record file, and a writer killed mid-loop while it
// writes each record into two files in one transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/dataset_faults.h"
#include "common/process.h"
#include "pelmarin_recordmgr.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;
using support_test::ScratchDir;

constexpr uint16_t kLength = 40;

pelmarin_file_definition Definition() {
  return MakeDefinition(kLength, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}},
                                  KeySpec{true, {{12, 4, PELMARIN_SEGMENT_SIGNED, 0}}},
                                  KeySpec{false, {{16, 4, PELMARIN_SEGMENT_AUTOINCREMENT, 0}}}});
}

std::string Record(const std::string& code, int32_t group) {
  std::string r(kLength, '.');
  std::string c = code;
  c.resize(12, ' ');
  memcpy(&r[0], c.data(), 12);
  memcpy(&r[12], &group, 4);
  memset(&r[16], 0, 4);
  return r;
}

// Child role, arguments path, pair path, prefix, count: inserts count
// records named prefix<n> (count < 0: until killed), sending each
// acknowledged code (12 bytes) to the parent. With a pair file (not ""),
// each record goes into both files in one transaction. Exits with 0 when all
// were written.
PELMARIN_CHILD_ROLE(InsertingWriter) {
  if (args.size() != 4) return 1;
  const std::string& path = args[0];
  const std::string& pair_path = args[1];
  const std::string& prefix = args[2];
  const int count = std::atoi(args[3].c_str());
  RecordFile f, pair;
  if (f.Open(path) != 0) return 2;
  if (!pair_path.empty() && pair.Open(pair_path) != 0) return 2;
  for (int i = 0; count < 0 || i < count; ++i) {
    std::string code = prefix + std::to_string(i);
    std::string r = Record(code, i % 7), kb;
    if (!pair_path.empty() &&
        f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE) != 0) {
      return 4;
    }
    int32_t s = f.Call(PELMARIN_OP_INSERT, &r, &kb, 0);
    if (s != 0) return 10 + (s % 100);
    if (!pair_path.empty()) {
      r = Record(code, i % 7);
      s = pair.Call(PELMARIN_OP_INSERT, &r, &kb, 0);
      if (s != 0) return 10 + (s % 100);
      if (f.Transaction(PELMARIN_OP_END_TRANSACTION) != 0) return 5;
    }
    code.resize(12, ' ');
    if (!pelmarin_test::parent::Send(code.data(), 12)) return 3;
  }
  f.Close();
  pair.Close();
  return 0;
}

// The 12-byte codes in buffer.
std::vector<std::string> Codes(const std::string& buffer) {
  std::vector<std::string> codes;
  for (size_t at = 0; at + 12 <= buffer.size(); at += 12) codes.push_back(buffer.substr(at, 12));
  return codes;
}

void ExpectAllPresent(const std::string& path, const std::vector<std::string>& codes) {
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  for (const std::string& code : codes) {
    std::string r(kLength, '\0'), kb = code;
    EXPECT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0) << "missing " << code;
  }
}

// Every code of the file in key-0 order.
std::vector<std::string> AllCodes(const std::string& path) {
  std::vector<std::string> codes;
  RecordFile f;
  EXPECT_EQ(f.Open(path), 0);
  std::string r(kLength, '\0'), kb;
  for (int32_t s = f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0); s == 0;
       s = f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0)) {
    codes.push_back(r.substr(0, 12));
  }
  return codes;
}

// SQLite's integrity check of the data set's database in dir.
std::string IntegrityCheck(const ScratchDir& dir) {
  const std::string database = pelmarin_test::DataSetDatabase(dir.path());
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

TEST(RecordProcessesTest, TwoProcessesInsertingAtOnceLoseNothing) {
  ScratchDir dir;
  const std::string path = dir.File("SHARED.DBF");
  ASSERT_EQ(support_test::CreateFile(path, Definition()), 0);
  constexpr int kPerChild = 1000;
  pelmarin_test::Child children[2];
  for (int c = 0; c < 2; ++c) {
    ASSERT_TRUE(children[c].StartRole(
        "InsertingWriter", {path, "", c == 0 ? "left" : "right", std::to_string(kPerChild)}));
  }
  std::vector<std::string> acknowledged;
  for (int c = 0; c < 2; ++c) {
    std::vector<std::string> codes = Codes(children[c].ReadToEnd());
    EXPECT_EQ(children[c].Wait(), 0) << "child status";
    EXPECT_EQ(codes.size(), static_cast<size_t>(kPerChild));
    acknowledged.insert(acknowledged.end(), codes.begin(), codes.end());
  }
  ExpectAllPresent(path, acknowledged);
  // Autoincrement numbers were given out once each across both processes.
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  std::string r(kLength, '\0'), kb;
  int count = 0;
  uint32_t previous = 0;
  for (int32_t s = f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 2); s == 0;
       s = f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 2)) {
    uint32_t n;
    memcpy(&n, &r[16], 4);
    EXPECT_GT(n, previous);
    previous = n;
    ++count;
  }
  EXPECT_EQ(count, 2 * kPerChild);
  EXPECT_EQ(IntegrityCheck(dir), "ok");
}

TEST(RecordProcessesTest, AcknowledgedWritesSurviveAKilledWriter) {
  ScratchDir dir;
  const std::string path = dir.File("CRASH.DBF");
  const std::string pair_path = dir.File("PAIR.DBF");
  ASSERT_EQ(support_test::CreateFile(path, Definition()), 0);
  ASSERT_EQ(support_test::CreateFile(pair_path, Definition()), 0);
  pelmarin_test::Child writer;
  ASSERT_TRUE(writer.StartRole("InsertingWriter", {path, pair_path, "k", "-1"}));
  // Let it write a while, then kill it in the middle of its loop.
  std::string buffer(12 * 400, '\0');
  ASSERT_TRUE(writer.ReadExactly(&buffer[0], buffer.size()))
      << "the writer stopped early, status " << writer.Wait();
  ASSERT_TRUE(writer.Kill());
  const std::string rest = writer.ReadToEnd();
  EXPECT_EQ(writer.Wait(), pelmarin_test::kKilledStatus);
  std::vector<std::string> acknowledged = Codes(buffer + rest);
  ASSERT_GE(acknowledged.size(), 400u);

  EXPECT_EQ(IntegrityCheck(dir), "ok");
  ExpectAllPresent(path, acknowledged);
  ExpectAllPresent(pair_path, acknowledged);
  // The transaction in flight when the writer died left nothing: each record
  // is in both files or in neither.
  EXPECT_EQ(AllCodes(path), AllCodes(pair_path));
  // And the file is still writable afterwards.
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  std::string r = Record("after", 1), kb;
  EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
}

}  // namespace
