// Refused writes and deletes of doctor_write1_code and doctor_delete_code
// through the fault-injecting record manager: result 3, one report with the
// refused status and file, and both files as they were before the call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "doctor_fixture.h"
#include "pelmarin.h"

namespace doctor_test {
namespace {

using pelmarin_test::Padded;
using pelmarin_test::SetField;

DoctorRecord OldDoctor() {
  DoctorRecord d = Doctor("DR1", "ID OLD");
  SetField(d.text_b, 30, "old b");
  SetField(d.tag1_text, 60, "old tag");
  return d;
}

DoctorRecord NewDoctor(const std::string& code) {
  DoctorRecord d = Doctor(code, "ID NEW");
  SetField(d.text_b, 30, "new b");
  SetField(d.tag1_text, 60, "new tag");
  return d;
}

bool HoldsNew(const Bytes& main) {
  return !main.empty() && Text(main, 40, 30) == Padded("new b", 30);
}

struct WriteFaultCase {
  const char* name;
  const char* old_code;  // "" inserts DR2
  const char* new_code;
  bool without_ancillary;  // the old doctor has no ancillary record
  const char* file;        // the refused write
  int32_t operation;
  int32_t status;
  bool main_refused;  // then the ancillary write is not even tried
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class DoctorWriteFaultTest : public DoctorTest,
                             public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(DoctorWriteFaultTest, RefusedWrite) {
  const WriteFaultCase& c = GetParam();
  const bool insert = c.old_code[0] == '\0';
  if (!insert) {
    ASSERT_EQ(Write("", OldDoctor()), 0);
    if (c.without_ancillary) Remove(pelmarin::kAncillaryFile, "DR1");
  }
  const Bytes old_main = StoredMain("DR1");
  const Bytes old_ancillary = StoredAncillary("DR1");

  faults_.FailOperation(c.file, c.operation, c.status);
  faults_.ClearCalls();
  EXPECT_EQ(Write(c.old_code, NewDoctor(c.new_code)), 3);
  ExpectOneReport(c.status, c.file);
  if (c.main_refused) {
    // Without the main record the ancillary record is not written either.
    for (int32_t op : Ops(kAncillaryFile)) {
      EXPECT_TRUE(op != kOpInsert && op != kOpUpdate) << "ancillary operation " << op;
    }
  }

  // Whichever write was refused, the call changed nothing.
  const bool moves = !insert && std::string(c.old_code) != c.new_code;
  EXPECT_EQ(StoredMain("DR1"), old_main) << "old main record unchanged";
  EXPECT_EQ(StoredAncillary("DR1"), old_ancillary) << "old ancillary record unchanged";
  if (moves || insert) {
    EXPECT_TRUE(StoredMain(c.new_code).empty());
    EXPECT_TRUE(StoredAncillary(c.new_code).empty());
  }
  if (c.without_ancillary) {
    EXPECT_TRUE(StoredAncillary(c.new_code).empty());
  }
}

const WriteFaultCase kWriteFaultCases[] = {
    {"InsertMainRefused", "", "DR2", false, kMainFile, kOpInsert, 18, true},
    {"InsertAncillaryRefused", "", "DR2", false, kAncillaryFile, kOpInsert, 18, false},
    {"UpdateMainRefused", "DR1", "DR1", false, kMainFile, kOpUpdate, 80, true},
    {"UpdateAncillaryRefused", "DR1", "DR1", false, kAncillaryFile, kOpUpdate, 2, false},
    {"CodeChangeMainRefused", "DR1", "DR2", false, kMainFile, kOpUpdate, 80, true},
    {"CodeChangeAncillaryRefused", "DR1", "DR2", false, kAncillaryFile, kOpUpdate, 84, false},
    {"NoAncillaryMainRefused", "DR1", "DR1", true, kMainFile, kOpUpdate, 85, true},
    {"NoAncillaryInsertRefused", "DR1", "DR1", true, kAncillaryFile, kOpInsert, 18, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, DoctorWriteFaultTest, ::testing::ValuesIn(kWriteFaultCases),
                         [](const ::testing::TestParamInfo<WriteFaultCase>& info) {
                           return std::string(info.param.name);
                         });

class DoctorFaultTest : public DoctorTest {};

// A lookup of a write told "no such record" decides as written and reports
// nothing: a duplicate lookup that finds nothing lets the write go on, an old
// record that is not there gives 4. A lookup that failed decides nothing:
// the call changes nothing and fails with one report naming the file.
TEST_F(DoctorFaultTest, LookupsOfAWriteTellNoRecordFromFailure) {
  struct {
    const char* name;
    const char* file;
    int nth;                   // which GetEqual on that file
    int32_t no_record_result;  // the result when it finds nothing
  } lookups[] = {
      {"Duplicate", kMainFile, 1, 0},
      {"OldRecord", kMainFile, 2, 4},
      {"AncillaryUnderNewCode", kAncillaryFile, 1, 0},
      {"OldAncillary", kAncillaryFile, 2, 0},
  };
  for (const auto& lookup : lookups) {
    for (int32_t status : {4, kBusy, 2, 95}) {
      SCOPED_TRACE(std::string(lookup.name) + " status " + std::to_string(status));
      ASSERT_EQ(Delete("DR1"), 0);
      ASSERT_EQ(Delete("DR2"), 0);
      ASSERT_EQ(Write("", OldDoctor()), 0);
      const Bytes old_main = StoredMain("DR1");
      faults_.ClearNotices();
      faults_.FailOperation(lookup.file, kOpGetEqual, status, lookup.nth);
      const int32_t result = Write("DR1", NewDoctor("DR2"));
      faults_.ClearFaults();
      if (status == 4) {
        EXPECT_EQ(result, lookup.no_record_result);
        EXPECT_TRUE(faults_.Notices().empty());
        if (result == 0) {
          EXPECT_TRUE(HoldsNew(StoredMain("DR2")));
        }
      } else {
        EXPECT_EQ(result, 3);
        ExpectOneReport(status, lookup.file);
        EXPECT_EQ(StoredMain("DR1"), old_main);
        EXPECT_TRUE(StoredMain("DR2").empty());
      }
    }
  }
}

// A refused removal of the ancillary record under the new code is ignored;
// the doctor's own ancillary Update then collides with it, and the call is
// undone: the doctor keeps its old code, the leftover stays.
TEST_F(DoctorFaultTest, RefusedRemovalUnderNewCodeIsIgnored) {
  ASSERT_EQ(Write("", OldDoctor()), 0);
  PlantAncillary(AncillaryRecord("DR2", "ID ORPH", 0, {}));
  faults_.FailOperation(kAncillaryFile, kOpDelete, 80);
  EXPECT_EQ(Write("DR1", NewDoctor("DR2")), 3);
  std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(Text(notices[0].report, 20, 128), Padded(kAncillaryFile, 128));
  EXPECT_TRUE(StoredMain("DR2").empty());
  EXPECT_FALSE(StoredMain("DR1").empty());
  EXPECT_EQ(Text(StoredAncillary("DR2"), 8, 20), Padded("ID ORPH", 20));
}

TEST_F(DoctorFaultTest, RefusedDeletes) {
  struct {
    const char* name;
    std::vector<std::pair<const char*, int32_t>> refused;  // file, status
    const char* report_file;
    int32_t report_status;
  } cases[] = {
      {"AncillaryRefused", {{kAncillaryFile, 80}}, kAncillaryFile, 80},
      {"MainRefused", {{kMainFile, 18}}, kMainFile, 18},
      {"BothRefused", {{kAncillaryFile, 80}, {kMainFile, 18}}, kMainFile, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Write("", OldDoctor()), 0);
    const Bytes old_main = StoredMain("DR1");
    const Bytes old_ancillary = StoredAncillary("DR1");
    faults_.ClearNotices();
    for (const auto& r : c.refused) faults_.FailOperation(r.first, kOpDelete, r.second);
    EXPECT_EQ(Delete("DR1"), 3);
    ExpectOneReport(c.report_status, c.report_file);
    // Both records or neither: the doctor stays whole.
    EXPECT_EQ(StoredMain("DR1"), old_main);
    EXPECT_EQ(StoredAncillary("DR1"), old_ancillary);
    faults_.ClearFaults();
    ASSERT_EQ(Delete("DR1"), 0);
  }
}

// A record a delete does not find counts as deleted; one whose lookup failed
// does not: the delete changes nothing and fails with one report.
TEST_F(DoctorFaultTest, LookupsOfADeleteTellNoRecordFromFailure) {
  for (const char* file : {kAncillaryFile, kMainFile}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Write("", OldDoctor()), 0);
    faults_.ClearNotices();
    faults_.FailOperation(file, kOpGetEqual, 4);
    EXPECT_EQ(Delete("DR1"), 0);
    faults_.ClearFaults();
    const bool main_kept = std::string(file) == kMainFile;
    EXPECT_EQ(StoredMain("DR1").empty(), !main_kept);
    EXPECT_EQ(StoredAncillary("DR1").empty(), main_kept);
    EXPECT_TRUE(faults_.Notices().empty());
    ASSERT_EQ(Delete("DR1"), 0);

    ASSERT_EQ(Write("", OldDoctor()), 0);
    const Bytes old_main = StoredMain("DR1");
    const Bytes old_ancillary = StoredAncillary("DR1");
    faults_.ClearNotices();
    faults_.FailOperation(file, kOpGetEqual, kBusy);
    EXPECT_EQ(Delete("DR1"), 3);
    faults_.ClearFaults();
    ExpectOneReport(kBusy, file);
    EXPECT_EQ(StoredMain("DR1"), old_main);
    EXPECT_EQ(StoredAncillary("DR1"), old_ancillary);
    ASSERT_EQ(Delete("DR1"), 0);
  }
}

}  // namespace
}  // namespace doctor_test
