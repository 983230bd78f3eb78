// Area-location links and the removal of areas, on real record files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/library_fixture.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace pelmarin_test {
namespace {

using Link = std::pair<std::string, uint16_t>;  // code (8 bytes), value
using Links = std::vector<Link>;

// An empty code gives a blank entry, which area_set_locations passes over, so a test can put gaps
// into a list.
AreaLocationEntry Entry(const std::string& code, uint16_t value) {
  AreaLocationEntry entry;
  SetField(entry.code, sizeof entry.code, code);
  entry.value = value;
  return entry;
}

// Get returns the whole code field, so expected codes need the same width: "A1" is compared as
// "A1" and six spaces.
std::string Code(const std::string& text) { return Padded(text, 8); }

class AreaLinksTest : public LibraryTest {
 protected:
  // Passes the links on in the order given, unsorted, so any order seen later comes from the
  // library. The status is returned unchecked because several tests expect a refusal.
  int32_t Set(int32_t area, const Links& links) {
    std::vector<AreaLocationEntry> entries;
    for (const Link& link : links) entries.push_back(Entry(link.first, link.second));
    return area_set_locations(area, entries.data(), static_cast<int32_t>(entries.size()));
  }

  // The area's links as area_get_locations returns them into an array of
  // capacity entries; the entries after the last link must be zero.
  Links Get(int32_t area, int capacity = 64) {
    std::vector<AreaLocationEntry> entries(capacity);
    // The 0xAB fill keeps an entry the call left unwritten from passing for a zero one.
    std::memset(entries.data(), 0xAB, entries.size() * sizeof(AreaLocationEntry));
    // An ASSERT needs a function returning void, so this one records a failure and goes on.
    EXPECT_EQ(area_get_locations(area, entries.data(), capacity), PELMARIN_OK);
    Links links;
    size_t i = 0;
    // The first all-zero entry ends the list. A link with value 0 is not mistaken for the end,
    // since its code bytes are not zero. A full array has no such entry, and the scan stops at
    // capacity.
    for (; i < entries.size() && !AllZero(&entries[i], sizeof entries[i]); ++i) {
      links.emplace_back(FieldBytes(entries[i].code, 8), entries[i].value);
    }
    for (; i < entries.size(); ++i) {
      EXPECT_TRUE(AllZero(&entries[i], sizeof entries[i])) << "entry " << i;
    }
    return links;
  }

  // The zeroed record leaves unique at 0, which asks area_write1 for a new area; the call puts the
  // number it chose into the record, and that is returned.
  int32_t CreateArea(const std::string& name) {
    AreaRecord area;
    std::memset(&area, 0, sizeof area);
    SetField(area.name, sizeof area.name, name);
    SetField(area.text, sizeof area.text, "");
    EXPECT_EQ(area_write1(&area), PELMARIN_OK);
    return area.unique;
  }

  // The local string keeps the padded bytes alive for the length of the call.
  int32_t Check(int32_t area, const std::string& code) {
    std::string field = Code(code);
    return area_check_location(area, field.data());
  }

  // Expects exactly one notice, so a test that provokes several failures must call ClearNotices
  // between them. Its ASSERTs leave this helper but do not stop the test that called it.
  void ExpectOneReport(const std::string& file, const char* message) {
    std::vector<PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    // Checked before the reads below: the text starts at byte 20 and is 128 long, which ends at
    // exactly 148.
    ASSERT_EQ(notices[0].report.size(), 148u);
    const unsigned char* report = notices[0].report.data();
    int32_t status = 0;
    for (const RecordedCall& call : faults_.CallsOn(file)) {
      // The last nonzero status wins, so failures from earlier rounds of the same test do not
      // count.
      if (call.status != 0) status = call.status;
    }
    ASSERT_NE(status, 0);
    EXPECT_EQ(pelmarin::LoadI32(report + 12), pelmarin::ReportCode(status));
    EXPECT_EQ(FieldBytes(report + 20, 128), Padded(message, 128));
  }
};

TEST_F(AreaLinksTest, ReplacedLinksComeBackInCodeOrder) {
  const int32_t area = CreateArea("WEST");
  // The codes are given out of order, and the values include both ends of the 16-bit range, 0 and
  // 0xFFFF.
  ASSERT_EQ(Set(area, {{"M2", 20}, {"A1", 10}, {"Z9", 0xFFFF}, {"B0", 0}}), PELMARIN_OK);
  EXPECT_EQ(Get(area),
            (Links{{Code("A1"), 10}, {Code("B0"), 0}, {Code("M2"), 20}, {Code("Z9"), 0xFFFF}}));

  // A second set replaces the whole list.
  ASSERT_EQ(Set(area, {{"Q5", 5}, {"C3", 3}}), PELMARIN_OK);
  // No code is shared with the first set, so a call that merely added links would give six here.
  EXPECT_EQ(Get(area), (Links{{Code("C3"), 3}, {Code("Q5"), 5}}));
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(AreaLinksTest, BlankCodesAreSkipped) {
  std::vector<AreaLocationEntry> entries = {Entry("", 1), Entry("K1", 2), Entry("", 3),
                                            Entry("K2", 4)};
  // The third entry starts with a zero byte: blank whatever follows.
  std::memcpy(entries[2].code, "\0XYZ    ", 8);
  // Entries 0 and 2 are blank, one by spaces and one by its leading zero byte. Number 17 was not
  // created as an area; links do not need one.
  ASSERT_EQ(area_set_locations(17, entries.data(), 4), PELMARIN_OK);
  EXPECT_EQ(Get(17), (Links{{Code("K1"), 2}, {Code("K2"), 4}}));

  // Only blank codes, or none at all: every link goes.
  ASSERT_EQ(area_set_locations(17, entries.data(), 1), PELMARIN_OK);
  // With a count of 1 the call sees just the blank first entry, so K1 and K2 are removed and
  // nothing replaces them.
  EXPECT_TRUE(Get(17).empty());
  // Puts a link back so that the null array with count 0 has something to remove.
  ASSERT_EQ(Set(17, {{"K3", 1}}), PELMARIN_OK);
  ASSERT_EQ(area_set_locations(17, nullptr, 0), PELMARIN_OK);
  EXPECT_TRUE(Get(17).empty());
}

// The links are set in reverse, so the three that fit, A to C, are the last three given. This
// shows that the cut is made in code order.
TEST_F(AreaLinksTest, ShortArrayGetsTheFirstLinks) {
  ASSERT_EQ(Set(5, {{"E", 5}, {"D", 4}, {"C", 3}, {"B", 2}, {"A", 1}}), PELMARIN_OK);

  AreaLocationEntry entries[5];
  std::memset(entries, 0xAB, sizeof entries);
  // The array holds five entries but the call is told three; the last two are a guard against
  // writing too far.
  ASSERT_EQ(area_get_locations(5, entries, 3), PELMARIN_OK);
  EXPECT_EQ(FieldBytes(entries[0].code, 8), Code("A"));
  EXPECT_EQ(FieldBytes(entries[2].code, 8), Code("C"));
  EXPECT_EQ(entries[2].value, 3);
  // Past count nothing is written.
  const unsigned char* rest = reinterpret_cast<const unsigned char*>(&entries[3]);
  for (size_t i = 0; i < 2 * sizeof(AreaLocationEntry); ++i) ASSERT_EQ(rest[i], 0xAB);

  std::memset(entries, 0xAB, sizeof entries);
  // A count of 0 is a valid request that succeeds and leaves even the first entry alone.
  ASSERT_EQ(area_get_locations(5, entries, 0), PELMARIN_OK);
  const unsigned char* all = reinterpret_cast<const unsigned char*>(entries);
  for (size_t i = 0; i < sizeof entries; ++i) ASSERT_EQ(all[i], 0xAB);
}

TEST_F(AreaLinksTest, NeighbouringAreasAreUntouched) {
  // Numbers that no area holds carry links all the same.
  const Links below = {{Code("X1"), 1}, {Code("X2"), 2}};
  const Links above = {{Code("A0"), 3}};
  // As a neighbour, -1 is just below 0 in signed order and the largest number, 0xFFFFFFFF, in
  // unsigned order.
  const Links wrap = {{Code("W1"), 4}};
  ASSERT_EQ(Set(-1, wrap), PELMARIN_OK);
  ASSERT_EQ(Set(1, below), PELMARIN_OK);
  ASSERT_EQ(Set(3, above), PELMARIN_OK);
  // A0 is linked to area 3 as well, so a removal that matched the code without the area number
  // would take the wrong link. The next set has to remove both of these links between their
  // neighbours.
  ASSERT_EQ(Set(2, {{"A0", 9}, {"ZZ", 9}}), PELMARIN_OK);
  ASSERT_EQ(Set(2, {{"M", 7}}), PELMARIN_OK);
  EXPECT_EQ(Get(2), (Links{{Code("M"), 7}}));
  EXPECT_EQ(area_delete_unique(2), PELMARIN_OK);
  EXPECT_TRUE(Get(2).empty());
  EXPECT_EQ(Get(1), below);
  EXPECT_EQ(Get(3), above);
  EXPECT_EQ(Get(-1), wrap);
  EXPECT_TRUE(faults_.Notices().empty());
}

// PARK exists but belongs to area 9, so asking for it under 8 must give "not found": the area
// number and the code have to match together. A blank code or area 0 is refused as a bad argument
// instead.
TEST_F(AreaLinksTest, CheckOneLink) {
  ASSERT_EQ(Set(8, {{"HOME", 1}, {"WORK", 2}}), PELMARIN_OK);
  ASSERT_EQ(Set(9, {{"PARK", 1}}), PELMARIN_OK);
  struct Case {
    int32_t area;
    std::string code;  // padded to 8 bytes
    int32_t result;
  } cases[] = {
      {8, "HOME", PELMARIN_OK},           {8, "WORK", PELMARIN_OK},
      {8, "PARK", PELMARIN_NOT_FOUND},    {9, "PARK", PELMARIN_OK},
      {7, "HOME", PELMARIN_NOT_FOUND},    {8, "", PELMARIN_BAD_ARGUMENT},
      {0, "HOME", PELMARIN_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.area, c.code), c.result) << c.area << " '" << c.code << "'";
  }
  // Built by hand because a string literal handed to Check would end at its first zero byte.
  char zero_first[8] = {'\0', 'H', 'O', 'M', 'E', ' ', ' ', ' '};
  EXPECT_EQ(area_check_location(8, zero_first), PELMARIN_BAD_ARGUMENT);
}

// Uses no helper that stores data first, since that would open the files and spoil the last check,
// which covers the whole test.
TEST_F(AreaLinksTest, BadArgumentsOpenNothing) {
  AreaLocationEntry entries[2];
  std::memset(entries, 0xAB, sizeof entries);
  EXPECT_EQ(area_get_locations(0, entries, 2), PELMARIN_BAD_ARGUMENT);
  // Even a refused call clears the caller's array, so stale entries cannot be taken for links.
  EXPECT_TRUE(AllZero(entries, sizeof entries));
  // A good entry, so that area number 0 is the one reason left for the refusal.
  AreaLocationEntry entry = Entry("CODE", 1);
  EXPECT_EQ(area_set_locations(0, &entry, 1), PELMARIN_BAD_ARGUMENT);
  EXPECT_EQ(Check(0, "CODE"), PELMARIN_BAD_ARGUMENT);
  EXPECT_EQ(Check(4, ""), PELMARIN_BAD_ARGUMENT);
  EXPECT_EQ(area_delete_unique(0), PELMARIN_BAD_ARGUMENT);
  EXPECT_TRUE(faults_.Opens().empty());
}

TEST_F(AreaLinksTest, DeleteRemovesTheAreaAndItsLinks) {
  const int32_t area = CreateArea("EAST");
  ASSERT_EQ(Set(area, {{"L1", 1}, {"L2", 2}, {"L3", 3}}), PELMARIN_OK);
  ASSERT_EQ(area_delete_unique(area), PELMARIN_OK);
  EXPECT_TRUE(Get(area).empty());
  AreaRecord out;
  // The links being gone does not show that the area went too, so its record is looked up as well.
  EXPECT_EQ(area_read1by_unique(area, &out), PELMARIN_NOT_FOUND);
  // Deleting again: nothing there, still 0.
  EXPECT_EQ(area_delete_unique(area), PELMARIN_OK);
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(AreaLinksTest, DeleteOfANumberWithoutAreaRemovesItsLinks) {
  const int32_t area = CreateArea("REAL");
  // The test creates one area, so this number belongs to none. Deleting it must clear its links
  // and still leave the real area in place.
  const int32_t orphan = area + 50;
  ASSERT_EQ(Set(orphan, {{"L1", 1}}), PELMARIN_OK);
  EXPECT_EQ(area_delete_unique(orphan), PELMARIN_OK);
  EXPECT_TRUE(Get(orphan).empty());
  AreaRecord out;
  EXPECT_EQ(area_read1by_unique(area, &out), PELMARIN_OK);
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(AreaLinksTest, InsertRefusedInTheMiddle) {
  ASSERT_EQ(Set(30, {{"OLD", 1}}), PELMARIN_OK);
  // The blank entry causes no insert, so the inserts are D, B, C and the third one, C, gets status
  // 18.
  faults_.FailOperation("AREALOC.DBF", pelmarin::kOpInsert, 18, 3);
  EXPECT_EQ(Set(30, {{"D", 1}, {"", 0}, {"B", 2}, {"C", 3}, {"A", 4}}), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
  faults_.ClearFaults();
  // C failed, A was never tried, and the call was undone: the old link stays
  // and neither D nor B was stored.
  EXPECT_EQ(Get(30), (Links{{Code("OLD"), 1}}));
}

// Both outcomes are accepted, but each must be whole: two links and no notice, or no links and one
// report. One stored link out of two would fail either branch.
TEST_F(AreaLinksTest, DuplicateCodeInOneCallIsStoredOrRefusedAsTheFileDecides) {
  const int32_t result = Set(31, {{"SAME", 1}, {"SAME", 2}});
  if (result == PELMARIN_OK) {
    // Checks the number of links alone, as nothing here settles the order of two equal codes.
    EXPECT_EQ(Get(31).size(), 2u);
    EXPECT_TRUE(faults_.Notices().empty());
  } else {
    EXPECT_EQ(result, PELMARIN_UNAVAILABLE);
    ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
    EXPECT_TRUE(Get(31).empty());
  }
}

TEST_F(AreaLinksTest, FailureWhileRemovingOldLinksUndoesTheCall) {
  struct Case {
    const char* name;
    int32_t operation;
    int nth;
    int32_t status;
  };
  // A refused Delete in the middle, a failing seek at the start, a failing
  // seek after a removal; the end of the file (9) is no failure.
  const Case cases[] = {{"second delete", pelmarin::kOpDelete, 2, 80},
                        {"first seek", pelmarin::kOpGetGreaterOrEqual, 1, 2},
                        {"seek after a removal", pelmarin::kOpGetGreaterOrEqual, 2, 18}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs after the last round's faults are cleared, so each case starts from the same three
    // links.
    ASSERT_EQ(Set(40, {{"A", 1}, {"B", 2}, {"C", 3}}), PELMARIN_OK);
    faults_.ClearNotices();
    // The table lists nth before status, while FailOperation takes the status first.
    faults_.FailOperation("AREALOC.DBF", c.operation, c.status, c.nth);
    // Old links beside new ones would be a set nobody wrote: the call fails
    // whole, with one report, and the old set stays.
    EXPECT_EQ(Set(40, {{"X", 9}, {"Y", 8}}), PELMARIN_UNAVAILABLE);
    ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
    faults_.ClearFaults();
    EXPECT_EQ(Get(40), (Links{{Code("A"), 1}, {Code("B"), 2}, {Code("C"), 3}}));
  }

  // The same in a delete: an area whose links stay is not deleted either.
  faults_.ClearNotices();
  const int32_t area = CreateArea("STUBBORN");
  ASSERT_EQ(Set(area, {{"P", 1}, {"Q", 2}}), PELMARIN_OK);
  // The first link is already removed when the second removal is refused, so finding two links
  // afterwards shows that the first was put back.
  faults_.FailOperation("AREALOC.DBF", pelmarin::kOpDelete, 80, 2);
  EXPECT_EQ(area_delete_unique(area), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
  faults_.ClearFaults();
  AreaRecord out;
  EXPECT_EQ(area_read1by_unique(area, &out), PELMARIN_OK);
  EXPECT_EQ(Get(area).size(), 2u);
}

TEST_F(AreaLinksTest, RefusedDeleteOfTheAreaKeepsItsLinks) {
  const int32_t area = CreateArea("DOOMED");
  ASSERT_EQ(Set(area, {{"L1", 1}, {"L2", 2}}), PELMARIN_OK);
  // The fault is in AREA.DBF while the links are in AREALOC.DBF, so the undo has to reach across
  // both files.
  faults_.FailOperation("AREA.DBF", pelmarin::kOpDelete, 80);
  EXPECT_EQ(area_delete_unique(area), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREA.DBF", "AREA.DBF");
  faults_.ClearFaults();
  // The removal of the links was undone with the call.
  EXPECT_EQ(Get(area).size(), 2u);
  AreaRecord out;
  EXPECT_EQ(area_read1by_unique(area, &out), PELMARIN_OK);
}

// The end of the file ends a scan of the links; a read that failed fails the
// call (3, the array zero, one report), in area_get_locations and in
// area_check_location alike, and does not pass for "not linked".
TEST_F(AreaLinksTest, AFailedReadFailsTheCallWhereTheEndOfTheFileEndsIt) {
  ASSERT_EQ(Set(12, {{"A", 1}, {"B", 2}, {"C", 3}}), PELMARIN_OK);
  // The seek finds A, the first step B, and the second step is told 9, the end. C is stored but
  // not returned, and the call still succeeds.
  faults_.FailOperation("AREALOC.DBF", pelmarin::kOpGetNext, 9, 2);
  EXPECT_EQ(Get(12), (Links{{Code("A"), 1}, {Code("B"), 2}}));
  faults_.ClearFaults();
  // A is linked, yet status 4 must be taken at its word as "no such record", without a report.
  faults_.FailOperation("AREALOC.DBF", pelmarin::kOpGetEqual, 4);
  EXPECT_EQ(Check(12, "A"), PELMARIN_NOT_FOUND);
  EXPECT_TRUE(faults_.Notices().empty());

  struct {
    const char* name;
    int32_t operation;
    int nth;
  } reads[] = {
      {"Seek", pelmarin::kOpGetGreaterOrEqual, 1},
      {"SecondStep", pelmarin::kOpGetNext, 2},
      {"StepAfterAFullArray", pelmarin::kOpGetNext, 3},
  };
  for (const auto& read : reads) {
    for (int32_t status : {2, 36, 95}) {
      SCOPED_TRACE(std::string(read.name) + " status " + std::to_string(status));
      faults_.ClearFaults();
      faults_.ClearNotices();
      faults_.FailOperation("AREALOC.DBF", read.operation, status, read.nth);
      AreaLocationEntry entries[3];
      std::memset(entries, 0xAB, sizeof entries);
      EXPECT_EQ(area_get_locations(12, entries, 3), PELMARIN_UNAVAILABLE);
      // Links read before the failure are wiped as well: in the SecondStep case A and B had
      // already been found.
      EXPECT_TRUE(AllZero(entries, sizeof entries));
      ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
    }
  }
  for (int32_t status : {2, 36, 95}) {
    SCOPED_TRACE(status);
    faults_.ClearFaults();
    faults_.ClearNotices();
    faults_.FailOperation("AREALOC.DBF", pelmarin::kOpGetEqual, status);
    EXPECT_EQ(Check(12, "A"), PELMARIN_UNAVAILABLE);
    ExpectOneReport("AREALOC.DBF", "AREALOC.DBF");
  }
}

TEST_F(AreaLinksTest, UnavailableFilesGiveThree) {
  // One file that cannot be opened is enough: calls that deal with links fail too, though the
  // links are kept in AREALOC.DBF.
  faults_.FailOpen("AREA.DBF", 12);
  AreaLocationEntry entries[2];
  std::memset(entries, 0xAB, sizeof entries);
  EXPECT_EQ(area_get_locations(3, entries, 2), PELMARIN_UNAVAILABLE);
  EXPECT_TRUE(AllZero(entries, sizeof entries));
  // The entries are all zero by now, hence blank, but the failed open still decides the result.
  EXPECT_EQ(area_set_locations(3, entries, 2), PELMARIN_UNAVAILABLE);
  EXPECT_EQ(Check(3, "CODE"), PELMARIN_UNAVAILABLE);
  EXPECT_EQ(area_delete_unique(3), PELMARIN_UNAVAILABLE);
  // Only the open failure is reported.
  EXPECT_EQ(faults_.Notices().size(), 1u);
}

}  // namespace
}  // namespace pelmarin_test
