// backup and restore, export and import as one transaction: a copy of a data
// set taken while writer processes go on is whole and consistent, a data set
// is made from it or from an export document, never over one that exists,
// and an export taken during writes is one snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "common/process.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::SetField;

class CliBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    ASSERT_EQ(RunCli({"init", data_}).status, 0);
    RunResult r = Cli({"import", PELMARIN_SOURCE_DIR "/examples/practice.json"});
    ASSERT_EQ(r.status, 0) << r;
  }
  RunResult Cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", data_});
    return RunCli(args);
  }
  RunResult On(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", dir});
    return RunCli(args);
  }
  TempDir dir_;
  std::string data_;
};

TEST_F(CliBackupTest, ACopyRestoresToTheSameDataSetAndNeverOverAnother) {
  const std::string doc = Cli({"export"}).out;
  const std::string copy = dir_.File("practice.copy");
  WriteFile(copy, "an older copy, replaced whole");
  RunResult r = Cli({"backup", copy});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("wrote a copy of " + data_ + " to " + copy), std::string::npos) << r;
  EXPECT_EQ(Snapshot(dir_.path()).count("practice.copy"), 1u);
  EXPECT_EQ(Snapshot(dir_.path()).size(), 2u) << "nothing but the copy is left beside it";

  // A copy of the database: the same records, positions and numbers.
  const std::string restored = dir_.File("restored/deeper");
  r = RunCli({"restore", copy, restored});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "restored " + restored + " from " + copy + "\n");
  EXPECT_EQ(Snapshot(dir_.path()).count("practice.copy-wal"), 0u) << "reading the copy left a WAL";
  EXPECT_EQ(Snapshot(dir_.path()).count("practice.copy-shm"), 0u);
  EXPECT_EQ(On(restored, {"export"}).out, doc);
  EXPECT_EQ(On(restored, {"check"}).status, 0);
  EXPECT_EQ(pelmarin_test::DataSetContents(restored), pelmarin_test::DataSetContents(data_));
  EXPECT_EQ(On(restored, {"area", "put", "--name", "Next"}).out, "created area 4 Next\n");

  // An export document: a data set of its encoding, the same document.
  const std::string from_doc = dir_.File("from-doc");
  WriteFile(dir_.File("practice.json"), doc);
  r = RunCli({"restore", dir_.File("practice.json"), from_doc});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(On(from_doc, {"export"}).out, doc);

  // Never over a data set, nor in place of a file; nothing is changed then.
  const std::string before = pelmarin_test::DataSetContents(restored);
  for (const std::string& target : {restored, from_doc, copy}) {
    RunResult refused = RunCli({"restore", copy, target});
    EXPECT_EQ(refused.status, 4) << refused;
    EXPECT_NE(refused.err.find("nothing was restored"), std::string::npos) << refused;
  }
  EXPECT_EQ(pelmarin_test::DataSetContents(restored), before);

  // An empty data set (made by init, or left by a restore cut short before
  // its import) takes an export document's records, in its own encoding; a
  // copy of a database still never goes over it.
  const std::string empty = dir_.File("empty");
  ASSERT_EQ(RunCli({"init", "--encoding", "utf-8", empty}).status, 0);
  RunResult refused_copy = RunCli({"restore", copy, empty});
  EXPECT_EQ(refused_copy.status, 4) << refused_copy;
  r = RunCli({"restore", dir_.File("practice.json"), empty});
  ASSERT_EQ(r.status, 0) << r;
  const std::string utf8_doc = On(empty, {"export"}).out;
  EXPECT_NE(utf8_doc.find("\"encoding\": \"utf-8\""), std::string::npos) << utf8_doc;
  EXPECT_EQ(On(empty, {"--json", "doctor", "list"}).out, Cli({"--json", "doctor", "list"}).out);
  RunResult again = RunCli({"restore", dir_.File("practice.json"), empty});
  EXPECT_EQ(again.status, 4) << "no longer empty: " << again;

  // A damaged copy, or none, is refused before anything is made.
  std::string bytes = ReadFile(copy);
  WriteFile(dir_.File("cut.copy"), bytes.substr(0, bytes.size() / 2));
  const struct {
    std::string file;
    int status;
    const char* err;
  } bad[] = {
      {dir_.File("cut.copy"), 3, "is no whole copy of a data set (cut short"},
      {dir_.File("missing.copy"), 2, "it does not exist"},
      {dir_.File("practice.copy.json"), 2, "syntax error"},
  };
  WriteFile(dir_.File("practice.copy.json"), "{\"format\": \"pelmarin-export\", ");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.file);
    const std::string target = dir_.File("never");
    RunResult refused = RunCli({"restore", b.file, target});
    EXPECT_EQ(refused.status, b.status) << refused;
    EXPECT_NE(refused.err.find(b.err), std::string::npos) << refused;
    EXPECT_FALSE(Exists(target));
  }
  RunResult usage = Cli({"backup"});
  EXPECT_EQ(usage.status, 2) << usage;
  RunResult json = Cli({"backup", "--json", dir_.File("j.copy")});
  EXPECT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.out.compare(0, 12, "{\"backup\": \""), 0) << json;
  EXPECT_TRUE(Exists(dir_.File("j.copy")));
}

// Doctors W<writer>-<n>, each written again and again with the version in
// its text_a, its id and a tagged field, all of one call.
constexpr int kWriterDoctors = 20;

std::string WriterCode(const std::string& writer, int n) {
  return "W" + writer + "-" + std::to_string(n);
}

// Child role, arguments data set, writer: writes version after version
// (doctor version % kWriterDoctors), acknowledging each to the parent,
// until killed.
PELMARIN_CHILD_ROLE(CliBackupWriter) {
  if (args.size() != 2) return 1;
  pelmarin_support_set_data_directory(args[0].c_str());
  pelmarin_support_set_busy_timeout_ms(20000);
  for (int32_t version = 1;; ++version) {
    const std::string code = WriterCode(args[1], version % kWriterDoctors);
    DoctorRecord d;
    std::memset(&d, ' ', sizeof d);
    d.flags = 0;
    d.trailing = 0;
    SetField(d.code, 8, code);
    const std::string stamp = "v" + std::to_string(version);
    SetField(d.text_a, 30, stamp);
    SetField(d.id, 20, args[1] + stamp);
    SetField(d.tag1_text, 60, stamp);
    char old_code[8];
    SetField(old_code, 8, version <= kWriterDoctors ? "" : code);
    if (doctor_write1_code(old_code, &d) != PELMARIN_OK) return 2;
    if (!pelmarin_test::parent::Send(&version, sizeof version)) return 3;
  }
}

TEST_F(CliBackupTest, ACopyTakenWhileWritersGoOnIsWholeAndAcknowledged) {
  std::vector<pelmarin_test::Child> writers(2);
  for (std::size_t w = 0; w < writers.size(); ++w) {
    ASSERT_TRUE(writers[w].StartRole("CliBackupWriter", {data_ + "/", std::to_string(w)}));
  }
  // Each writer has written every one of its doctors before the copies.
  for (pelmarin_test::Child& writer : writers) {
    for (int i = 0; i < kWriterDoctors + 1; ++i) {
      int32_t v;
      ASSERT_TRUE(writer.ReadExactly(&v, sizeof v));
    }
  }
  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(dir_.File("copy" + std::to_string(i)));
    RunResult r = Cli({"backup", copies.back()});
    ASSERT_EQ(r.status, 0) << r;
  }
  // The last version each writer acknowledged, read after it was killed.
  std::vector<int32_t> acknowledged(writers.size(), 0);
  for (std::size_t w = 0; w < writers.size(); ++w) {
    writers[w].Kill();
    for (int32_t v; writers[w].ReadExactly(&v, sizeof v);) acknowledged[w] = v;
    writers[w].Wait();
  }
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    const std::string restored = copy + ".data";
    ASSERT_EQ(RunCli({"restore", copy, restored}).status, 0);
    RunResult check = On(restored, {"check"});
    EXPECT_EQ(check.status, 0) << check;
    RunResult json = On(restored, {"export"});
    ASSERT_EQ(json.status, 0) << json;
    for (std::size_t w = 0; w < writers.size(); ++w) {
      for (int n = 0; n < kWriterDoctors; ++n) {
        const std::string code = WriterCode(std::to_string(w), n);
        std::size_t at = json.out.find("\"code\": \"" + code + "\"");
        ASSERT_NE(at, std::string::npos) << code;
        // Whole: the main record and the ancillary record of one call.
        const std::size_t a = json.out.find("\"text_a\": \"v", at) + 12;
        const int version = std::atoi(json.out.c_str() + a);
        const std::string stamp = "v" + std::to_string(version);
        const std::size_t end = json.out.find('}', at);
        EXPECT_NE(
            json.out.substr(at, end - at).find("\"id\": \"" + std::to_string(w) + stamp + "\""),
            std::string::npos)
            << code;
        EXPECT_NE(json.out.substr(at, end - at).find("\"tag1_text\": \"" + stamp + "\""),
                  std::string::npos)
            << code;
        // A version that was written: acknowledged, or the one whose
        // acknowledgement the kill cut off.
        EXPECT_EQ(version % kWriterDoctors, n) << code;
        EXPECT_LE(version, acknowledged[w] + 1) << code;
      }
    }
  }
}

// Child role, arguments data set: writes doctors Q0..Q9 round and round,
// version v into doctor v % 10, acknowledging each, until killed.
PELMARIN_CHILD_ROLE(CliRoundWriter) {
  if (args.size() != 1) return 1;
  pelmarin_support_set_data_directory(args[0].c_str());
  pelmarin_support_set_busy_timeout_ms(20000);
  for (int32_t version = 10;; ++version) {
    DoctorRecord d;
    std::memset(&d, ' ', sizeof d);
    d.flags = 0;
    d.trailing = 0;
    const std::string code = "Q" + std::to_string(version % 10);
    SetField(d.code, 8, code);
    SetField(d.text_a, 30, std::to_string(version));
    char old_code[8];
    SetField(old_code, 8, code);
    if (doctor_write1_code(old_code, &d) != PELMARIN_OK) return 2;
    if (!pelmarin_test::parent::Send(&version, sizeof version)) return 3;
  }
}

// In one snapshot the ten doctors hold the ten latest versions of one
// moment: m-9 .. m. An export that read them one call after another would
// mix versions of several moments.
TEST_F(CliBackupTest, AnExportTakenDuringWritesIsOneSnapshot) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(
        Cli({"doctor", "put", "--code", "Q" + std::to_string(i), "--text-a", std::to_string(i)})
            .status,
        0);
  }
  pelmarin_test::Child writer;
  ASSERT_TRUE(writer.StartRole("CliRoundWriter", {data_ + "/"}));
  int32_t v;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.ReadExactly(&v, sizeof v));
  for (int round = 0; round < 5; ++round) {
    RunResult r = Cli({"doctor", "list", "--json", "--page-size", "3"});
    RunResult e = Cli({"export"});
    ASSERT_EQ(e.status, 0) << e;
    for (const std::string& out : {r.out, e.out}) {
      std::vector<int> versions;
      for (std::size_t at = out.find("\"code\": \"Q"); at != std::string::npos;
           at = out.find("\"code\": \"Q", at + 1)) {
        const std::size_t a = out.find("\"text_a\": \"", at) + 11;
        versions.push_back(std::atoi(out.c_str() + a));
      }
      ASSERT_EQ(versions.size(), 10u) << out;
      std::sort(versions.begin(), versions.end());
      for (std::size_t i = 1; i < versions.size(); ++i) {
        EXPECT_EQ(versions[i], versions[0] + static_cast<int>(i)) << out;
      }
    }
  }
  writer.Kill();
  writer.Wait();
}

// Import writes in one transaction: a write that fails halfway leaves the
// data set as it was.
TEST_F(CliBackupTest, AnImportThatFailsHalfwayLeavesNothing) {
  const std::string fresh = dir_.File("fresh");
  ASSERT_EQ(RunCli({"init", fresh}).status, 0);
  const std::string before = pelmarin_test::DataSetContents(fresh);
  // Locations go in first; the doctors' ancillary records are refused.
  ASSERT_EQ(pelmarin_test::RefuseWrites(fresh, "DOCANCIL.DBF", pelmarin_test::kRefuseInserts), "");
  const std::string refused = pelmarin_test::DataSetContents(fresh);
  RunResult r = On(fresh, {"import", PELMARIN_SOURCE_DIR "/examples/practice.json"});
  EXPECT_EQ(r.status, 3) << r;
  EXPECT_NE(r.err.find("writing doctor #1 'DR01' failed: DOCANCIL.DBF"), std::string::npos) << r;
  EXPECT_NE(r.err.find("; nothing was imported\n"), std::string::npos) << r;
  EXPECT_EQ(pelmarin_test::DataSetContents(fresh), refused);
  EXPECT_EQ(On(fresh, {"location", "list"}).out, "code  flags  text\n");
}

}  // namespace
