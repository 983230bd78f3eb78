// Writing calls while another process holds the data set's write lock past
// the busy timeout: a call with nothing to write still gives its result (it
// reads in a snapshot); a call that would write fails with 3 and a report of
// the busy status, and changes nothing. Reads go on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "common/process.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::PostedNotice;
using pelmarin_test::SetField;

// Child role, argument the data set: opens it, begins a writing transaction
// (the data set's write lock), says so with one byte and holds the lock
// until it is killed.
PELMARIN_CHILD_ROLE(WriteLockHolder) {
  if (args.size() != 1) return 1;
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  int32_t keys[PELMARIN_MAX_KEYS];
  if (OpenRecordFile(keys, (args[0] + "LOCATS2.DBF").c_str(), 0, block) != 0) return 2;
  uint16_t length = 0;
  if (RecordCall(PELMARIN_OP_BEGIN_TRANSACTION, block, nullptr, &length, nullptr,
                 PELMARIN_TRANSACTION_WRITE, 0) != 0) {
    return 3;
  }
  if (!pelmarin_test::parent::SendByte('L')) return 4;
  pelmarin_test::parent::WaitToBeKilled();
}

DoctorRecord Doctor(const std::string& code) {
  DoctorRecord d;
  std::memset(&d, 0, sizeof d);
  SetField(d.code, 8, code);
  SetField(d.id, 20, "ID " + code);
  SetField(d.text_a, 30, "Doctor " + code);
  return d;
}

LocationRecord Location(const std::string& code) {
  LocationRecord l;
  std::memset(&l, 0, sizeof l);
  SetField(l.code, 8, code);
  SetField(l.text, 30, "Location " + code);
  return l;
}

struct Code {
  explicit Code(const std::string& text) { SetField(bytes, 8, text); }
  char bytes[8];
};

class BusyCallsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    PELMARIN_REQUIRE_BACKEND();
    // Shorter than the default, so that the refused calls are quick.
    pelmarin_support_set_busy_timeout_ms(300);
  }
  void TearDown() override {
    pelmarin_support_set_busy_timeout_ms(5000);
    LibraryTest::TearDown();
  }
};

struct BusyCase {
  const char* name;
  std::function<int32_t()> call;
  int32_t result;
  const char* report;  // the file the report names, or null for none
};

TEST_F(BusyCallsTest, CallsWithNothingToWriteGiveTheirResultOthersFailWithBusy) {
  // D1, D2, L1, L2, and area A with links L1 and L2.
  for (const char* code : {"D1", "D2"}) {
    DoctorRecord d = Doctor(code);
    ASSERT_EQ(doctor_write1_code(Code("").bytes, &d), 0);
  }
  for (const char* code : {"L1", "L2"}) {
    LocationRecord l = Location(code);
    ASSERT_EQ(location_write1_code(Code("").bytes, &l), 0);
  }
  AreaRecord area;
  std::memset(&area, 0, sizeof area);
  SetField(area.name, 20, "A");
  SetField(area.text, 60, "area");
  ASSERT_EQ(area_write1(&area), 0);
  const int32_t number = area.unique;
  AreaLocationEntry links[2];
  SetField(links[0].code, 8, "L1");
  links[0].value = 1;
  SetField(links[1].code, 8, "L2");
  links[1].value = 2;
  ASSERT_EQ(area_set_locations(number, links, 2), 0);
  const int32_t missing_area = number + 100;
  const std::string before = data_.Dump();

  pelmarin_test::Child holder;
  ASSERT_TRUE(holder.StartRole("WriteLockHolder", {data_dir()}));
  ASSERT_EQ(holder.ReadByte(), 'L');

  const BusyCase cases[] = {
      // Nothing to write: the written result.
      {"DeleteMissingDoctor", [] { return doctor_delete_code(Code("D9").bytes); }, 0, nullptr},
      {"DeleteMissingLocation", [] { return location_delete_code(Code("L9").bytes); }, 0, nullptr},
      {"ChangeMissingLocation",
       [] {
         LocationRecord l = Location("L8");
         return location_write1_code(Code("L9").bytes, &l);
       },
       4, nullptr},
      {"RenameLocationToATakenCode",
       [] {
         LocationRecord l = Location("L2");
         return location_write1_code(Code("L1").bytes, &l);
       },
       7, nullptr},
      {"ChangeMissingDoctor",
       [] {
         DoctorRecord d = Doctor("D8");
         return doctor_write1_code(Code("D9").bytes, &d);
       },
       4, nullptr},
      {"NewDoctorUnderATakenCode",
       [] {
         DoctorRecord d = Doctor("D1");
         return doctor_write1_code(Code("").bytes, &d);
       },
       7, nullptr},
      {"ChangeMissingArea",
       [missing_area] {
         AreaRecord a;
         std::memset(&a, 0, sizeof a);
         a.unique = missing_area;
         SetField(a.name, 20, "B");
         return area_write1(&a);
       },
       4, nullptr},
      {"DeleteMissingArea", [missing_area] { return area_delete_unique(missing_area); }, 0,
       nullptr},
      {"NoLinksForAnAreaWithout",
       [missing_area] { return area_set_locations(missing_area, nullptr, 0); }, 0, nullptr},
      // Something to write: busy.
      {"DeleteLocation", [] { return location_delete_code(Code("L1").bytes); }, 3, "LOCATS2.DBF"},
      {"NewLocation",
       [] {
         LocationRecord l = Location("L5");
         return location_write1_code(Code("").bytes, &l);
       },
       3, "LOCATS2.DBF"},
      {"ChangeDoctor",
       [] {
         DoctorRecord d = Doctor("D1");
         SetField(d.text_b, 30, "changed");
         return doctor_write1_code(Code("D1").bytes, &d);
       },
       3, "DOCTORS2.DBF"},
      {"DeleteDoctor", [] { return doctor_delete_code(Code("D2").bytes); }, 3, "DOCTORS2.DBF"},
      {"ReplaceLinks", [number] { return area_set_locations(number, nullptr, 0); }, 3,
       "AREALOC.DBF"},
      {"DeleteArea", [number] { return area_delete_unique(number); }, 3, "AREALOC.DBF"},
  };
  for (const BusyCase& c : cases) {
    SCOPED_TRACE(c.name);
    faults_.ClearNotices();
    EXPECT_EQ(c.call(), c.result);
    std::vector<PostedNotice> notices = faults_.Notices();
    if (c.report == nullptr) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(pelmarin::LoadI32(notices[0].report.data() + 12),
                pelmarin::ReportCode(PELMARIN_STATUS_FILE_BUSY));
      EXPECT_EQ(pelmarin_test::FieldBytes(notices[0].report.data() + 20, 128),
                pelmarin_test::Padded(c.report, 128));
    }
  }
  // Readers do not wait for the writer.
  DoctorRecord out;
  EXPECT_EQ(doctor_read1by_code(Code("D1").bytes, &out), 0);
  AreaLocationEntry got[4];
  EXPECT_EQ(area_get_locations(number, got, 4), 0);
  EXPECT_EQ(std::string(got[1].code, 8), "L2      ");

  holder.Kill();
  holder.Wait();
  EXPECT_EQ(data_.Dump(), before) << "a refused call changed the data set";
  // The lock gone, the same calls write.
  EXPECT_EQ(location_delete_code(Code("L1").bytes), 0);
  EXPECT_EQ(area_delete_unique(number), 0);
}

}  // namespace
