// The data set's text encoding, recorded with it: init records it, every
// command reads and writes text in it and refuses an encoding named on the
// command line that disagrees, set-encoding records one for a data set that
// has none, and check tells of stored text the encoding cannot read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "pelmarin_support.h"

namespace {

// The recorded encoding of the data set in dir, "" for none.
std::string Recorded(const std::string& dir) {
  char value[64] = {};
  return pelmarin_support_get_property((dir + "/").c_str(), "encoding", value, sizeof value) == 0
             ? value
             : "";
}

// The stored bytes of the text of the location with code L1, in hex.
std::string StoredLocationText(const std::string& dir) {
  std::string hex;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(pelmarin_test::DataSetDatabase(dir).c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql =
        "SELECT hex(rtrim(CAST(substr(data, 19, 30) AS TEXT))) FROM " + TableOf(dir, "LOCATS2.DBF");
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      hex = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return hex;
}

class CliEncodingTest : public ::testing::Test {
 protected:
  RunResult On(const std::string& dir, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {"--data", dir});
    return RunCli(args, env);
  }
  TempDir dir_;
};

TEST_F(CliEncodingTest, InitRecordsTheEncodingAndEveryCommandUsesIt) {
  const std::string utf8 = dir_.File("utf8");
  RunResult r = RunCli({"init", "--encoding", "UTF8", utf8});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "created the record files in " + utf8 + " (text encoding utf-8)\n");
  EXPECT_EQ(Recorded(utf8), "utf-8");
  // Without --encoding the text is stored in the recorded encoding.
  ASSERT_EQ(On(utf8, {"location", "put", "--code", "L1", "--text", "Caf\xC3\xA9"}).status, 0);
  EXPECT_EQ(StoredLocationText(utf8), "436166C3A9");
  EXPECT_EQ(On(utf8, {"location", "get", "L1"}).out, "code   L1\nflags  0\ntext   Caf\xC3\xA9\n");
  EXPECT_NE(On(utf8, {"export"}).out.find("\"encoding\": \"utf-8\""), std::string::npos);
  // A name of the same encoding is taken; another is refused, changing
  // nothing.
  EXPECT_EQ(On(utf8, {"--encoding", "utf8", "location", "list"}).status, 0);
  EXPECT_EQ(On(utf8, {"location", "list"}, {{"PELMARIN_ENCODING", "UTF-8"}}).status, 0);
  const std::string before = pelmarin_test::DataSetContents(utf8);
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* err;
  } refused[] = {
      {{"--encoding", "windows-1252", "location", "put", "--code", "L2", "--text", "x"},
       {},
       "--encoding windows-1252 disagrees with the text encoding utf-8 that "},
      {{"location", "delete", "L1"},
       {{"PELMARIN_ENCODING", "cp850"}},
       "PELMARIN_ENCODING cp850 disagrees with the text encoding utf-8"},
      {{"--encoding", "latin1", "import", PELMARIN_SOURCE_DIR "/examples/practice.json"},
       {},
       "--encoding iso-8859-1 disagrees"},
      {{"--encoding", "cp1252", "export"}, {}, "--encoding windows-1252 disagrees"},
  };
  for (const auto& c : refused) {
    RunResult rr = On(utf8, c.args, c.env);
    EXPECT_EQ(rr.status, 2) << rr;
    EXPECT_NE(rr.err.find(c.err), std::string::npos) << rr;
    EXPECT_NE(rr.err.find("records; leave it out (nothing was changed)"), std::string::npos) << rr;
    EXPECT_EQ(rr.out, "") << rr;
  }
  EXPECT_EQ(pelmarin_test::DataSetContents(utf8), before);

  // The default is recorded too; init refuses names it does not know, and
  // two that disagree.
  const std::string plain = dir_.File("plain");
  ASSERT_EQ(RunCli({"init", plain}).status, 0);
  EXPECT_EQ(Recorded(plain), "windows-1252");
  EXPECT_EQ(On(plain, {"--encoding", "utf-8", "location", "list"}).status, 2);
  ASSERT_EQ(RunCli({"--encoding", "cp850", "init", dir_.File("dos")}).status, 0);
  EXPECT_EQ(Recorded(dir_.File("dos")), "cp850");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"init", "--encoding", "ebcdic", dir_.File("x")},
           {"--encoding", "cp850", "init", "--encoding", "utf-8", dir_.File("x")}}) {
    RunResult rr = RunCli(args);
    EXPECT_EQ(rr.status, 2) << rr;
  }
  EXPECT_FALSE(Exists(dir_.File("x")));
}

TEST_F(CliEncodingTest, ADataSetWithoutOneBehavesAsBeforeUntilSetEncodingRecordsIt) {
  // As earlier builds made it: no encoding recorded.
  const std::string data = dir_.File("old");
  pelmarin_test::CreateStandardFilesOrFail(data);
  EXPECT_EQ(Recorded(data), "");
  ASSERT_EQ(On(data, {"location", "put", "--code", "L1", "--text", "Caf\xC3\xA9"}).status, 0);
  EXPECT_EQ(StoredLocationText(data), "436166E9");  // the default, windows-1252
  EXPECT_EQ(On(data, {"--encoding", "utf-8", "location", "get", "L1"}).out,
            "code   L1\nflags  0\ntext   Caf\\xE9\n");
  // Stored text that is not valid in the encoding refuses it.
  const std::string before = pelmarin_test::DataSetContents(data);
  RunResult r = On(data, {"set-encoding", "utf-8"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_EQ(r.err,
            "pelmarin: stored text that is not valid utf-8: location 'L1': text has byte \\xE9 at "
            "offset 3 (1 record in all); nothing was recorded\n");
  EXPECT_EQ(Recorded(data), "");
  EXPECT_EQ(pelmarin_test::DataSetContents(data), before);
  // Once it is gone the encoding is recorded, and used.
  ASSERT_EQ(On(data, {"location", "delete", "L1"}).status, 0);
  ASSERT_EQ(On(data, {"location", "put", "--code", "L2", "--text", "plain"}).status, 0);
  r = On(data, {"set-encoding", "utf-8"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, data + " records the text encoding utf-8 now\n");
  EXPECT_EQ(Recorded(data), "utf-8");
  // (The path is a JSON string: its backslashes on Windows are escaped.)
  const std::string again = On(data, {"set-encoding", "utf8", "--json"}).out;
  EXPECT_NE(again.find("\", \"encoding\": \"utf-8\", \"changed\": false}\n"), std::string::npos)
      << again;
  EXPECT_EQ(On(data, {"--encoding", "windows-1252", "location", "list"}).status, 2);
  // Another encoding is taken only while all text is ASCII.
  r = On(data, {"set-encoding", "cp850"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(Recorded(data), "cp850");
  ASSERT_EQ(On(data, {"area", "put", "--name", "\xC3\x85sa"}).status, 0);
  r = On(data, {"set-encoding", "windows-1252"});
  EXPECT_EQ(r.status, 4) << r;
  EXPECT_NE(r.err.find("records the text encoding cp850, and text outside ASCII would read "
                       "otherwise in windows-1252: area 1 '\xC3\x85sa': name has byte \\x8F at "
                       "offset 0"),
            std::string::npos)
      << r;
  EXPECT_EQ(Recorded(data), "cp850");
  // Usage.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"set-encoding"},
                                             {"set-encoding", "klingon"},
                                             {"--encoding", "utf-8", "set-encoding", "cp850"}}) {
    EXPECT_EQ(On(data, args).status, 2) << args.back();
  }
}

TEST_F(CliEncodingTest, CheckTellsOfStoredTextTheEncodingCannotRead) {
  const std::string data = dir_.File("utf8");
  ASSERT_EQ(RunCli({"init", "--encoding", "utf-8", data}).status, 0);
  ASSERT_EQ(On(data, {"area", "put", "--name", "North", "--text", "Caf\xC3\xA9"}).status, 0);
  ASSERT_EQ(On(data, {"doctor", "put", "--code", "D1", "--tag2-text", "Zo\xC3\xAB"}).status, 0);
  EXPECT_EQ(On(data, {"check"}).status, 0);
  // Single bytes of windows-1252, written past the command, in a text that
  // is no key and in a tagged field.
  Sql(data, "UPDATE " + TableOf(data, "AREA.DBF") +
                " SET data = CAST(substr(data, 1, 23) || x'e92020' || substr(data, 27) AS BLOB)");
  Sql(data, "UPDATE " + TableOf(data, "DOCANCIL.DBF") +
                " SET data = CAST(substr(data, 1, 33) || x'e9' || substr(data, 35) AS BLOB)");
  const std::string area = Positions(data, TableOf(data, "AREA.DBF")).at(0);
  const std::string ancillary = Positions(data, TableOf(data, "DOCANCIL.DBF")).at(0);
  RunResult r = On(data, {"check"});
  EXPECT_EQ(r.status, 1) << r;
  EXPECT_NE(r.out.find("problem: DOCANCIL.DBF: 1 record with text that is not valid utf-8, at "
                       "position " +
                       ancillary + " (doctor 'D1': tag2_text has byte \\xE9 at offset 0)"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("problem: AREA.DBF: 1 record with text that is not valid utf-8, at "
                       "position " +
                       area + " (area 1 'North': text has byte \\xE9 at offset 3)"),
            std::string::npos)
      << r;
  RunResult json = On(data, {"check", "--json"});
  EXPECT_NE(json.out.find("{\"kind\": \"text\", \"text\": \"1 record with text that is not valid "
                          "utf-8, at position " +
                          area + "\", \"count\": 1, \"positions\": [" + area + "]}"),
            std::string::npos)
      << json;
  RunResult exported = On(data, {"export"});
  EXPECT_EQ(exported.status, 4) << exported;
  EXPECT_NE(exported.err.find("the encoding the data set records; 'pelmarin check' lists such "
                              "text"),
            std::string::npos)
      << exported;
}

}  // namespace
