// The file set: the opening pass, unload, path building, FileCall and
// TrimmedLength.
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "port/port.h"
#include "standard_files.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::SetField;

const std::vector<std::string> kAllFiles = {"DOCTORS2.DBF", "DOCANCIL.DBF", "LOCATS2.DBF",
                                            "AREA.DBF", "AREALOC.DBF"};

std::vector<std::string> NamesOf(const std::vector<std::string>& names) { return names; }

// ---- The opening pass on real files -------------------------------------

class FrameTest : public LibraryTest {
 protected:
  int32_t ReadLocation(const std::string& code) {
    char key[8];
    SetField(key, 8, code);
    LocationRecord out;
    return location_read1by_code(key, &out);
  }
};

TEST_F(FrameTest, FirstCallPassingItsArgumentTestOpensAllFilesInOrder) {
  EXPECT_EQ(ReadLocation(""), 4);
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(pelmarin::OpenMask(), 0u);

  EXPECT_EQ(ReadLocation("NOPE"), 6);
  EXPECT_EQ(faults_.Opens(), kAllFiles);
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
  EXPECT_TRUE(faults_.Notices().empty());

  // Later calls do not open again.
  EXPECT_EQ(ReadLocation("NOPE"), 6);
  EXPECT_EQ(faults_.Opens().size(), 5u);
}

TEST_F(FrameTest, FailedOpensReportOnceAndEveryLaterCallGives3) {
  faults_.FailOpen("LOCATS2.DBF", 12);
  faults_.FailOpen("AREALOC.DBF", 20);

  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(faults_.Opens(), kAllFiles);  // the pass goes on after a failure
  EXPECT_EQ(pelmarin::OpenMask(), 0x80000000u | 0x01u | 0x02u | 0x08u);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 20);

  std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 1u);
  const std::vector<unsigned char>& report = notices[0].report;
  ASSERT_EQ(report.size(), 148u);
  uint32_t code;
  std::memcpy(&code, report.data() + 12, 4);
  EXPECT_EQ(code, (20u + 40000u) | 0x80000000u);
  EXPECT_EQ(std::string(report.begin() + 2, report.begin() + 10), "Pelmarin");
  EXPECT_EQ(std::string(report.begin() + 20, report.end()),
            pelmarin_test::Padded("Pelmarin files not opened", 128));

  // Not retried: no further opens, no further reports, every call 3.
  faults_.ClearFaults();
  EXPECT_EQ(ReadLocation("A"), 3);
  char code_field[8];
  SetField(code_field, 8, "A");
  LocationRecord record;
  SetField(record.code, 8, "A");
  record.flags = 0;
  SetField(record.text, 30, "x");
  char blank[8];
  SetField(blank, 8, "");
  EXPECT_EQ(location_write1_code(blank, &record), 3);
  EXPECT_EQ(location_delete_code(code_field), 3);
  EXPECT_EQ(ReadLocation(""), 4);  // the argument test still comes first
  EXPECT_EQ(faults_.Opens().size(), 5u);
  EXPECT_EQ(faults_.Notices().size(), 1u);

  // Unload closes exactly the files that opened, in order.
  ReloadLibrary();
  EXPECT_EQ(faults_.Closes(), NamesOf({"DOCTORS2.DBF", "DOCANCIL.DBF", "AREA.DBF"}));
  EXPECT_EQ(pelmarin::OpenMask(), 0u);

  // A new load starts afresh.
  faults_.ClearCalls();
  EXPECT_EQ(ReadLocation("A"), 6);
  EXPECT_EQ(faults_.Opens(), kAllFiles);
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 0);
}

// A database server that cannot be reached (95) passes: the pass that met it
// is reported and closes what it opened, and the next call opens the files
// again, so that a host started during an outage works once it is over.
TEST_F(FrameTest, AnOpeningPassThatCouldNotReachTheServerIsRunAgain) {
  faults_.FailOpen("LOCATS2.DBF", 95);
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(faults_.Opens(), kAllFiles);
  EXPECT_EQ(faults_.Closes(), NamesOf({"DOCTORS2.DBF", "DOCANCIL.DBF", "AREA.DBF", "AREALOC.DBF"}));
  EXPECT_EQ(pelmarin::OpenMask(), 0u);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 95);
  EXPECT_EQ(ReadLocation("A"), 3);
  std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 2u) << "each failed pass is reported";
  uint32_t code;
  std::memcpy(&code, notices[1].report.data() + 12, 4);
  EXPECT_EQ(code, (95u + 40000u) | 0x80000000u);

  faults_.ClearFaults();
  faults_.ClearCalls();
  EXPECT_EQ(ReadLocation("A"), 6);
  EXPECT_EQ(faults_.Opens(), kAllFiles);
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);

  // Another failure beside the outage keeps the pass from being latched
  // too: the outage may be why the other file failed.
  ReloadLibrary();
  faults_.ClearCalls();
  faults_.FailOpen("DOCTORS2.DBF", 12);
  faults_.FailOpen("AREA.DBF", 95);
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(pelmarin::OpenMask(), 0u);
  faults_.ClearFaults();
  EXPECT_EQ(ReadLocation("A"), 6);
}

// A record manager that knows only the operations on records (no Stat, no
// transactions: status 1 for them) serves every call: the files are taken
// as they open, and each call's operations run as they stand.
TEST_F(FrameTest, ARecordManagerWithoutStatOrTransactionsServesEveryCall) {
  for (const std::string& file : kAllFiles) faults_.FailOperation(file, pelmarin::kOpStat, 1);
  faults_.FailOperation(pelmarin_test::kTransactionFile, pelmarin::kOpBeginTransaction, 1);
  LocationRecord location;
  std::memset(&location, 0, sizeof location);
  SetField(location.code, 8, "L1");
  SetField(location.text, 30, "room");
  char blank[8];
  SetField(blank, 8, "");
  EXPECT_EQ(location_write1_code(blank, &location), 0);
  DoctorRecord doctor;
  std::memset(&doctor, 0, sizeof doctor);
  SetField(doctor.code, 8, "D1");
  SetField(doctor.id, 20, "ID 1");
  SetField(doctor.tag1_text, 60, "tagged");
  EXPECT_EQ(doctor_write1_code(blank, &doctor), 0);
  char code[8];
  SetField(code, 8, "D1");
  DoctorRecord read;
  ASSERT_EQ(doctor_read1by_code(code, &read), 0);
  EXPECT_EQ(std::string(read.tag1_text, 6), "tagged");
  LocationRecord listed[2];
  EXPECT_EQ(location_list1(0, 0, 0, blank, 0, listed, 2), 0);
  EXPECT_EQ(std::string(listed[0].code, 2), "L1");
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
  EXPECT_TRUE(faults_.Notices().empty());
  for (const pelmarin_test::RecordedCall& call : faults_.CallsOn(pelmarin_test::kTransactionFile)) {
    EXPECT_EQ(call.operation, pelmarin::kOpBeginTransaction) << "no End or Abort without a Begin";
  }
}

// A support library without the optional mark of a write gets the plain
// writes, and every call gives its result as with it.
TEST_F(FrameTest, ASupportLibraryWithoutMarksGetsPlainWrites) {
  faults_.UseExpect(false);
  LocationRecord location;
  std::memset(&location, 0, sizeof location);
  SetField(location.code, 8, "L1");
  char blank[8];
  SetField(blank, 8, "");
  EXPECT_EQ(location_write1_code(blank, &location), 0);
  AreaLocationEntry links[2];
  SetField(links[0].code, 8, "L1");
  SetField(links[1].code, 8, "L2");
  links[0].value = links[1].value = 1;
  EXPECT_EQ(area_set_locations(5, links, 2), 0);
  EXPECT_EQ(area_set_locations(5, links, 1), 0);
  char code[8];
  SetField(code, 8, "L1");
  EXPECT_EQ(location_delete_code(code), 0);
  LocationRecord out;
  EXPECT_EQ(location_read1by_code(code, &out), 6);
  AreaLocationEntry got[2];
  EXPECT_EQ(area_get_locations(5, got, 2), 0);
  EXPECT_EQ(std::string(got[0].code, 2), "L1");
  EXPECT_EQ(got[1].code[0], 0);
  EXPECT_TRUE(faults_.Expectations().empty());
  for (const pelmarin_test::RecordedCall& call : faults_.Calls()) EXPECT_EQ(call.mark, 0);
  EXPECT_TRUE(faults_.Notices().empty());
}

// A record manager without nested levels (6 for their key numbers) is asked
// for a plain transaction.
TEST_F(FrameTest, ARecordManagerWithoutNestedLevelsGivesPlainTransactions) {
  faults_.FailOperation(pelmarin_test::kTransactionFile, pelmarin::kOpBeginTransaction, 6, 1);
  char code[8];
  SetField(code, 8, "D9");
  EXPECT_EQ(doctor_delete_code(code), 0);
  std::vector<int32_t> keys;
  for (const pelmarin_test::RecordedCall& call : faults_.CallsOn(pelmarin_test::kTransactionFile)) {
    if (call.operation == pelmarin::kOpBeginTransaction) keys.push_back(call.key_number);
  }
  EXPECT_EQ(keys,
            (std::vector<int32_t>{pelmarin::kTransactionNestedWrite, pelmarin::kTransactionWrite}));
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(FrameTest, EveryOpenFailingLeavesOnlyBit31AndClosesNothing) {
  for (std::size_t i = 0; i < kAllFiles.size(); ++i) {
    faults_.FailOpen(kAllFiles[i], static_cast<int32_t>(30 + i));
  }
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(pelmarin::OpenMask(), 0x80000000u);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 34);  // the last failing file's status
  ASSERT_EQ(faults_.Notices().size(), 1u);
  uint32_t code;
  std::memcpy(&code, faults_.Notices()[0].report.data() + 12, 4);
  EXPECT_EQ(code, (34u + 40000u) | 0x80000000u);

  ReloadLibrary();
  EXPECT_TRUE(faults_.Closes().empty());
}

TEST_F(FrameTest, UnloadClosesEveryFileInOrder) {
  EXPECT_EQ(ReadLocation("A"), 6);
  ReloadLibrary();
  EXPECT_EQ(faults_.Closes(), kAllFiles);
  // An unload with nothing open closes nothing.
  faults_.ClearCalls();
  ReloadLibrary();
  EXPECT_TRUE(faults_.Closes().empty());
}

// ---- Paths ----------------------------------------------------------------

TEST_F(FrameTest, DirectoryPrefixIsJoinedToTheNameDirectly) {
  // Files named with a prefix, reached through a directory prefix without a
  // trailing separator.
  const std::string other = dir_.path() + "/other/";
  ASSERT_TRUE(std::filesystem::create_directories(other));
  const std::vector<pelmarin_file_definition> defs = pelmarin_tools::StandardDefinitions();
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  std::vector<const pelmarin_file_definition*> def_ptrs;
  for (std::size_t i = 0; i < kAllFiles.size(); ++i) names.push_back("pfx" + kAllFiles[i]);
  for (std::size_t i = 0; i < kAllFiles.size(); ++i) {
    name_ptrs.push_back(names[i].c_str());
    def_ptrs.push_back(&defs[i]);
  }
  ASSERT_EQ(
      pelmarin_support_create_record_files(other.c_str(), 5, name_ptrs.data(), def_ptrs.data()), 0);
  faults_.SetDataDirectory((other + "pfx").c_str());
  EXPECT_EQ(ReadLocation("A"), 6);
  EXPECT_EQ(faults_.Opens(), NamesOf({"pfxDOCTORS2.DBF", "pfxDOCANCIL.DBF", "pfxLOCATS2.DBF",
                                      "pfxAREA.DBF", "pfxAREALOC.DBF"}));
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
}

TEST_F(FrameTest, NullDataDirectoryFailsEveryFileWithStatus11) {
  faults_.SetDataDirectory(nullptr);
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_TRUE(faults_.Opens().empty());  // OpenRecordFile is never called
  EXPECT_EQ(pelmarin::OpenMask(), 0x80000000u);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 11);
  ASSERT_EQ(faults_.Notices().size(), 1u);
  uint32_t code;
  std::memcpy(&code, faults_.Notices()[0].report.data() + 12, 4);
  EXPECT_EQ(code, (11u + 40000u) | 0x80000000u);
}

TEST_F(FrameTest, TooLongDirectoryFailsWithStatus11WithoutOverflow) {
  std::string directory = "/" + std::string(pelmarin::port::kPathLimit, 'd') + "/";
  faults_.SetDataDirectory(directory.c_str());
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(pelmarin::OpenMask(), 0x80000000u);
  EXPECT_EQ(pelmarin::LastOpenStatus(), 11);
}

TEST_F(FrameTest, PathsUpToThePlatformLimitReachTheRecordManager) {
  // "DOCTORS2.DBF" has 12 characters, "AREA.DBF" 8. With a directory of the
  // limit less 12 the first path needs the limit plus the zero, the AREA.DBF
  // path 4 less: only the files whose path fits reach OpenRecordFile.
  const int limit = pelmarin::port::kPathLimit;
  std::string directory = "/" + std::string(static_cast<size_t>(limit - 14), 'd') + "/";
  faults_.SetDataDirectory(directory.c_str());
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(faults_.Opens(), NamesOf({"LOCATS2.DBF", "AREA.DBF", "AREALOC.DBF"}));
  EXPECT_EQ(pelmarin::OpenMask(), 0x80000000u);

  // One character less: DOCTORS2.DBF now fits exactly.
  ReloadLibrary();
  faults_.ClearCalls();
  directory = "/" + std::string(static_cast<size_t>(limit - 15), 'd') + "/";
  faults_.SetDataDirectory(directory.c_str());
  EXPECT_EQ(ReadLocation("A"), 3);
  EXPECT_EQ(faults_.Opens(), kAllFiles);
}

TEST_F(FrameTest, ALongDataDirectoryWorks) {
  // Well past the 100 bytes of a short path buffer.
  const std::string deep = dir_.path() + "/" + std::string(120, 'n') + "/";
  ASSERT_TRUE(std::filesystem::create_directories(deep));
  std::string failed;
  ASSERT_EQ(pelmarin_tools::CreateStandardFiles(deep, &failed), 0) << failed;
  faults_.SetDataDirectory(deep.c_str());
  EXPECT_EQ(ReadLocation("A"), 6);
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
}

// ---- Argument forms, on a recording record manager ------------------------

// One RecordCall, or (operation 0, expect_how set) one call of the optional
// pelmarin_support_expect.
struct Recorded {
  int32_t operation;
  const void* position_block;
  const void* data_buffer;
  bool has_length;
  uint16_t data_length;
  const void* key_buffer;
  int32_t key_number;
  int32_t key_table_entry;
  int32_t expect_how = 0;
};

// The same call with the same arguments. Key buffers are left out: some lie
// in the library's stack frames, whose addresses may differ from call to call.
bool SameCall(const Recorded& a, const Recorded& b) {
  return a.operation == b.operation && a.position_block == b.position_block &&
         a.data_buffer == b.data_buffer && a.has_length == b.has_length &&
         a.data_length == b.data_length && a.key_number == b.key_number &&
         a.key_table_entry == b.key_table_entry && a.expect_how == b.expect_how;
}

std::vector<Recorded> g_recorded;
std::vector<std::string> g_paths;
std::vector<const void*> g_blocks;  // position block of each open, in order
// What the Gets answer: 0 (a record, all zero bytes) or no record (4 for
// GetEqual and GetGreaterOrEqual, 9 for the others).
bool g_lookups_find = true;

// The record length and key table entries (length, duplicates in bit 16,
// autoincrement in bit 25) of the five files, as the library expects them.
constexpr uint16_t kLengths[5] = {195, 286, 68, 84, 14};
constexpr int32_t kDup = 1 << 16, kAuto = 1 << 25;
constexpr int32_t kEntries[5][3] = {{8, 30 | kDup, 0},
                                    {8, 20 | kDup, 0},
                                    {8, 2 | kDup, 30 | kDup},
                                    {20, 4 | kAuto, 0},
                                    {12 | kDup}};

// The key table entry of the open's key: the file's own, with the open
// number in bits 26 and up so that a test can tell the files apart.
int32_t EntryOf(int open_number, int key) {
  return kEntries[open_number - 1][key] | (open_number << 26);
}

int32_t RecordingCall(int32_t operation, void* position_block, void* data_buffer,
                      uint16_t* data_length, void* key_buffer, int32_t key_number,
                      int32_t key_table_entry) {
  g_recorded.push_back(Recorded{operation, position_block, data_buffer, data_length != nullptr,
                                data_length != nullptr ? *data_length : uint16_t{0}, key_buffer,
                                key_number, key_table_entry});
  int32_t status = 0;
  if (operation == pelmarin::kOpStat) {
    // The definition's magic number and record length, at bytes 6-7.
    for (std::size_t i = 0; i < g_blocks.size(); ++i) {
      if (g_blocks[i] == position_block) {
        std::memset(data_buffer, 0, *data_length);
        const uint32_t magic = PELMARIN_FILE_DEFINITION_MAGIC;
        std::memcpy(data_buffer, &magic, 4);
        std::memcpy(static_cast<unsigned char*>(data_buffer) + 6, &kLengths[i], 2);
      }
    }
  } else if (operation == pelmarin::kOpGetEqual || operation == pelmarin::kOpGetNext ||
             operation == pelmarin::kOpGetPrevious || operation == pelmarin::kOpGetGreaterOrEqual ||
             operation == pelmarin::kOpGetFirst || operation == pelmarin::kOpGetLast) {
    // A record of zero bytes: area number 0 is no area, so a scan of an
    // area's links ends at it.
    if (g_lookups_find) {
      std::memset(data_buffer, 0, *data_length);
    } else {
      const bool keyed =
          operation == pelmarin::kOpGetEqual || operation == pelmarin::kOpGetGreaterOrEqual;
      status = keyed ? 4 : 9;
    }
  }
  if (data_length != nullptr) *data_length = 1;  // must be discarded by FileCall
  return status;
}

int32_t RecordingExpect(void* position_block, int32_t how) {
  Recorded r{0, position_block, nullptr, false, 0, nullptr, 0, 0};
  r.expect_how = how;
  g_recorded.push_back(r);
  return 0;
}

int32_t RecordingOpen(int32_t* key_table, const char* path, int32_t mode, void* position_block) {
  const int open_number = static_cast<int>(g_paths.size() + 1);
  for (int k = 0; k < pelmarin::kMaxKeys; ++k) key_table[k] = 0;
  for (int k = 0; k < 3; ++k) key_table[k] = EntryOf(open_number, k);
  g_paths.push_back(path);
  g_blocks.push_back(position_block);
  return 0;
}

const char* RecordingDirectory() { return "dir/"; }
const char* NoSender() { return nullptr; }
int32_t IgnoreNotice(void*) { return 0; }

// Without the optional function, as a support library built to the
// documented interface alone; and with it.
const pelmarin::RecordManagerOps kRecordingOps = {
    &RecordingCall, &RecordingOpen, &RecordingDirectory, &NoSender, &IgnoreNotice, nullptr};
const pelmarin::RecordManagerOps kMarkingOps = {&RecordingCall, &RecordingOpen, &RecordingDirectory,
                                                &NoSender,      &IgnoreNotice,  &RecordingExpect};

class FrameCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_recorded.clear();
    g_paths.clear();
    g_blocks.clear();
    g_lookups_find = true;
    pelmarin::InstallRecordManagerOps(&kRecordingOps);
    Reload();
  }
  void TearDown() override {
    Reload();
    pelmarin::InstallRecordManagerOps(nullptr);
  }
  static void Reload() {
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  }
};

TEST_F(FrameCallTest, OpensWithDirectoryAndNameAndMode0) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  pelmarin::ReleaseFiles();
  EXPECT_EQ(g_paths, NamesOf({"dir/DOCTORS2.DBF", "dir/DOCANCIL.DBF", "dir/LOCATS2.DBF",
                              "dir/AREA.DBF", "dir/AREALOC.DBF"}));
  // Five distinct position blocks.
  ASSERT_EQ(g_blocks.size(), 5u);
  for (std::size_t i = 0; i < g_blocks.size(); ++i) {
    for (std::size_t j = i + 1; j < g_blocks.size(); ++j) EXPECT_NE(g_blocks[i], g_blocks[j]);
  }
}

TEST_F(FrameCallTest, FileCallPassesRecordBufferLengthAndKeyTableEntry) {
  struct Case {
    pelmarin::FileId file;
    int open_number;  // 1-based place in the opening order
    uint16_t length;
    int32_t key_number;
  };
  const Case cases[] = {
      {pelmarin::kDoctorsFile, 1, 195, 1},  {pelmarin::kAncillaryFile, 2, 286, 0},
      {pelmarin::kLocationsFile, 3, 68, 2}, {pelmarin::kAreasFile, 4, 84, 1},
      {pelmarin::kAreaLinksFile, 5, 14, 0},
  };
  ASSERT_TRUE(pelmarin::AcquireFiles());
  char key[8] = {};
  for (const Case& c : cases) {
    g_recorded.clear();
    EXPECT_EQ(pelmarin::FileCall(c.file, pelmarin::kOpGetEqual, key, c.key_number), 0);
    ASSERT_EQ(g_recorded.size(), 1u);
    const Recorded& r = g_recorded[0];
    EXPECT_EQ(r.operation, pelmarin::kOpGetEqual);
    EXPECT_EQ(r.position_block, g_blocks[c.open_number - 1]);
    EXPECT_EQ(r.data_buffer, pelmarin::RecordBuffer(c.file));
    EXPECT_EQ(r.data_length, c.length);
    EXPECT_EQ(r.key_buffer, key);
    EXPECT_EQ(r.key_number, c.key_number);
    EXPECT_EQ(r.key_table_entry, EntryOf(c.open_number, c.key_number));
    EXPECT_EQ(pelmarin::RecordLength(c.file), c.length);
  }
  pelmarin::ReleaseFiles();
}

TEST_F(FrameCallTest, GetPositionUsesTheKeyBufferAsDataBuffer) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  unsigned char position[4];
  g_recorded.clear();
  pelmarin::FileCall(pelmarin::kLocationsFile, pelmarin::kOpGetPosition, position, 2);
  pelmarin::ReleaseFiles();
  ASSERT_EQ(g_recorded.size(), 1u);
  const Recorded& r = g_recorded[0];
  EXPECT_EQ(r.operation, pelmarin::kOpGetPosition);
  EXPECT_EQ(r.position_block, g_blocks[2]);
  EXPECT_EQ(r.data_buffer, position);
  EXPECT_EQ(r.data_length, 4);
  EXPECT_EQ(r.key_buffer, nullptr);
  EXPECT_EQ(r.key_number, 0);
  EXPECT_EQ(r.key_table_entry, 0);
}

TEST_F(FrameCallTest, OpenChecksEachFileWithStat) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  pelmarin::ReleaseFiles();
  std::vector<const void*> stated;
  for (const Recorded& r : g_recorded) {
    if (r.operation == pelmarin::kOpStat) {
      stated.push_back(r.position_block);
      EXPECT_GE(r.data_length, 556);  // room for a whole definition
      EXPECT_EQ(r.key_buffer, nullptr);
    }
  }
  EXPECT_EQ(stated, g_blocks);
}

TEST_F(FrameCallTest, UnloadClosesWithPositionBlockOnly) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  pelmarin::ReleaseFiles();
  g_recorded.clear();
  Reload();
  ASSERT_EQ(g_recorded.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    const Recorded& r = g_recorded[i];
    EXPECT_EQ(r.operation, pelmarin::kOpClose);
    EXPECT_EQ(r.position_block, g_blocks[i]);
    EXPECT_EQ(r.data_buffer, nullptr);
    EXPECT_TRUE(r.has_length);
    EXPECT_EQ(r.data_length, 0);
    EXPECT_EQ(r.key_buffer, nullptr);
    EXPECT_EQ(r.key_number, 0);
    EXPECT_EQ(r.key_table_entry, 0);
  }
}

TEST_F(FrameCallTest, LoadClearsRecordBuffers) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  for (int f = 0; f < pelmarin::kFileCount; ++f) {
    pelmarin::FileId file = static_cast<pelmarin::FileId>(f);
    std::memset(pelmarin::RecordBuffer(file), 0xAB, pelmarin::RecordLength(file));
  }
  pelmarin::ReleaseFiles();
  Reload();
  for (int f = 0; f < pelmarin::kFileCount; ++f) {
    pelmarin::FileId file = static_cast<pelmarin::FileId>(f);
    EXPECT_TRUE(pelmarin_test::AllZero(pelmarin::RecordBuffer(file), pelmarin::RecordLength(file)))
        << pelmarin::FileName(file);
  }
}

// ---- Writes and their marks, on a recording record manager --------------

// The operation numbers of the record manager's documented table.
bool Documented(int32_t operation) {
  switch (operation) {
    case PELMARIN_OP_CLOSE:
    case PELMARIN_OP_INSERT:
    case PELMARIN_OP_UPDATE:
    case PELMARIN_OP_DELETE:
    case PELMARIN_OP_GET_EQUAL:
    case PELMARIN_OP_GET_NEXT:
    case PELMARIN_OP_GET_PREVIOUS:
    case PELMARIN_OP_GET_GREATER_OR_EQUAL:
    case PELMARIN_OP_GET_FIRST:
    case PELMARIN_OP_GET_LAST:
    case PELMARIN_OP_CREATE:
    case PELMARIN_OP_STAT:
    case PELMARIN_OP_BEGIN_TRANSACTION:
    case PELMARIN_OP_END_TRANSACTION:
    case PELMARIN_OP_ABORT_TRANSACTION:
    case PELMARIN_OP_GET_POSITION:
    case PELMARIN_OP_GET_DIRECT:
      return true;
    default:
      return false;
  }
}

bool IsWrite(int32_t operation) {
  return operation == pelmarin::kOpInsert || operation == pelmarin::kOpUpdate ||
         operation == pelmarin::kOpDelete;
}

// The file (open order, 0-based) of a position block, or -1.
int FileOfBlock(const void* block) {
  for (std::size_t i = 0; i < g_blocks.size(); ++i) {
    if (g_blocks[i] == block) return static_cast<int>(i);
  }
  return -1;
}

// The library's marks are the support library's values of how.
static_assert(pelmarin::kAnswerLater == PELMARIN_EXPECT_LATER, "the mark of a later answer");
static_assert(pelmarin::kEndsCall == PELMARIN_EXPECT_LAST, "the mark of the last write");

// A write as the library makes it: file, operation, and the mark given just
// before it (0: none).
struct Write {
  int file;
  int32_t operation;
  int32_t mark;
  bool operator==(const Write& o) const {
    return file == o.file && operation == o.operation && mark == o.mark;
  }
};

std::ostream& operator<<(std::ostream& out, const Write& w) {
  return out << "{file " << w.file << ", operation " << w.operation << ", mark " << w.mark << "}";
}

// The writes of a recorded call, with the marks given to them.
std::vector<Write> WritesOf(const std::vector<Recorded>& recorded) {
  std::vector<Write> writes;
  int32_t mark = 0;
  for (const Recorded& r : recorded) {
    if (r.operation == 0) {
      mark = r.expect_how;
      continue;
    }
    if (IsWrite(r.operation)) writes.push_back({FileOfBlock(r.position_block), r.operation, mark});
    mark = 0;
  }
  return writes;
}

// Every writing function on a support library built to the documented
// interface alone gets only the documented operation numbers, each with the
// record buffer, record length and key table entry of its file; on one with
// the optional function the library marks the writes whose answer the call
// needs later, or that end the call, and the calls themselves do not change.
TEST_F(FrameCallTest, WritingCallsMakeTheDocumentedCallsWithMarksBesideThem) {
  constexpr int kDoctors = 0, kAncillary = 1, kLocations = 2, kAreas = 3, kLinks = 4;
  constexpr int32_t kIns = pelmarin::kOpInsert, kUpd = pelmarin::kOpUpdate,
                    kDel = pelmarin::kOpDelete;
  constexpr int32_t kLater = pelmarin::kAnswerLater, kEnds = pelmarin::kEndsCall;
  // The callers' arguments stay at one place across the runs of a case.
  char old_code[8], code[8];
  LocationRecord location;
  DoctorRecord doctor;
  AreaRecord area;
  AreaLocationEntry links[3];
  auto location_write = [&](const char* old, const char* to) {
    SetField(old_code, 8, old);
    std::memset(&location, 0, sizeof location);
    SetField(location.code, 8, to);
    return location_write1_code(old_code, &location);
  };
  auto doctor_write = [&](const char* old, const char* to) {
    SetField(old_code, 8, old);
    std::memset(&doctor, 0, sizeof doctor);
    SetField(doctor.code, 8, to);
    SetField(doctor.tag1_text, 60, "tagged");
    return doctor_write1_code(old_code, &doctor);
  };
  auto area_write = [&](int32_t unique) {
    std::memset(&area, 0, sizeof area);
    area.unique = unique;
    SetField(area.name, 20, "NORTH");
    return area_write1(&area);
  };
  struct Case {
    const char* name;
    bool lookups_find;
    std::function<int32_t()> call;
    int32_t result;
    std::vector<Write> writes;
  };
  const Case cases[] = {
      {"location insert",
       false,
       [&] { return location_write("", "L1"); },
       0,
       {{kLocations, kIns, kEnds}}},
      {"location update",
       true,
       [&] { return location_write("L1", "L1"); },
       0,
       {{kLocations, kUpd, kEnds}}},
      {"location given a taken code", true, [&] { return location_write("L1", "L2"); }, 7, {}},
      {"location delete",
       true,
       [&] {
         SetField(code, 8, "L1");
         return location_delete_code(code);
       },
       0,
       {{kLocations, kDel, kLater}}},
      {"location delete of none",
       false,
       [&] {
         SetField(code, 8, "L1");
         return location_delete_code(code);
       },
       0,
       {}},
      {"doctor insert",
       false,
       [&] { return doctor_write("", "D1"); },
       0,
       {{kDoctors, kIns, 0}, {kAncillary, kIns, kEnds}}},
      {"doctor update",
       true,
       [&] { return doctor_write("D1", "D1"); },
       0,
       {{kDoctors, kUpd, 0}, {kAncillary, kUpd, kEnds}}},
      {"doctor delete",
       true,
       [&] {
         SetField(code, 8, "D1");
         return doctor_delete_code(code);
       },
       0,
       {{kAncillary, kDel, 0}, {kDoctors, kDel, kLater}}},
      {"area insert", false, [&] { return area_write(0); }, 0, {{kAreas, kIns, 0}}},
      {"area change", true, [&] { return area_write(7); }, 0, {{kAreas, kUpd, kLater}}},
      {"area change of none", false, [&] { return area_write(7); }, 4, {}},
      {"area delete", true, [&] { return area_delete_unique(7); }, 0, {{kAreas, kDel, kLater}}},
      {"links replaced",
       false,
       [&] {
         SetField(links[0].code, 8, "L1");
         SetField(links[1].code, 8, "");
         SetField(links[2].code, 8, "L2");
         links[0].value = links[1].value = links[2].value = 1;
         return area_set_locations(7, links, 3);
       },
       0,
       {{kLinks, kIns, kLater}, {kLinks, kIns, kLater}}},
  };
  // The library reloaded on ops, its files opened, nothing recorded yet.
  const auto OpenWith = [&](const pelmarin::RecordManagerOps* ops) {
    pelmarin::InstallRecordManagerOps(ops);
    Reload();
    g_blocks.clear();
    g_paths.clear();
    ASSERT_TRUE(pelmarin::AcquireFiles());
    pelmarin::ReleaseFiles();
    g_recorded.clear();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the optional function.
    g_lookups_find = c.lookups_find;
    ASSERT_NO_FATAL_FAILURE(OpenWith(&kRecordingOps));
    EXPECT_EQ(c.call(), c.result);
    const std::vector<Recorded> plain = g_recorded;
    std::vector<Write> unmarked;
    for (const Write& w : c.writes) unmarked.push_back({w.file, w.operation, 0});
    EXPECT_EQ(WritesOf(plain), unmarked);
    for (const Recorded& r : plain) {
      EXPECT_TRUE(Documented(r.operation)) << "operation " << r.operation;
      const int file = FileOfBlock(r.position_block);
      ASSERT_GE(file, 0) << "operation " << r.operation;
      const bool transaction = r.operation == pelmarin::kOpBeginTransaction ||
                               r.operation == pelmarin::kOpEndTransaction ||
                               r.operation == pelmarin::kOpAbortTransaction;
      if (transaction) {
        EXPECT_EQ(r.data_buffer, nullptr);
        EXPECT_EQ(r.data_length, 0);
        EXPECT_EQ(r.key_buffer, nullptr);
        EXPECT_EQ(r.key_table_entry, 0);
        continue;
      }
      const pelmarin::FileId id = static_cast<pelmarin::FileId>(file);
      EXPECT_EQ(r.data_buffer, pelmarin::RecordBuffer(id)) << "operation " << r.operation;
      EXPECT_EQ(r.data_length, pelmarin::RecordLength(id)) << "operation " << r.operation;
      EXPECT_EQ(r.key_table_entry, EntryOf(file + 1, r.key_number)) << "operation " << r.operation;
    }

    // With it: the same calls, and a mark just before each marked write.
    ASSERT_NO_FATAL_FAILURE(OpenWith(&kMarkingOps));
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(WritesOf(g_recorded), c.writes);
    std::vector<Recorded> calls;
    for (std::size_t i = 0; i < g_recorded.size(); ++i) {
      const Recorded& r = g_recorded[i];
      if (r.operation != 0) {
        calls.push_back(r);
        continue;
      }
      ASSERT_LT(i + 1, g_recorded.size());
      EXPECT_TRUE(IsWrite(g_recorded[i + 1].operation));
      EXPECT_EQ(g_recorded[i + 1].position_block, r.position_block);
    }
    ASSERT_EQ(calls.size(), plain.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_TRUE(SameCall(calls[i], plain[i]))
          << "call " << i << ": operation " << calls[i].operation;
    }
  }
}

// The optional function is found in the support library that holds
// RecordCall: by the weak reference on ELF, by GetProcAddress on Windows;
// with it the support library is known to take Stat and the transactions.
TEST(SupportLibraryOps, FindTheOptionalFunctionOfTheSupportLibrary) {
  EXPECT_EQ(pelmarin::SupportLibraryOps().expect, &pelmarin_support_expect);
  EXPECT_FALSE(pelmarin::SupportLibraryOps().record_operations_only);
}

TEST(FrameFileTable, NamesBitsAndLengths) {
  struct Row {
    pelmarin::FileId file;
    const char* name;
    uint32_t bit;
    uint16_t length;
  };
  const Row rows[] = {
      {pelmarin::kDoctorsFile, "DOCTORS2.DBF", 0x01, 195},
      {pelmarin::kAncillaryFile, "DOCANCIL.DBF", 0x02, 286},
      {pelmarin::kLocationsFile, "LOCATS2.DBF", 0x04, 68},
      {pelmarin::kAreasFile, "AREA.DBF", 0x08, 84},
      {pelmarin::kAreaLinksFile, "AREALOC.DBF", 0x10, 14},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(pelmarin::FileName(row.file), row.name);
    EXPECT_EQ(pelmarin::OpenBit(row.file), row.bit);
    EXPECT_EQ(pelmarin::RecordLength(row.file), row.length);
  }
}

// ---- TrimmedLength and SameCode -------------------------------------------

TEST(TrimmedLengthTest, Table) {
  struct Case {
    const char* bytes;  // 8 bytes unless width says otherwise
    int32_t width;
    int32_t expected;
  };
  const Case cases[] = {
      {"        ", 8, 0},  {"AB      ", 8, 2},
      {" A      ", 8, 2},  {"AB\0CDEFG", 8, 2},  // stops at the zero byte
      {"\0ABCDEFG", 8, 0},                       // zero first: blank whatever follows
      {"ABCDEFGH", 8, 8},  {"A B     ", 8, 3},
      {"  \0    X", 8, 0}, {"\t       ", 8, 1},  // only the space counts as blank
      {"ABCDEFGH", 3, 3},                        // never reads past the width
      {"ABCDEFGH", 0, 0},  {"ABCDEFGH", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelmarin::TrimmedLength(c.bytes, c.width), c.expected)
        << "field \"" << std::string(c.bytes, c.width > 0 ? c.width : 0) << "\" width " << c.width;
  }
}

TEST(SameCodeTest, IgnoresCaseOfLettersOnlyOverAllEightBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"ab12    ", "AB12    ", true},
      {"AB12    ", "AB12    ", true},
      {"AB12    ", "AB13    ", false},
      {"AB12    ", "AB12\0   ", false},  // spaces and zero bytes take part
      {"AB12   x", "AB12   X", true},    // the eighth byte counts
      {"AB12   x", "AB12   y", false},
      {"@[      ", "`{      ", false},  // only A to Z fold
      {"        ", "A       ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pelmarin::SameCode(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(pelmarin::SameCode(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
