// The five standard record files.
#include "standard_files.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "pelmarin_recordmgr.h"
#include "support_test_util.h"

namespace {

using support_test::ReadWholeFile;
using support_test::RecordFile;
using support_test::RunCommand;
using support_test::ScratchDir;

// Checks that CreateStandardFiles makes five record files with fixed layouts, and that it leaves
// nothing behind when a name is taken or the folder cannot be made. The first test is driven by
// the table below: it opens each file, compares the key table Open filled in, then probes the
// record length with Insert. The second walks one file in key order, the position block inside
// RecordFile carrying the place from call to call.
struct Expected {
  const char* name;
  int record_length;
  std::vector<int32_t> key_table;  // length | segments << 8 | flags << 16 | ...
};

constexpr int32_t kDup = PELMARIN_KEY_DUPLICATES << 16;
constexpr int32_t kFolded = 1 << 24;
constexpr int32_t kAuto = 1 << 25;

// Shifts bind tighter than |, so 12 | 2 << 8 is 0x020C: 12 key bytes in two segments. The place in
// key_table is the key number.
const Expected kExpected[] = {
    {"DOCTORS2.DBF", 195, {8 | 1 << 8 | kFolded, 30 | 1 << 8 | kDup | kFolded}},
    {"DOCANCIL.DBF", 286, {8 | 1 << 8 | kFolded, 20 | 1 << 8 | kDup | kFolded}},
    {"LOCATS2.DBF", 68, {8 | 1 << 8 | kFolded, 2 | 1 << 8 | kDup, 30 | 1 << 8 | kDup | kFolded}},
    {"AREA.DBF", 84, {20 | 1 << 8 | kFolded, 4 | 1 << 8 | kAuto}},
    {"AREALOC.DBF", 14, {12 | 2 << 8 | kDup | kFolded}},
};

TEST(StandardFilesTest, CreatesTheFiveFilesWithTheirDefinitions) {
  ScratchDir dir;
  // Neither folder exists yet, so CreateStandardFiles has to make both.
  const std::string data = dir.File("nested/data");
  std::string failed;
  ASSERT_EQ(pelmarin_tools::CreateStandardFiles(data, &failed), 0) << failed;
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.name);
    const std::string path = data + "/" + e.name;
    RecordFile f;
    ASSERT_EQ(f.Open(path), 0);
    for (size_t k = 0; k < e.key_table.size(); ++k) EXPECT_EQ(f.key_table()[k], e.key_table[k]);
    // Open set every entry to -1 beforehand, so -1 here shows there is no further key.
    EXPECT_EQ(f.key_table()[e.key_table.size()], -1);
    // The record length is the one Insert accepts.
    std::string r(static_cast<size_t>(e.record_length) + 1, '\0'), kb;
    // One byte over, such as 196 for DOCTORS2.DBF, is refused under this status despite its name.
    EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT);
    r.resize(static_cast<size_t>(e.record_length), ' ');
    if (std::string(e.name) == "AREA.DBF") memset(&r[80], 0, 4);
    EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    f.Close();
    if (pelmarin_test::PosixShellRunsCommands()) {
      EXPECT_EQ(RunCommand("sqlite3 '" + path + "' 'PRAGMA integrity_check'"), "ok\n");
    }
  }
}

TEST(StandardFilesTest, AreaLinksOrderByAreaThenFoldedCode) {
  ScratchDir dir;
  std::string failed;
  ASSERT_EQ(pelmarin_tools::CreateStandardFiles(dir.path(), &failed), 0);
  RecordFile f;
  ASSERT_EQ(f.Open(dir.File("AREALOC.DBF")), 0);
  auto link = [](int32_t area, const char* code) {
    std::string r(14, '\0');
    memcpy(&r[0], &area, 4);
    std::string c(code);
    c.resize(8, ' ');
    memcpy(&r[4], c.data(), 8);
    return r;
  };
  for (auto r : {link(2, "b"), link(-1, "z"), link(2, "A"), link(10, "a"), link(2, "c")}) {
    std::string kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  }
  // GetGreaterOrEqual with area 2 and eight zero bytes lands on its first link.
  std::string r(14, '\0'), kb(12, '\0');
  int32_t two = 2;
  // Zero bytes sort before letters and spaces, so this key stands ahead of every link of area 2.
  memcpy(&kb[0], &two, 4);
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_GREATER_OR_EQUAL, &r, &kb, 0), 0);
  EXPECT_EQ(r, link(2, "A"));
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0), 0);
  EXPECT_EQ(r, link(2, "b"));
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0), 0);
  EXPECT_EQ(r, link(2, "c"));
  // Get Next does not stop where an area ends; a caller has to compare the area itself.
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0), 0);
  EXPECT_EQ(r, link(10, "a"));
  // The area is a signed number; read as unsigned, -1 would come last.
  ASSERT_EQ(f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0), 0);
  EXPECT_EQ(r, link(-1, "z"));
}

TEST(StandardFilesTest, RefusesWhenAnyFileExistsAndCreatesNothing) {
  for (const char* existing : pelmarin_tools::kStandardFileNames) {
    SCOPED_TRACE(existing);
    ScratchDir dir;
    const std::string path = dir.File(existing);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("old", f);
    fclose(f);
    std::string failed;
    EXPECT_EQ(pelmarin_tools::CreateStandardFiles(dir.path(), &failed),
              PELMARIN_STATUS_FILE_EXISTS);
    EXPECT_EQ(failed, existing);
    // The existing name takes each place in the list in turn, so files ahead of it must not be
    // left behind either.
    EXPECT_EQ(dir.Entries(), std::set<std::string>{existing});
    EXPECT_EQ(ReadWholeFile(path), "old");
  }
}

}  // namespace

namespace {

TEST(StandardFilesTest, UnusableDirectoryGivesAStatusAndCreatesNothing) {
  ScratchDir dir;
  FILE* f = fopen(dir.File("plain").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string failed;
  // plain is a regular file, so no folder can be made beneath it.
  EXPECT_EQ(pelmarin_tools::CreateStandardFiles(dir.File("plain/data"), &failed),
            PELMARIN_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(dir.Entries(), std::set<std::string>{"plain"});
}

}  // namespace
