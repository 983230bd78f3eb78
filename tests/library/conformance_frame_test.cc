// The shared library through its exported names: the argument tests before
// any file is opened, the opening pass and its one report, the report block
// and notice request as posted, and every refused write and delete on real
// files, which leaves the data set as it was.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "library/conformance_fixture.h"

namespace conformance {
namespace {

using pelmarin_test::AllZero;
using pelmarin_test::SetField;

TEST_F(ConformanceTest, ExportsAllSeventeenNames) {
  // Load() resolved every one of them; the frame stays hidden.
  for (const char* hidden : {"AcquireFiles", "ReleaseFiles", "FileCall", "ListRecords",
                             "ReportFailure", "TagFind", "CopyDoctorToCaller"}) {
    EXPECT_EQ(dlsym(handle_, hidden), nullptr) << hidden;
  }
}

// Every call whose argument test fails, as the first calls after loading from
// a directory without record files: 4, no output left, nothing opened (no
// open-failure report). The first call past its argument test then reports
// the failed opening once, and every call, listings included, gives 3.
TEST_F(ConformanceTest, ArgumentTestsComeBeforeTheOpeningPass) {
  Unload();
  pelmarin_test::TempDir empty;
  ASSERT_EQ(pelmarin_support_set_data_directory(empty.path().c_str()), 0);
  Load();

  DoctorRecord doctor;
  LocationRecord location;
  AreaRecord area;
  AreaLocationEntry links[3];
  Code blank("");
  char zero_first[8] = {0, 'A', 'B', 'C', 'D', 'E', 'F', 'G'};
  Name blank_name("");
  Field<20> blank_id("");
  DoctorRecord blank_doctor = MakeDoctor("", "ID");
  LocationRecord blank_location;
  SetField(blank_location.code, 8, "");
  AreaRecord blank_area;
  std::memset(&blank_area, 0x33, sizeof blank_area);
  SetField(blank_area.name, 20, "");
  const AreaRecord blank_area_before = blank_area;
  Code some("X1");

  struct Case {
    const char* what;
    std::function<int32_t()> call;
    void* out;  // cleared on every result; null: no output
    std::size_t out_size;
  };
  const Case cases[] = {
      {"doctor_read1by_code blank", [&] { return api_.doctor_read1by_code(blank.bytes, &doctor); },
       &doctor, sizeof doctor},
      {"doctor_read1by_code zero first",
       [&] { return api_.doctor_read1by_code(zero_first, &doctor); }, &doctor, sizeof doctor},
      {"doctor_read1by_ID", [&] { return api_.doctor_read1by_ID(blank_id.bytes, &doctor); },
       &doctor, sizeof doctor},
      {"doctor_write1_code", [&] { return api_.doctor_write1_code(some.bytes, &blank_doctor); },
       nullptr, 0},
      {"doctor_delete_code", [&] { return api_.doctor_delete_code(blank.bytes); }, nullptr, 0},
      {"location_read1by_code", [&] { return api_.location_read1by_code(blank.bytes, &location); },
       &location, sizeof location},
      {"location_write1_code",
       [&] { return api_.location_write1_code(some.bytes, &blank_location); }, nullptr, 0},
      {"location_delete_code", [&] { return api_.location_delete_code(zero_first); }, nullptr, 0},
      {"area_read1by_unique", [&] { return api_.area_read1by_unique(0, &area); }, &area,
       sizeof area},
      {"area_read1by_name", [&] { return api_.area_read1by_name(blank_name.bytes, &area); }, &area,
       sizeof area},
      {"area_write1", [&] { return api_.area_write1(&blank_area); }, nullptr, 0},
      {"area_delete_unique", [&] { return api_.area_delete_unique(0); }, nullptr, 0},
      {"area_get_locations", [&] { return api_.area_get_locations(0, links, 3); }, links,
       sizeof links},
      {"area_set_locations", [&] { return api_.area_set_locations(0, links, 3); }, nullptr, 0},
      {"area_check_location zero", [&] { return api_.area_check_location(0, some.bytes); }, nullptr,
       0},
      {"area_check_location blank", [&] { return api_.area_check_location(7, blank.bytes); },
       nullptr, 0},
  };
  for (const Case& c : cases) {
    if (c.out != nullptr) std::memset(c.out, 0xAB, c.out_size);
    EXPECT_EQ(c.call(), 4) << c.what;
    if (c.out != nullptr) {
      EXPECT_TRUE(AllZero(c.out, c.out_size)) << c.what;
    }
    EXPECT_TRUE(Notices().empty()) << c.what << " opened the files";
  }
  // area_write1 does not clear its structure.
  EXPECT_EQ(std::memcmp(&blank_area, &blank_area_before, sizeof blank_area), 0);

  // The first call past its argument test: a listing, which never gives 4.
  AreaRecord areas[2];
  std::memset(areas, 0xAB, sizeof areas);
  EXPECT_EQ(api_.area_list1(2, blank_name.bytes, areas, 2), 3);
  EXPECT_TRUE(AllZero(areas, sizeof areas));
  // Every file is missing (status 12): one report, naming no file.
  ExpectOneReport(12, "Pelmarin files not opened");
  ClearNotices();

  DoctorListEntry doctors[2];
  LocationRecord locations[2];
  std::memset(doctors, 0xAB, sizeof doctors);
  std::memset(locations, 0xAB, sizeof locations);
  std::memset(&doctor, 0xAB, sizeof doctor);
  std::memset(&location, 0xAB, sizeof location);
  std::memset(&area, 0xAB, sizeof area);
  std::memset(links, 0xAB, sizeof links);
  DoctorRecord good_doctor = MakeDoctor("D1", "ID1");
  LocationRecord good_location;
  SetField(good_location.code, 8, "L1");
  AreaRecord good_area = {};
  SetField(good_area.name, 20, "North");
  Name north("North");
  Field<20> id("ID1");
  EXPECT_EQ(api_.doctor_list2(0, 0, 0, some.bytes, 0, doctors, 2), 3);
  EXPECT_EQ(api_.location_list1(0, 0, 1, some.bytes, 1, locations, 2), 3);
  EXPECT_EQ(api_.doctor_read1by_code(some.bytes, &doctor), 3);
  EXPECT_TRUE(AllZero(&doctor, sizeof doctor));
  std::memset(&doctor, 0xAB, sizeof doctor);
  EXPECT_EQ(api_.doctor_read1by_ID(id.bytes, &doctor), 3);
  EXPECT_TRUE(AllZero(&doctor, sizeof doctor));
  EXPECT_EQ(api_.doctor_write1_code(blank.bytes, &good_doctor), 3);
  EXPECT_EQ(api_.doctor_delete_code(some.bytes), 3);
  EXPECT_EQ(api_.location_read1by_code(some.bytes, &location), 3);
  EXPECT_EQ(api_.location_write1_code(blank.bytes, &good_location), 3);
  EXPECT_EQ(api_.location_delete_code(some.bytes), 3);
  EXPECT_EQ(api_.area_read1by_unique(1, &area), 3);
  EXPECT_TRUE(AllZero(&area, sizeof area));
  std::memset(&area, 0xAB, sizeof area);
  EXPECT_EQ(api_.area_read1by_name(north.bytes, &area), 3);
  EXPECT_EQ(api_.area_write1(&good_area), 3);
  EXPECT_EQ(api_.area_delete_unique(1), 3);
  EXPECT_EQ(api_.area_get_locations(1, links, 3), 3);
  EXPECT_EQ(api_.area_set_locations(1, links, 0), 3);
  EXPECT_EQ(api_.area_check_location(1, some.bytes), 3);
  EXPECT_TRUE(AllZero(doctors, sizeof doctors));
  EXPECT_TRUE(AllZero(locations, sizeof locations));
  EXPECT_TRUE(AllZero(&location, sizeof location));
  EXPECT_TRUE(AllZero(&area, sizeof area));
  EXPECT_TRUE(AllZero(links, sizeof links));
  // No further report while the library stays loaded.
  EXPECT_TRUE(Notices().empty());
}

// Several files fail to open with different statuses: the report carries the
// status of the last failing file in opening order. A record file that the
// database does not hold gives 12; one of another kind under the name, or
// with an unusable definition, 30. The failed opening changes nothing.
TEST_F(ConformanceTest, OpenFailureReportsTheLastFailingFile) {
  struct Case {
    const char* what;
    const char* damage;
    const char* repair;
    int32_t status;
  } cases[] = {
      {"LOCATS2.DBF missing, AREALOC.DBF with an unusable definition",
       "UPDATE record_file SET name = 'GONE.DBF' WHERE name = 'LOCATS2.DBF';"
       "UPDATE record_file SET record_length = 0 WHERE name = 'AREALOC.DBF';",
       "UPDATE record_file SET name = 'LOCATS2.DBF' WHERE name = 'GONE.DBF';"
       "UPDATE record_file SET record_length = 14 WHERE name = 'AREALOC.DBF';",
       PELMARIN_STATUS_NOT_A_RECORD_FILE},
      {"the link file under the name LOCATS2.DBF, AREALOC.DBF missing",
       "UPDATE record_file SET name = 'GONE.DBF' WHERE name = 'LOCATS2.DBF';"
       "UPDATE record_file SET name = 'LOCATS2.DBF' WHERE name = 'AREALOC.DBF';",
       "UPDATE record_file SET name = 'AREALOC.DBF' WHERE name = 'LOCATS2.DBF';"
       "UPDATE record_file SET name = 'LOCATS2.DBF' WHERE name = 'GONE.DBF';",
       PELMARIN_STATUS_FILE_NOT_FOUND},
  };
  LocationRecord out;
  Code code("L1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unload();
    DataSetSql(c.damage);
    const std::string before = DataSetContents();
    ASSERT_FALSE(before.empty());
    Load();
    ClearNotices();
    EXPECT_EQ(api_.location_read1by_code(code.bytes, &out), 3);
    ExpectOneReport(c.status, "Pelmarin files not opened");
    EXPECT_EQ(DataSetContents(), before);
    // A new load with the files back opens all five.
    Unload();
    DataSetSql(c.repair);
    Load();
    ClearNotices();
    EXPECT_EQ(api_.location_read1by_code(code.bytes, &out), 6);
    EXPECT_TRUE(Notices().empty());
  }
  // Without the database every file is missing, and none is created.
  Unload();
  ASSERT_TRUE(std::filesystem::remove(pelmarin_test::DataSetDatabase(dir_.path())));
  Load();
  ClearNotices();
  EXPECT_EQ(api_.location_read1by_code(code.bytes, &out), 3);
  ExpectOneReport(PELMARIN_STATUS_FILE_NOT_FOUND, "Pelmarin files not opened");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The files as the pelmarin command creates them.
TEST_F(ConformanceTest, FilesMadeByTheCommandLineInit) {
  Unload();
  pelmarin_test::TempDir parent;
  const std::string dir = parent.path() + "/data";
  const std::string command = std::string(PELMARIN_CLI_PATH) + " init '" + dir + "' >/dev/null";
  ASSERT_EQ(system(command.c_str()), 0);
  ASSERT_EQ(pelmarin_support_set_data_directory(dir.c_str()), 0);
  Load();
  EXPECT_EQ(WriteLocation("", "L1", 3, "First"), 0);
  LocationRecord out;
  Code code("l1");
  EXPECT_EQ(api_.location_read1by_code(code.bytes, &out), 0);
  EXPECT_EQ(Str(out.text, 30), Pad("First", 30));
  EXPECT_TRUE(Notices().empty());
}

// The report block and the notice request, byte for byte, as the handler
// receives them; the request names the block it was posted with.
TEST_F(ConformanceTest, ReportBlockAndRequestAsPosted) {
  ASSERT_NE(NewArea("North", "first"), 0);
  AreaRecord twin = {};
  SetField(twin.name, 20, "NORTH");  // the name key folds letter case
  SetField(twin.text, 60, "second");
  EXPECT_EQ(api_.area_write1(&twin), 3);
  std::vector<Notice> notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  const Notice& n = notices[0];
  const int32_t code = ReportCode(PELMARIN_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(code, static_cast<int32_t>(0x80009C45u));
  EXPECT_LT(code, 0);

  const Bytes& block = n.report;
  EXPECT_EQ(U16(block, 0), 5);
  EXPECT_EQ(Str(block, 2, 8), "Pelmarin");
  EXPECT_TRUE(Zero(block, 10, 2));
  EXPECT_EQ(U32(block, 12), static_cast<uint32_t>(code));
  EXPECT_EQ(Str(block, 16, 4), "    ");
  EXPECT_EQ(Str(block, 20, 128), Pad("AREA.DBF", 128));

  const Bytes& request = n.request;
  EXPECT_TRUE(Zero(request, 0, 4));
  EXPECT_EQ(Str(request, 4, 8), "HOSTAPP1");
  EXPECT_TRUE(Zero(request, 12, 4));
  EXPECT_EQ(U32(request, 16), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n.report_address)));
  EXPECT_EQ(U16(request, 20), 148);
  EXPECT_TRUE(Zero(request, 22, 2));
  // Bytes 24-31 carry the full address in a 64-bit build; the rest is zero.
  const std::size_t address_end = sizeof(void*) > 4 ? 32 : 24;
  EXPECT_TRUE(Zero(request, address_end, 44 - address_end));
  EXPECT_EQ(U16(request, 44), 0xFFFF);
  EXPECT_TRUE(Zero(request, 46, 452 - 46));

  EXPECT_TRUE(n.has_sender);
  EXPECT_EQ(n.sender, "HOSTAPP1");
  EXPECT_EQ(n.code, code);
  EXPECT_EQ(n.message, "AREA.DBF");

  // A later report overwrites the whole block: nothing of a longer message
  // before it remains. A read-only data set refuses the writing calls'
  // transactions.
  ClearNotices();
  Unload();
  MakeDataSetReadOnly();
  Load();
  EXPECT_EQ(SetLinks(1, {{"L1", 1}}), 3);
  ExpectOneReport(PELMARIN_STATUS_ACCESS_DENIED, "AREALOC.DBF");
  ClearNotices();
  EXPECT_EQ(NewArea("South", "third"), 0);
  ExpectOneReport(PELMARIN_STATUS_ACCESS_DENIED, "AREA.DBF");
}

// Refused writes and deletes on real files: the database refuses the chosen
// writes on one record file (a trigger), or the whole data set is read-only.
// Each row prepares the files, plants the refusal, reloads, runs the call,
// and checks the result, the one report, that the call changed nothing in
// the data set, and what the files hold.
class RefusalTest;

struct RefusalCase {
  const char* name;
  const char* refused;  // the file whose writes are refused; null: a read-only data set
  unsigned writes;      // which of its writes (pelmarin_test::RefusedWrites)
  std::function<void(RefusalTest*)> prepare;
  std::function<int32_t(RefusalTest*)> call;
  int32_t result;
  const char* report;  // null: no report
  std::function<void(RefusalTest*)> check;
};

class RefusalTest : public ConformanceTest, public ::testing::WithParamInterface<int> {
 public:
  static const std::vector<RefusalCase>& Cases();
  // Access for the case table.
  Api& api() { return api_; }
  int32_t Write(const std::string& old_code, const DoctorRecord& r) {
    return WriteDoctor(old_code, r);
  }
  int32_t Delete(const std::string& code) { return DeleteDoctor(code); }
  int32_t Location(const std::string& old_code, const std::string& code) {
    return WriteLocation(old_code, code, 1, "Text " + code);
  }
  int32_t DeleteLocation(const std::string& code) {
    std::string field = Pad(code, 8);
    return api_.location_delete_code(&field[0]);
  }
  Bytes Main(const std::string& code) { return StoredMain(code); }
  Bytes Ancillary(const std::string& code) { return StoredAncillary(code); }
  Bytes Loc(const std::string& code) { return StoredLocation(code); }
  Bytes AreaRec(int32_t unique) { return StoredArea(unique); }
  int32_t Area(const std::string& name) { return NewArea(name, "text"); }
  int32_t RenameArea(int32_t unique, const std::string& name) {
    AreaRecord a = {};
    a.unique = unique;
    SetField(a.name, 20, name);
    SetField(a.text, 60, "text");
    return api_.area_write1(&a);
  }
  int32_t Links(int32_t area, const std::vector<std::pair<std::string, uint16_t>>& links) {
    return SetLinks(area, links);
  }
  std::vector<std::string> Codes(int32_t area) { return LinkCodes(area); }
  int32_t number = 0;  // the area a case made
};

DoctorRecord TaggedDoctor(const std::string& code) {
  DoctorRecord r = MakeDoctor(code, "ID " + code);
  SetField(r.tag1_text, 60, "tag one");
  SetField(r.tag7_text, 20, "tag seven");
  return r;
}

// An area with two links.
void AreaWithLinks(RefusalTest* t) {
  t->number = t->Area("North");
  ASSERT_NE(t->number, 0);
  ASSERT_EQ(t->Links(t->number, {{"L1", 1}, {"L2", 2}}), 0);
}

void ExpectAreaWithLinks(RefusalTest* t) {
  EXPECT_FALSE(t->AreaRec(t->number).empty());
  EXPECT_EQ(t->Codes(t->number), (std::vector<std::string>{"L1", "L2"}));
}

const std::vector<RefusalCase>& RefusalTest::Cases() {
  using pelmarin_test::kRefuseAllWrites;
  using pelmarin_test::kRefuseDeletes;
  using pelmarin_test::kRefuseInserts;
  using pelmarin_test::kRefuseUpdates;
  using T = RefusalTest;
  static const std::vector<RefusalCase> cases = {
      {"LocationInsert", "LOCATS2.DBF", kRefuseInserts, [](T*) {},
       [](T* t) { return t->Location("", "L1"); }, 3, "LOCATS2.DBF",
       [](T* t) { EXPECT_TRUE(t->Loc("L1").empty()); }},
      {"LocationUpdate", "LOCATS2.DBF", kRefuseUpdates,
       [](T* t) { ASSERT_EQ(t->Location("", "L1"), 0); },
       [](T* t) { return t->Location("L1", "L2"); }, 3, "LOCATS2.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Loc("L1").empty());
         EXPECT_TRUE(t->Loc("L2").empty());
       }},
      {"LocationDelete", "LOCATS2.DBF", kRefuseDeletes,
       [](T* t) { ASSERT_EQ(t->Location("", "L1"), 0); },
       [](T* t) {
         Code c("L1");
         return t->api().location_delete_code(c.bytes);
       },
       3, "LOCATS2.DBF", [](T* t) { EXPECT_FALSE(t->Loc("L1").empty()); }},
      {"LocationDeleteOfNothing", "LOCATS2.DBF", kRefuseAllWrites, [](T*) {},
       [](T* t) {
         Code c("L9");
         return t->api().location_delete_code(c.bytes);
       },
       0, nullptr, [](T*) {}},
      // The main write refused: the ancillary record is not written either.
      {"DoctorInsertMainRefused", "DOCTORS2.DBF", kRefuseInserts, [](T*) {},
       [](T* t) { return t->Write("", TaggedDoctor("D1")); }, 3, "DOCTORS2.DBF",
       [](T* t) {
         EXPECT_TRUE(t->Main("D1").empty());
         EXPECT_TRUE(t->Ancillary("D1").empty());
       }},
      // A code change whose main Update is refused leaves the ancillary
      // record, id and tagged fields under the old code.
      {"DoctorCodeChangeMainRefused", "DOCTORS2.DBF", kRefuseUpdates,
       [](T* t) { ASSERT_EQ(t->Write("", TaggedDoctor("D1")), 0); },
       [](T* t) { return t->Write("D1", TaggedDoctor("D2")); }, 3, "DOCTORS2.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Main("D1").empty());
         EXPECT_TRUE(t->Main("D2").empty());
         EXPECT_FALSE(t->Ancillary("D1").empty());
         EXPECT_TRUE(t->Ancillary("D2").empty());
       }},
      // The main record was written before the ancillary insert failed: it is
      // undone with the call.
      {"DoctorInsertAncillaryRefused", "DOCANCIL.DBF", kRefuseInserts, [](T*) {},
       [](T* t) { return t->Write("", TaggedDoctor("D1")); }, 3, "DOCANCIL.DBF",
       [](T* t) {
         EXPECT_TRUE(t->Main("D1").empty());
         EXPECT_TRUE(t->Ancillary("D1").empty());
       }},
      // A code change whose ancillary Update is refused: the main record keeps
      // the old code.
      {"DoctorCodeChangeAncillaryRefused", "DOCANCIL.DBF", kRefuseUpdates,
       [](T* t) { ASSERT_EQ(t->Write("", TaggedDoctor("D1")), 0); },
       [](T* t) { return t->Write("D1", TaggedDoctor("D2")); }, 3, "DOCANCIL.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Main("D1").empty());
         EXPECT_TRUE(t->Main("D2").empty());
         EXPECT_FALSE(t->Ancillary("D1").empty());
       }},
      // Either delete refused: both records stay.
      {"DoctorDeleteMainRefused", "DOCTORS2.DBF", kRefuseDeletes,
       [](T* t) { ASSERT_EQ(t->Write("", TaggedDoctor("D1")), 0); },
       [](T* t) { return t->Delete("D1"); }, 3, "DOCTORS2.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Main("D1").empty());
         EXPECT_FALSE(t->Ancillary("D1").empty());
       }},
      {"DoctorDeleteAncillaryRefused", "DOCANCIL.DBF", kRefuseDeletes,
       [](T* t) { ASSERT_EQ(t->Write("", TaggedDoctor("D1")), 0); },
       [](T* t) { return t->Delete("D1"); }, 3, "DOCANCIL.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Main("D1").empty());
         EXPECT_FALSE(t->Ancillary("D1").empty());
       }},
      {"DoctorDeleteOfNothing", "DOCTORS2.DBF", kRefuseAllWrites, [](T*) {},
       [](T* t) { return t->Delete("D9"); }, 0, nullptr, [](T*) {}},
      {"AreaInsert", "AREA.DBF", kRefuseInserts, [](T*) {},
       [](T* t) { return t->Area("North") == 0 ? 3 : 0; }, 3, "AREA.DBF",
       [](T* t) { EXPECT_TRUE(t->AreaRec(1).empty()); }},
      {"AreaUpdate", "AREA.DBF", kRefuseUpdates,
       [](T* t) { ASSERT_EQ(t->number = t->Area("North"), 1); },
       [](T* t) { return t->RenameArea(t->number, "South"); }, 3, "AREA.DBF",
       [](T* t) { EXPECT_EQ(Str(t->AreaRec(t->number), 0, 20), Pad("North", 20)); }},
      // The links went before the area's delete was refused: they come back.
      {"AreaDeleteRefused", "AREA.DBF", kRefuseDeletes, AreaWithLinks,
       [](T* t) { return t->api().area_delete_unique(t->number); }, 3, "AREA.DBF",
       ExpectAreaWithLinks},
      // The old links went before the first new one was refused: the old set
      // stays.
      {"SetLinksInsertRefused", "AREALOC.DBF", kRefuseInserts,
       [](T* t) {
         ASSERT_EQ(t->Links(5, {{"L1", 1}}), 0);
       },
       [](T* t) {
         return t->Links(5, {{"L2", 2}});
       },
       3, "AREALOC.DBF", [](T* t) { EXPECT_EQ(t->Codes(5), std::vector<std::string>{"L1"}); }},
      // The old links cannot be removed: the call fails and keeps them.
      {"SetLinksRemovalRefused", "AREALOC.DBF", kRefuseDeletes,
       [](T* t) {
         ASSERT_EQ(t->Links(5, {{"L1", 1}}), 0);
       },
       [](T* t) {
         return t->Links(5, {{"L2", 2}});
       },
       3, "AREALOC.DBF", [](T* t) { EXPECT_EQ(t->Codes(5), std::vector<std::string>{"L1"}); }},
      {"SetNoLinksWithRemovalRefused", "AREALOC.DBF", kRefuseDeletes,
       [](T* t) {
         ASSERT_EQ(t->Links(5, {{"L1", 1}}), 0);
       },
       [](T* t) {
         return t->Links(5, {{"", 2}});
       },
       3, "AREALOC.DBF", [](T* t) { EXPECT_EQ(t->Codes(5), std::vector<std::string>{"L1"}); }},
      // Links that cannot be removed keep the area, with all of its links.
      {"AreaDeleteWithLinkRemovalRefused", "AREALOC.DBF", kRefuseDeletes, AreaWithLinks,
       [](T* t) { return t->api().area_delete_unique(t->number); }, 3, "AREALOC.DBF",
       ExpectAreaWithLinks},
      // A read-only data set refuses the writing call's write lock: the call
      // still reads, and the first write it would make fails; the report
      // names that file. A call with nothing to write gives its result.
      {"ReadOnlyLocationInsert", nullptr, 0, [](T*) {}, [](T* t) { return t->Location("", "L1"); },
       3, "LOCATS2.DBF", [](T* t) { EXPECT_TRUE(t->Loc("L1").empty()); }},
      {"ReadOnlyDoctorInsert", nullptr, 0, [](T*) {},
       [](T* t) { return t->Write("", TaggedDoctor("D1")); }, 3, "DOCTORS2.DBF",
       [](T* t) { EXPECT_TRUE(t->Main("D1").empty()); }},
      {"ReadOnlyDoctorDelete", nullptr, 0,
       [](T* t) { ASSERT_EQ(t->Write("", TaggedDoctor("D1")), 0); },
       [](T* t) { return t->Delete("D1"); }, 3, "DOCTORS2.DBF",
       [](T* t) {
         EXPECT_FALSE(t->Main("D1").empty());
         EXPECT_FALSE(t->Ancillary("D1").empty());
       }},
      {"ReadOnlyAreaDelete", nullptr, 0, AreaWithLinks,
       [](T* t) { return t->api().area_delete_unique(t->number); }, 3, "AREALOC.DBF",
       ExpectAreaWithLinks},
      {"ReadOnlyDeletesOfNothing", nullptr, 0, [](T*) {},
       [](T* t) {
         const int32_t results[] = {t->Delete("D9"), t->DeleteLocation("L9"),
                                    t->api().area_delete_unique(9)};
         for (int32_t r : results) {
           if (r != 0) return r;
         }
         return 0;
       },
       0, nullptr, [](T*) {}},
      {"ReadOnlyChangeOfAMissingDoctor", nullptr, 0, [](T*) {},
       [](T* t) { return t->Write("D8", TaggedDoctor("D9")); }, 4, nullptr, [](T*) {}},
  };
  return cases;
}

TEST_P(RefusalTest, RefusedWriteOrDelete) {
  const RefusalCase& c = Cases()[GetParam()];
  c.prepare(this);
  Unload();
  if (c.refused != nullptr) {
    RefuseWrites(c.refused, c.writes);
  } else {
    MakeDataSetReadOnly();
  }
  const std::string before = DataSetContents();
  ASSERT_FALSE(before.empty());
  Load();
  ClearNotices();
  EXPECT_EQ(c.call(this), c.result);
  if (c.report != nullptr) {
    ExpectOneReport(
        c.refused != nullptr ? pelmarin_test::kRefusedWriteStatus : PELMARIN_STATUS_ACCESS_DENIED,
        c.report);
  } else {
    EXPECT_TRUE(Notices().empty());
  }
  EXPECT_EQ(DataSetContents(), before) << "the call changed the data set";
  c.check(this);
}

INSTANTIATE_TEST_SUITE_P(Files, RefusalTest,
                         ::testing::Range(0, static_cast<int>(RefusalTest::Cases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(RefusalTest::Cases()[info.param].name);
                         });

}  // namespace
}  // namespace conformance
