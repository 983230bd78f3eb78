// The library's calls inside a transaction the host began
// (pelmarin_support_begin): committed together by its end, undone together
// by its abort or a crash, seen by other processes all at once or not at
// all; a call that fails inside changes nothing and the others stay.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/library_fixture.h"
#include "common/process.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::SetField;

int32_t NewLocation(const std::string& code, const std::string& text = "room") {
  char old_code[8];
  std::memset(old_code, ' ', sizeof old_code);
  LocationRecord l;
  std::memset(&l, 0, sizeof l);
  SetField(l.code, 8, code);
  SetField(l.text, 30, text);
  return location_write1_code(old_code, &l);
}

// The new area's number, or -result when area_write1 failed.
int32_t NewArea(const std::string& name) {
  AreaRecord a;
  std::memset(&a, 0, sizeof a);
  SetField(a.name, 20, name);
  SetField(a.text, 60, "text of " + name);
  const int32_t result = area_write1(&a);
  return result == 0 ? a.unique : -result;
}

int32_t SetLinks(int32_t area, const std::vector<std::string>& codes) {
  std::vector<AreaLocationEntry> links(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    SetField(links[i].code, 8, codes[i]);
    links[i].value = static_cast<uint16_t>(i + 1);
  }
  return area_set_locations(area, links.data(), static_cast<int32_t>(links.size()));
}

bool HasLocation(const std::string& code) {
  char key[8];
  SetField(key, 8, code);
  LocationRecord l;
  return location_read1by_code(key, &l) == 0;
}

// What of a new location with its area linking it is seen: 0 none of the
// three, 1 all, 2 part.
int SeenOfTheUnit(const std::string& code, const std::string& area_name) {
  char name[20];
  SetField(name, 20, area_name);
  AreaRecord area;
  const bool has_area = area_read1by_name(name, &area) == 0;
  char key[8];
  SetField(key, 8, code);
  const bool linked = has_area && area_check_location(area.unique, key) == 0;
  const int seen = (HasLocation(code) ? 1 : 0) + (has_area ? 1 : 0) + (linked ? 1 : 0);
  return seen == 0 ? 0 : seen == 3 ? 1 : 2;
}

// The library loaded afresh in a child process on the parent's data set.
void LoadOn(const std::string& data_set) {
  pelmarin_support_set_data_directory(data_set.c_str());
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

// Child role, arguments data set, code, area name: tells SeenOfTheUnit.
PELMARIN_CHILD_ROLE(SeesTheUnit) {
  if (args.size() != 3) return 2;
  LoadOn(args[0]);
  const int seen = SeenOfTheUnit(args[1], args[2]);
  if (!pelmarin_test::parent::SendByte(static_cast<unsigned char>(seen))) return 3;
  return 0;
}

// Child role, arguments data set, code: writes a new location, exit status
// the result.
PELMARIN_CHILD_ROLE(WritesALocation) {
  if (args.size() != 2) return 20;
  LoadOn(args[0]);
  return NewLocation(args[1]);
}

// Child role, argument data set: a new location and an area linking it in a
// host transaction, then tells 1 and waits to be killed before its end.
PELMARIN_CHILD_ROLE(DiesInsideAHostTransaction) {
  if (args.size() != 1) return 2;
  LoadOn(args[0]);
  if (pelmarin_support_begin(nullptr, 1) != 0 || NewLocation("GONE") != 0) return 3;
  const int32_t area = NewArea("GONE AREA");
  if (area <= 0 || SetLinks(area, {"GONE"}) != 0) return 4;
  if (!pelmarin_test::parent::SendByte(1)) return 5;
  pelmarin_test::parent::WaitToBeKilled();
}

// Plants a trigger in the data set's SQLite database that rolls the whole
// transaction back, as an I/O error can, when a record starting with LOST
// is inserted into the file. "" or what went wrong.
std::string PlantLosingTrigger(const std::string& data_set, const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data_set + PELMARIN_SQLITE_DATABASE).c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "cannot open the database";
  }
  std::string error;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT file_no FROM record_file WHERE name = ?1", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    sqlite3_bind_text(stmt, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      error = "no record file " + file;
    } else {
      const std::string sql = "CREATE TRIGGER lose BEFORE INSERT ON r" +
                              std::to_string(sqlite3_column_int(stmt, 0)) +
                              " WHEN substr(NEW.data, 1, 4) = X'4C4F5354' "
                              "BEGIN SELECT RAISE(ROLLBACK, 'lost'); END";
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
      }
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return error;
}

// The report code a failed write posts for status.
int32_t CodeOf(const pelmarin_test::PostedNotice& notice) {
  int32_t code = 0;
  std::memcpy(&code, notice.report.data() + 12, sizeof code);
  return code;
}

class HostTransactionsTest : public LibraryTest {
 protected:
  // A test that stopped halfway leaves no transaction open: it would hold
  // the data set's locks past the test.
  void TearDown() override {
    pelmarin_support_abort(data_dir().c_str());
    LibraryTest::TearDown();
  }

  // What another process sees of the unit now.
  int OtherProcessSees(const std::string& code, const std::string& area_name) {
    pelmarin_test::Child c;
    c.StartRole("SeesTheUnit", {data_dir(), code, area_name});
    const int seen = c.ReadByte();
    EXPECT_EQ(c.Wait(), 0);
    return seen;
  }
};

// Every exported function inside one host transaction, reading and writing,
// in turn: each gives its usual result, sees what the ones before it wrote,
// and the end keeps all of it.
TEST_F(HostTransactionsTest, EveryFunctionJoinsTheTransaction) {
  char blank[8];
  std::memset(blank, ' ', sizeof blank);
  DoctorRecord d1;
  std::memset(&d1, 0, sizeof d1);
  SetField(d1.code, 8, "D1");
  SetField(d1.id, 20, "ID D1");
  SetField(d1.tag1_text, 60, "tagged");
  ASSERT_EQ(doctor_write1_code(blank, &d1), 0);
  ASSERT_EQ(NewLocation("L1"), 0);
  const int32_t a1 = NewArea("A1");
  ASSERT_GT(a1, 0);
  ASSERT_EQ(SetLinks(a1, {"L1"}), 0);

  char d1_code[8], d2_code[8], id[20], l1[8], name[20];
  SetField(d1_code, 8, "D1");
  SetField(d2_code, 8, "D2");
  SetField(id, 20, "ID D1");
  SetField(l1, 8, "L1");
  SetField(name, 20, "A1");
  DoctorRecord d;
  DoctorListEntry doctors[4];
  LocationRecord l, locations[4];
  AreaRecord a, areas[4];
  AreaLocationEntry links[4];
  int32_t a2 = 0;
  struct Step {
    const char* call;
    std::function<int32_t()> run;
    int32_t result;
  };
  const std::vector<Step> steps = {
      {"doctor_read1by_code", [&] { return doctor_read1by_code(d1_code, &d); }, 0},
      {"doctor_read1by_ID", [&] { return doctor_read1by_ID(id, &d); }, 0},
      {"doctor_list2",
       [&] { return doctor_list2(0, 0, PELMARIN_LIST_FIRST, nullptr, 0, doctors, 4); }, 0},
      {"location_read1by_code", [&] { return location_read1by_code(l1, &l); }, 0},
      {"location_list1",
       [&] { return location_list1(0, 0, PELMARIN_LIST_FIRST, nullptr, 0, locations, 4); }, 0},
      {"area_read1by_unique", [&] { return area_read1by_unique(a1, &a); }, 0},
      {"area_read1by_name", [&] { return area_read1by_name(name, &a); }, 0},
      {"area_list1", [&] { return area_list1(PELMARIN_LIST_FIRST, nullptr, areas, 4); }, 0},
      {"area_get_locations", [&] { return area_get_locations(a1, links, 4); }, 0},
      {"area_check_location", [&] { return area_check_location(a1, l1); }, 0},
      {"doctor_write1_code",
       [&] {
         DoctorRecord d2 = d1;
         SetField(d2.code, 8, "D2");
         SetField(d2.id, 20, "ID D2");
         return doctor_write1_code(blank, &d2);
       },
       0},
      {"location_write1_code", [&] { return NewLocation("L2"); }, 0},
      {"area_write1", [&] { return (a2 = NewArea("A2")) > 0 ? 0 : -a2; }, 0},
      {"area_set_locations",
       [&] {
         return SetLinks(a2, {"L2", "L1"});
       },
       0},
      {"doctor_delete_code", [&] { return doctor_delete_code(d1_code); }, 0},
      {"location_delete_code", [&] { return location_delete_code(l1); }, 0},
      {"area_delete_unique", [&] { return area_delete_unique(a1); }, 0},
      // What the steps before wrote and deleted.
      {"doctor_read1by_code of the new doctor", [&] { return doctor_read1by_code(d2_code, &d); },
       0},
      {"doctor_read1by_ID of the deleted doctor", [&] { return doctor_read1by_ID(id, &d); }, 6},
      {"area_check_location of the deleted area", [&] { return area_check_location(a1, l1); }, 6},
  };
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  for (const Step& step : steps) EXPECT_EQ(step.run(), step.result) << step.call;
  ASSERT_EQ(doctor_list2(0, 0, PELMARIN_LIST_FIRST, nullptr, 0, doctors, 4), 0);
  EXPECT_EQ(pelmarin_test::FieldBytes(doctors[0].code, 8), pelmarin_test::Padded("D2", 8));
  EXPECT_EQ(pelmarin_test::FieldBytes(doctors[1].code, 8), std::string(8, '\0'));
  ASSERT_EQ(pelmarin_support_end(nullptr), 0);
  EXPECT_TRUE(faults_.Notices().empty());

  EXPECT_EQ(doctor_read1by_code(d1_code, &d), 6);
  EXPECT_EQ(doctor_read1by_code(d2_code, &d), 0);
  EXPECT_EQ(std::string(d.tag1_text, strnlen(d.tag1_text, 60)), "tagged");
  EXPECT_FALSE(HasLocation("L1"));
  EXPECT_EQ(area_read1by_unique(a1, &a), 6);
  ASSERT_EQ(area_get_locations(a2, links, 4), 0);
  EXPECT_EQ(pelmarin_test::FieldBytes(links[0].code, 8), pelmarin_test::Padded("L1", 8));
  EXPECT_EQ(pelmarin_test::FieldBytes(links[1].code, 8), pelmarin_test::Padded("L2", 8));
}

// A new location and the area links that name it, as one unit.
TEST_F(HostTransactionsTest, CallsCommitTogetherAtTheEnd) {
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("ROOM7"), 0);
  const int32_t area = NewArea("WEST WING");
  ASSERT_GT(area, 0);
  ASSERT_EQ(SetLinks(area, {"ROOM7"}), 0);
  // The calls see each other's writes; nobody else sees any.
  EXPECT_EQ(SeenOfTheUnit("ROOM7", "WEST WING"), 1);
  EXPECT_EQ(OtherProcessSees("ROOM7", "WEST WING"), 0);
  ASSERT_EQ(pelmarin_support_end(nullptr), 0);
  EXPECT_EQ(OtherProcessSees("ROOM7", "WEST WING"), 1);
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(HostTransactionsTest, AbortUndoesEveryCall) {
  ASSERT_EQ(NewLocation("KEEP"), 0);
  const std::string before = data_.Dump();
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("ROOM7"), 0);
  const int32_t area = NewArea("WEST WING");
  ASSERT_GT(area, 0);
  ASSERT_EQ(SetLinks(area, {"ROOM7", "KEEP"}), 0);
  char keep[8];
  SetField(keep, 8, "KEEP");
  ASSERT_EQ(location_delete_code(keep), 0);
  ASSERT_EQ(pelmarin_support_abort(nullptr), 0);
  EXPECT_EQ(data_.Dump(), before);
  EXPECT_EQ(OtherProcessSees("ROOM7", "WEST WING"), 0);
  EXPECT_TRUE(HasLocation("KEEP"));
}

TEST_F(HostTransactionsTest, AFailingCallChangesNothingAndTheOthersStay) {
  ASSERT_EQ(NewArea("TAKEN"), 1);
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("ROOM1"), 0);
  // A new doctor whose second record cannot be written: its first goes too.
  faults_.FailOperation("DOCANCIL.DBF", pelmarin::kOpInsert, PELMARIN_STATUS_DISK_FULL);
  DoctorRecord d;
  std::memset(&d, 0, sizeof d);
  SetField(d.code, 8, "DR1");
  SetField(d.id, 20, "ID DR1");
  char blank[8];
  std::memset(blank, ' ', sizeof blank);
  EXPECT_EQ(doctor_write1_code(blank, &d), 3);
  faults_.ClearFaults();
  // A name that another area holds: the database refuses the write.
  EXPECT_EQ(NewArea("TAKEN"), -3);
  const int32_t area = NewArea("EAST");
  ASSERT_GT(area, 0);
  ASSERT_EQ(SetLinks(area, {"ROOM1"}), 0);
  ASSERT_EQ(pelmarin_support_end(nullptr), 0);

  char code[8];
  SetField(code, 8, "DR1");
  DoctorRecord found;
  EXPECT_EQ(doctor_read1by_code(code, &found), 6);
  EXPECT_EQ(OtherProcessSees("ROOM1", "EAST"), 1);
  AreaRecord a;
  EXPECT_EQ(area_read1by_unique(1, &a), 0);
  const std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(CodeOf(notices[0]), pelmarin::ReportCode(PELMARIN_STATUS_DISK_FULL));
  EXPECT_EQ(CodeOf(notices[1]), pelmarin::ReportCode(PELMARIN_STATUS_DUPLICATE_KEY));
}

TEST_F(HostTransactionsTest, AReadTransactionReadsOneStateAndRefusesWritingCalls) {
  ASSERT_EQ(NewLocation("ROOM1"), 0);
  ASSERT_EQ(pelmarin_support_begin(nullptr, 0), 0);
  EXPECT_TRUE(HasLocation("ROOM1"));
  // Another process writes meanwhile: the calls do not see it.
  pelmarin_test::Child writer;
  writer.StartRole("WritesALocation", {data_dir(), "ROOM3"});
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_FALSE(HasLocation("ROOM3"));
  EXPECT_EQ(NewLocation("ROOM2"), 3);
  EXPECT_EQ(NewArea("WEST"), -3);
  EXPECT_TRUE(HasLocation("ROOM1"));
  EXPECT_EQ(pelmarin_support_end(nullptr), 0);
  EXPECT_TRUE(HasLocation("ROOM3"));
  EXPECT_FALSE(HasLocation("ROOM2"));
  const std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& notice : notices) {
    EXPECT_EQ(CodeOf(notice), pelmarin::ReportCode(PELMARIN_STATUS_OPERATION_NOT_ALLOWED));
  }
}

// The host's own level around library calls: three levels deep.
TEST_F(HostTransactionsTest, AHostLevelAroundLibraryCallsIsUndoneAlone) {
  unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
  ASSERT_EQ(OpenRecordFile(nullptr, (data_dir() + "LOCATS2.DBF").c_str(), 0, block), 0);
  uint16_t length = 0;
  auto call = [&](int32_t op, int32_t key) {
    return RecordCall(op, block, nullptr, &length, nullptr, key, 0);
  };
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("OUTER"), 0);
  ASSERT_EQ(call(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_NESTED_WRITE), 0);
  ASSERT_EQ(NewLocation("INNER"), 0);
  const int32_t area = NewArea("INNER AREA");
  ASSERT_GT(area, 0);
  ASSERT_EQ(SetLinks(area, {"INNER", "OUTER"}), 0);
  EXPECT_EQ(SeenOfTheUnit("INNER", "INNER AREA"), 1);
  ASSERT_EQ(call(PELMARIN_OP_ABORT_TRANSACTION, 0), 0);
  EXPECT_EQ(SeenOfTheUnit("INNER", "INNER AREA"), 0);
  ASSERT_EQ(NewLocation("AFTER"), 0);
  ASSERT_EQ(call(PELMARIN_OP_END_TRANSACTION, 0), 0);  // the host's transaction
  EXPECT_TRUE(HasLocation("OUTER"));
  EXPECT_TRUE(HasLocation("AFTER"));
  EXPECT_FALSE(HasLocation("INNER"));
  EXPECT_EQ(pelmarin_support_end(nullptr), PELMARIN_STATUS_NO_TRANSACTION);
  RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
}

TEST_F(HostTransactionsTest, AKilledHostLeavesNothing) {
  const std::string before = data_.Dump();
  pelmarin_test::Child c;
  c.StartRole("DiesInsideAHostTransaction", {data_dir()});
  ASSERT_EQ(c.ReadByte(), 1);
  EXPECT_TRUE(c.Kill());
  EXPECT_EQ(c.Wait(), pelmarin_test::kKilledStatus);
  EXPECT_EQ(OtherProcessSees("GONE", "GONE AREA"), 0);
  EXPECT_EQ(data_.Dump(), before);
  // The write lock went with the process.
  EXPECT_EQ(NewLocation("NEXT"), 0);
}

// A transaction the database rolled back by itself (a trigger standing in
// for an I/O error): the calls after it fail, and nothing of it stays.
TEST_F(HostTransactionsTest, ALostTransactionFailsTheCallsAfterIt) {
  PELMARIN_SQLITE_ONLY("a trigger of the data set's SQLite database rolls the transaction back");
  ASSERT_EQ(PlantLosingTrigger(data_dir(), "LOCATS2.DBF"), "");
  const std::string before = data_.Dump();
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("KEPT"), 0);
  EXPECT_EQ(NewLocation("LOST"), 3);
  EXPECT_EQ(NewArea("AFTER"), -3);
  EXPECT_EQ(pelmarin_support_end(nullptr), PELMARIN_STATUS_TRANSACTION_ERROR);
  EXPECT_EQ(data_.Dump(), before);
  const std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(CodeOf(notices[1]), pelmarin::ReportCode(PELMARIN_STATUS_TRANSACTION_ERROR));
  // The next transaction is a fresh one.
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("NEXT"), 0);
  ASSERT_EQ(pelmarin_support_end(nullptr), 0);
  EXPECT_TRUE(HasLocation("NEXT"));
}

// Another thread's calls wait for the host's transaction, up to the busy
// timeout.
class HostTransactionThreadsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    pelmarin_support_set_busy_timeout_ms(200);
  }
  void TearDown() override {
    pelmarin_support_abort(data_dir().c_str());
    pelmarin_support_set_busy_timeout_ms(5000);
    LibraryTest::TearDown();
  }
};

TEST_F(HostTransactionThreadsTest, AnotherThreadsCallGivesUpWhileTheTransactionLasts) {
  ASSERT_EQ(pelmarin_support_begin(nullptr, 1), 0);
  ASSERT_EQ(NewLocation("HOST"), 0);
  int32_t waited = -1, looked = -1;
  bool saw_host = true;
  std::thread([&] {
    waited = NewLocation("OTHER");
    char key[8];
    SetField(key, 8, "HOST");
    LocationRecord l;
    looked = location_read1by_code(key, &l);
  }).join();
  EXPECT_EQ(waited, 3);
  EXPECT_EQ(looked, 3);
  ASSERT_EQ(pelmarin_support_end(nullptr), 0);
  std::thread([&] {
    waited = NewLocation("OTHER");
    saw_host = HasLocation("HOST");
  }).join();
  EXPECT_EQ(waited, 0);
  EXPECT_TRUE(saw_host);
  // The write and the lookup of the waiting thread failed, each with a
  // notice.
  const std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& notice : notices) {
    EXPECT_EQ(CodeOf(notice), pelmarin::ReportCode(PELMARIN_STATUS_FILE_BUSY));
  }
}

}  // namespace
