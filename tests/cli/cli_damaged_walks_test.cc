// Damage that makes a walk stop short: the listings, export and the links of
// an area fail with status 3, naming the file and where the walk stood,
// instead of passing a part of the file off as the whole of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace {

class DamagedWalksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    ASSERT_EQ(RunCli({"init", data_}).status, 0);
    RunResult r = Cli({"import", PELMARIN_SOURCE_DIR "/examples/practice.json"});
    ASSERT_EQ(r.status, 0) << r;
    clean_export_ = Cli({"export"}).out;
    ASSERT_NE(clean_export_, "");
  }

  RunResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data_});
    return RunCli(args);
  }

  // The position of the record of file at index i in position order.
  std::string PositionOf(const std::string& file, std::size_t i) {
    return Positions(data_, TableOf(data_, file)).at(i);
  }

  // Cuts one record of file short.
  void CutShort(const std::string& file, std::size_t i) {
    Sql(data_, "UPDATE " + TableOf(data_, file) +
                   " SET data = substr(data, 1, 5) WHERE pos = " + PositionOf(file, i));
  }

  // Zeroes the first page of an index in the database file.
  void ZeroRootPage(const std::string& index) {
    int page_size = 0;
    const int root = RootPage(data_, index, &page_size);
    ASSERT_GT(root, 0) << index;
    const std::string database = pelmarin_test::DataSetDatabase(data_);
    std::string bytes = ReadFile(database);
    bytes.replace(static_cast<std::size_t>(root - 1) * page_size, page_size,
                  std::string(page_size, '\0'));
    WriteFile(database, bytes);
  }

  TempDir dir_;
  std::string data_;
  std::string clean_export_;
};

TEST_F(DamagedWalksTest, ListingsAndExportFailNamingTheFile) {
  struct Planted {
    const char* name;
    std::function<void()> plant;
    const char* file;  // named in every message
    std::vector<std::vector<std::string>> commands;
  };
  const std::string doctors = "DOCTORS2.DBF";
  const Planted cases[] = {
      {"a doctor cut short",
       [&] { CutShort(doctors, 3); },
       "DOCTORS2.DBF",
       {{"doctor", "list"},
        {"doctor", "list", "--page-size", "2"},
        {"doctor", "list", "--alt"},
        {"doctor", "list", "--last", "--page-size", "3"},
        {"doctor", "list", "--set", "1"},
        {"--json", "doctor", "list"},
        {"export"}}},
      {"the first doctor cut short",
       [&] { CutShort(doctors, 0); },
       "DOCTORS2.DBF",
       {{"doctor", "list"}, {"export"}}},
      {"an ancillary record cut short",
       [&] { CutShort("DOCANCIL.DBF", 2); },
       "DOCANCIL.DBF",
       {{"export"}}},
      {"a location cut short",
       [&] { CutShort("LOCATS2.DBF", 5); },
       "LOCATS2.DBF",
       {{"location", "list"}, {"location", "list", "--alt", "--page-size", "4"}, {"export"}}},
      {"an area cut short",
       [&] { CutShort("AREA.DBF", 1); },
       "AREA.DBF",
       {{"area", "list"}, {"export"}}},
      {"a link cut short",
       [&] { CutShort("AREALOC.DBF", 1); },
       "AREALOC.DBF",
       {{"area", "links", "1"}, {"area", "list", "--links"}, {"export"}}},
      {"the index of doctor codes zeroed",
       [&] { ZeroRootPage(TableOf(data_, doctors) + "_key0"); },
       "DOCTORS2.DBF",
       {{"doctor", "list"}, {"export"}}},
      {"the index of the text order zeroed",
       [&] { ZeroRootPage(TableOf(data_, doctors) + "_key1"); },
       "DOCTORS2.DBF",
       {{"doctor", "list", "--alt"}, {"export"}}},
      // Without the index of a unique key a second record with that key can
      // be stored: a walk by the key can skip it, or page round it for ever.
      {"the unique index of doctor codes dropped, a code stored twice",
       [&] {
         const std::string t = TableOf(data_, doctors);
         Sql(data_, "DROP INDEX " + t + "_key0; INSERT INTO " + t +
                        " SELECT 9999, ver, data, k0, 9999, k1, 9999 FROM " + t +
                        " WHERE pos = " + PositionOf(doctors, 2) +
                        "; UPDATE counter SET last = 10000 WHERE key_no = -1 AND file_no = " +
                        t.substr(1));
       },
       "DOCTORS2.DBF",
       {{"doctor", "list"}, {"doctor", "list", "--alt"}, {"export"}}},
  };
  const std::map<std::string, std::string> clean = Snapshot(data_);
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : Snapshot(data_)) std::remove((data_ + "/" + f.first).c_str());
    for (const auto& f : clean) WriteFile(data_ + "/" + f.first, f.second);
    c.plant();
    for (const std::vector<std::string>& args : c.commands) {
      std::string shown;
      for (const std::string& a : args) shown += a + " ";
      SCOPED_TRACE(shown);
      RunResult r = Cli(args);
      EXPECT_EQ(r.status, 3) << r;
      EXPECT_EQ(r.out, "") << r;
      EXPECT_NE(r.err.find(c.file), std::string::npos) << r;
    }
    const std::string out = dir_.File("out.json");
    RunResult r = Cli({"export", "--out", out});
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_FALSE(Exists(out));
  }
}

TEST_F(DamagedWalksTest, TheMessageNamesWhereTheWalkStood) {
  CutShort("DOCTORS2.DBF", 3);  // DR04 in code order: the fourth doctor
  const struct {
    std::vector<std::string> args;
    const char* place;
  } cases[] = {
      {{"doctor", "list"}, "after doctor 'DR03' in code order"},
      {{"doctor", "list", "--last"}, "before doctor 'DR05' in code order"},
      {{"doctor", "list", "--after", "DR02"}, "after doctor 'DR03' in code order"},
  };
  for (const auto& c : cases) {
    RunResult r = Cli(c.args);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_NE(r.err.find(c.place), std::string::npos) << r;
    EXPECT_NE(r.err.find("DOCTORS2.DBF"), std::string::npos) << r;
    EXPECT_NE(r.err.find("(status 2)"), std::string::npos) << r;
  }
}

TEST_F(DamagedWalksTest, AnIndexDroppedWithNothingLostStillReadsWhole) {
  // Slower, but every record is still there: the listings and the export
  // are whole (check tells of the index).
  Sql(data_, "DROP INDEX " + TableOf(data_, "LOCATS2.DBF") + "_key2; DROP INDEX " +
                 TableOf(data_, "DOCTORS2.DBF") + "_key0");
  EXPECT_EQ(Cli({"export"}).out, clean_export_);
  RunResult r = Cli({"location", "list", "--alt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11) << r;
}

}  // namespace
