// Arguments and files the library cannot use: a null pointer that a
// function needs gives 4 and touches nothing, and a record file of another
// kind standing under a file's name fails the opening pass instead of
// having the record manager read past the library's key buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::SetField;

class UnusableArgumentsTest : public LibraryTest {};

TEST_F(UnusableArgumentsTest, ANullPointerAFunctionNeedsGives4) {
  char code[8], id[20], name[20];
  SetField(code, 8, "C1");
  SetField(id, 20, "ID1");
  SetField(name, 20, "N1");
  DoctorRecord doctor;
  LocationRecord location;
  AreaRecord area;
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } cases[] = {
      {"doctor_read1by_code code", [&] { return doctor_read1by_code(nullptr, &doctor); }},
      {"doctor_read1by_code record", [&] { return doctor_read1by_code(code, nullptr); }},
      {"doctor_read1by_ID id", [&] { return doctor_read1by_ID(nullptr, &doctor); }},
      {"doctor_read1by_ID record", [&] { return doctor_read1by_ID(id, nullptr); }},
      {"doctor_write1_code record", [&] { return doctor_write1_code(code, nullptr); }},
      {"doctor_delete_code", [&] { return doctor_delete_code(nullptr); }},
      {"doctor_list2 out", [&] { return doctor_list2(0, 0, 0, code, 0, nullptr, 5); }},
      {"location_read1by_code", [&] { return location_read1by_code(code, nullptr); }},
      {"location_write1_code", [&] { return location_write1_code(code, nullptr); }},
      {"location_delete_code", [&] { return location_delete_code(nullptr); }},
      {"location_list1 out", [&] { return location_list1(0, 0, 0, code, 0, nullptr, 5); }},
      {"area_read1by_unique out", [&] { return area_read1by_unique(1, nullptr); }},
      {"area_read1by_name name", [&] { return area_read1by_name(nullptr, &area); }},
      {"area_read1by_name out", [&] { return area_read1by_name(name, nullptr); }},
      {"area_write1", [&] { return area_write1(nullptr); }},
      {"area_list1 out", [&] { return area_list1(0, name, nullptr, 5); }},
      {"area_get_locations entries", [&] { return area_get_locations(1, nullptr, 5); }},
      {"area_set_locations entries", [&] { return area_set_locations(1, nullptr, 5); }},
      {"area_check_location code", [&] { return area_check_location(1, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), PELMARIN_BAD_ARGUMENT);
  }
  // None of them reached the files; without an array to fill, a count of 0
  // is no misuse.
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(doctor_list2(0, 0, 0, code, 0, nullptr, 0), PELMARIN_OK);
  EXPECT_EQ(area_get_locations(1, nullptr, 0), PELMARIN_OK);
  EXPECT_EQ(area_set_locations(1, nullptr, 0), PELMARIN_OK);
  (void)location;
}

// A data set whose files carry the right names but the wrong definitions.
TEST_F(UnusableArgumentsTest, ARecordFileOfAnotherKindUnderANameFailsTheOpen) {
  PELMARIN_SQLITE_ONLY("the case is built in a directory of its own");
  const std::vector<pelmarin_file_definition> defs = pelmarin_tools::StandardDefinitions();
  const struct {
    const char* name;
    std::vector<int> kinds;  // which definition each of the five names gets
  } cases[] = {
      {"links under the doctors' name", {4, 1, 2, 3, 4}},
      {"doctors under the links' name", {0, 1, 2, 3, 0}},
      {"locations under the areas' name", {0, 1, 2, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmarin_test::TempDir dir;
    const std::string data = dir.path() + "/";
    std::vector<const pelmarin_file_definition*> kinds;
    for (int k : c.kinds) kinds.push_back(&defs[static_cast<size_t>(k)]);
    ASSERT_EQ(pelmarin_support_create_record_files(
                  data.c_str(), 5, pelmarin_tools::kStandardFileNames, kinds.data()),
              0);
    faults_.SetDataDirectory(data.c_str());
    ReloadLibrary();
    faults_.ClearNotices();
    char code[8];
    SetField(code, 8, "C1");
    DoctorRecord d;
    EXPECT_EQ(doctor_read1by_code(code, &d), PELMARIN_UNAVAILABLE);
    EXPECT_EQ(pelmarin::OpenMask() & 0x80000000u, 0x80000000u);
    EXPECT_EQ(pelmarin::LastOpenStatus(), 30);
    EXPECT_EQ(faults_.Notices().size(), 1u);
    // The file that did not fit was closed again: unload closes only the
    // files that stayed open.
    const uint32_t open = pelmarin::OpenMask() & 0x1Fu;
    EXPECT_NE(open, 0x1Fu);
    faults_.ClearCalls();
    ReloadLibrary();
    size_t expected = 0;
    for (uint32_t bit = 1; bit <= 0x10u; bit <<= 1) expected += (open & bit) != 0;
    EXPECT_EQ(faults_.Closes().size(), expected);
  }
}

}  // namespace
