// Area lookups and writes on real record files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace pelmarin_test {
namespace {

// Zeroing the record first gives each byte a known value, which lets tests compare whole records
// with memcmp. A unique of 0 makes area_write1 create an area; another number makes it change that
// one.
AreaRecord MakeArea(int32_t unique, const std::string& name, const std::string& text) {
  AreaRecord area;
  std::memset(&area, 0, sizeof area);
  area.unique = unique;
  SetField(area.name, sizeof area.name, name);
  SetField(area.text, sizeof area.text, text);
  return area;
}

// Pads to the full 20 bytes of the name field, the form in which names are looked up and read
// back.
std::string Name(const std::string& text) { return Padded(text, 20); }

class AreaRecordsTest : public LibraryTest {
 protected:
  // Creates an area and returns its number.
  int32_t Create(const std::string& name, const std::string& text) {
    AreaRecord area = MakeArea(0, name, text);
    EXPECT_EQ(area_write1(&area), PELMARIN_OK) << name;
    // Zero stands for "no number yet", so a created area must come back with something else.
    EXPECT_NE(area.unique, 0) << name;
    return area.unique;
  }

  // The lookup takes a pointer to writable characters, hence the local copy of the padded name.
  int32_t ReadByName(const std::string& name, AreaRecord* out) {
    std::string field = Name(name);
    return area_read1by_name(&field[0], out);
  }

  int CountOps(const std::string& file, int32_t operation) {
    int n = 0;
    // Each comparison adds 1 or 0 to the count.
    for (const RecordedCall& call : faults_.CallsOn(file)) n += call.operation == operation;
    return n;
  }

  // Exactly one failure notice, naming message, with the status of the last
  // call on file.
  void ExpectOneReport(const std::string& file, const char* message) {
    std::vector<PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    // Guards the fixed offsets read below, the last of which runs from byte 20 to byte 147.
    ASSERT_EQ(notices[0].report.size(), 148u);
    const unsigned char* report = notices[0].report.data();
    EXPECT_EQ(pelmarin::LoadI16(report), 5);
    EXPECT_EQ(FieldBytes(report + 2, 8), "Pelmarin");
    // The status of the call on file that failed last, or of the End that
    // brought the answer of a write sent without waiting (a data set on a
    // server).
    int32_t failed = 0;
    for (const RecordedCall& call : faults_.Calls()) {
      // Failures on other files are passed over, and a later match replaces an earlier one.
      if ((call.file == file || call.file == pelmarin_test::kTransactionFile) && call.status != 0) {
        failed = call.status;
      }
    }
    EXPECT_NE(failed, 0);
    EXPECT_EQ(pelmarin::LoadI32(report + 12), pelmarin::ReportCode(failed));
    EXPECT_EQ(FieldBytes(report + 20, 128), Padded(message, 128));
  }
};

TEST_F(AreaRecordsTest, CreatedAreaReadsBackByNumberAndByName) {
  const int32_t north = Create("NORTH", "the northern wards");
  const int32_t south = Create("SOUTH", "the southern wards");
  EXPECT_NE(north, south);

  AreaRecord out;
  ASSERT_EQ(area_read1by_unique(north, &out), PELMARIN_OK);
  // The expected record carries the number handed out by Create, so the comparison covers the
  // number, the name and the text together.
  AreaRecord expected = MakeArea(north, "NORTH", "the northern wards");
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);

  std::string key = Name("SOUTH");
  ASSERT_EQ(area_read1by_name(&key[0], &out), PELMARIN_OK);
  expected = MakeArea(south, "SOUTH", "the southern wards");
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(AreaRecordsTest, BytesAreStoredUnchanged) {
  // Leading spaces, zero bytes and bytes above 0x7F survive the round trip.
  AreaRecord area = MakeArea(0, "  LEAD", "");
  // The zero byte lies in the padding after "  LEAD", with spaces behind it, so code that treated
  // the name as a C string would cut it short.
  area.name[10] = '\0';
  // The values climb by 5 and wrap at 256: i = 26 gives 130, the first above 0x7F, i = 51 gives
  // 255 and i = 52 gives 4. The first byte is zero.
  for (int i = 0; i < 60; ++i) area.text[i] = static_cast<char>(i * 5);
  ASSERT_EQ(area_write1(&area), PELMARIN_OK);

  AreaRecord by_number;
  ASSERT_EQ(area_read1by_unique(area.unique, &by_number), PELMARIN_OK);
  EXPECT_EQ(std::memcmp(&by_number, &area, sizeof area), 0);
  AreaRecord by_name;
  char name[20];
  // Copies the raw bytes instead of padding a text anew, so the zero byte is part of the key.
  std::memcpy(name, area.name, sizeof name);
  ASSERT_EQ(area_read1by_name(name, &by_name), PELMARIN_OK);
  EXPECT_EQ(std::memcmp(&by_name, &area, sizeof area), 0);
}

TEST_F(AreaRecordsTest, NumbersAreNeverReusedAfterADelete) {
  std::vector<int32_t> seen;
  seen.push_back(Create("FIRST", ""));
  seen.push_back(Create("SECOND", ""));
  ASSERT_EQ(area_delete_unique(seen[1]), PELMARIN_OK);
  // Both areas are gone before the next is created, so a number worked out from the areas still
  // present would start over and repeat one.
  ASSERT_EQ(area_delete_unique(seen[0]), PELMARIN_OK);
  for (const char* name : {"THIRD", "FOURTH"}) {
    const int32_t number = Create(name, "");
    // The list grows with each round, so FOURTH is compared with THIRD's number as well as the two
    // deleted ones.
    for (int32_t old : seen) EXPECT_NE(number, old) << name;
    seen.push_back(number);
  }
}

TEST_F(AreaRecordsTest, RenameKeepsTheNumber) {
  const int32_t number = Create("OLDNAME", "text one");
  // The number selects the area to change, and the name in the record is the new one; the old name
  // is not passed.
  AreaRecord change = MakeArea(number, "NEWNAME", "text two");
  ASSERT_EQ(area_write1(&change), PELMARIN_OK);
  EXPECT_EQ(change.unique, number);

  AreaRecord out;
  // The old name must stop finding the area, and the failed lookup must also clear the output
  // record.
  EXPECT_EQ(ReadByName("OLDNAME", &out), PELMARIN_NOT_FOUND);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  ASSERT_EQ(ReadByName("NEWNAME", &out), PELMARIN_OK);
  AreaRecord expected = MakeArea(number, "NEWNAME", "text two");
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
  ASSERT_EQ(area_read1by_unique(number, &out), PELMARIN_OK);
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
}

TEST_F(AreaRecordsTest, NameOfAnotherAreaIsARefusedWrite) {
  const int32_t first = Create("TAKEN", "first");
  const int32_t second = Create("OTHER", "second");
  faults_.ClearNotices();

  // A new area under a name in use.
  AreaRecord create = MakeArea(0, "TAKEN", "third");
  // A name in use comes back as a refused write, with result 3 and a report, and not as a bad
  // argument.
  EXPECT_EQ(area_write1(&create), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREA.DBF", "AREA.DBF");
  // ExpectOneReport wants a single notice, so the first refusal's must go before the second is
  // provoked.
  faults_.ClearNotices();

  // An existing area renamed to a name in use.
  AreaRecord rename = MakeArea(second, "TAKEN", "second");
  EXPECT_EQ(area_write1(&rename), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREA.DBF", "AREA.DBF");

  AreaRecord out;
  // After both refusals TAKEN still leads to the first area, and the second keeps its old name.
  ASSERT_EQ(ReadByName("TAKEN", &out), PELMARIN_OK);
  EXPECT_EQ(out.unique, first);
  ASSERT_EQ(area_read1by_unique(second, &out), PELMARIN_OK);
  EXPECT_EQ(FieldBytes(out.name, 20), Name("OTHER"));
}

TEST_F(AreaRecordsTest, NumberThatNoAreaHasWritesNothing) {
  const int32_t number = Create("ONLY", "");
  // Drops the calls made by Create, whose insert would otherwise be counted below.
  faults_.ClearCalls();
  AreaRecord change = MakeArea(number + 1000, "ONLY2", "");
  // An unknown number is refused as a bad argument, where a lookup of the same number gives "not
  // found".
  EXPECT_EQ(area_write1(&change), PELMARIN_BAD_ARGUMENT);
  EXPECT_EQ(CountOps("AREA.DBF", pelmarin::kOpInsert), 0);
  EXPECT_EQ(CountOps("AREA.DBF", pelmarin::kOpUpdate), 0);
  EXPECT_TRUE(faults_.Notices().empty());
  AreaRecord out;
  EXPECT_EQ(ReadByName("ONLY2", &out), PELMARIN_NOT_FOUND);
}

TEST_F(AreaRecordsTest, BadArgumentsOpenNothing) {
  std::string spaces(20, ' ');
  // The "?" holds the place of the zero byte, because a literal beginning with one would give an
  // empty string. Four characters and sixteen spaces make the 20 bytes.
  std::string zero_first = "?ABC" + std::string(16, ' ');
  zero_first[0] = '\0';
  for (const std::string& blank : {spaces, zero_first, std::string(20, '\0')}) {
    AreaRecord out;
    std::memset(&out, 0xAB, sizeof out);
    std::string field = blank;
    EXPECT_EQ(area_read1by_name(&field[0], &out), PELMARIN_BAD_ARGUMENT);
    EXPECT_TRUE(AllZero(&out, sizeof out));

    AreaRecord write = MakeArea(0, "", "text");
    // Copied over the padded name so that the zero bytes reach the call as they are.
    std::memcpy(write.name, blank.data(), 20);
    AreaRecord before = write;
    EXPECT_EQ(area_write1(&write), PELMARIN_BAD_ARGUMENT);
    // A refused write must leave the caller's record as it was, number included.
    EXPECT_EQ(std::memcmp(&write, &before, sizeof write), 0);
  }
  AreaRecord out;
  std::memset(&out, 0xAB, sizeof out);
  EXPECT_EQ(area_read1by_unique(0, &out), PELMARIN_BAD_ARGUMENT);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(pelmarin::OpenMask(), 0u);
}

// Zero is refused before any file is opened, but a negative number is an ordinary key that simply
// finds nothing.
TEST_F(AreaRecordsTest, NegativeNumberIsLookedUp) {
  AreaRecord out;
  std::memset(&out, 0xAB, sizeof out);
  EXPECT_EQ(area_read1by_unique(-7, &out), PELMARIN_NOT_FOUND);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  // One GetEqual on key 1 after the file's open and its check.
  std::vector<RecordedCall> calls = faults_.CallsOn("AREA.DBF");
  // Checked before indexing: call 0 is the open, call 1 the check after it and call 2 the lookup.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].operation, pelmarin::kOpStat);
  EXPECT_EQ(calls[2].operation, pelmarin::kOpGetEqual);
  EXPECT_EQ(calls[2].key_number, 1);
}

// A lookup told "no such record" gives 6 without report; one that failed
// gives 3 and one report naming AREA.DBF, also on the update path of
// area_write1 (where "no such area" is 4).
TEST_F(AreaRecordsTest, LookupsTellNoRecordFromFailure) {
  const int32_t number = Create("THERE", "");
  for (int32_t status : {4, 9, 2, 36, 85, 95}) {
    SCOPED_TRACE(status);
    const bool no_record = status == 4 || status == 9;
    faults_.ClearFaults();
    // The fault stays in force for the whole round, so it meets the lookup in each of the three
    // calls below.
    faults_.FailOperation("AREA.DBF", pelmarin::kOpGetEqual, status);
    AreaRecord out;
    faults_.ClearNotices();
    EXPECT_EQ(area_read1by_unique(number, &out), no_record ? PELMARIN_NOT_FOUND : 3);
    EXPECT_TRUE(AllZero(&out, sizeof out));
    EXPECT_EQ(ReadByName("THERE", &out), no_record ? PELMARIN_NOT_FOUND : 3);
    EXPECT_TRUE(AllZero(&out, sizeof out));
    AreaRecord change = MakeArea(number, "THERE", "changed");
    // To change an area, area_write1 first looks up its number, so it meets the same fault. A
    // missing record gives 4 here, where the two reads give 6.
    EXPECT_EQ(area_write1(&change), no_record ? PELMARIN_BAD_ARGUMENT : 3);
    std::vector<PostedNotice> notices = faults_.Notices();
    // Three failed calls leave one report each; "no such record" leaves none.
    EXPECT_EQ(notices.size(), no_record ? 0u : 3u);
    for (const PostedNotice& notice : notices) {
      EXPECT_EQ(pelmarin::LoadI32(notice.report.data() + 12), pelmarin::ReportCode(status));
      EXPECT_EQ(FieldBytes(notice.report.data() + 20, 128), Padded("AREA.DBF", 128));
    }
  }
  faults_.ClearFaults();
  AreaRecord out;
  ASSERT_EQ(area_read1by_unique(number, &out), PELMARIN_OK);
  // The text is still blank, so none of the attempts to write "changed" got through.
  EXPECT_EQ(FieldBytes(out.text, 60), Padded("", 60));
}

TEST_F(AreaRecordsTest, RefusedUpdateIsReported) {
  const int32_t number = Create("KEEP", "old text");
  // The lookup before the update still works; the write itself is what gets refused.
  faults_.FailOperation("AREA.DBF", pelmarin::kOpUpdate, 80);
  AreaRecord change = MakeArea(number, "KEEP", "new text");
  EXPECT_EQ(area_write1(&change), PELMARIN_UNAVAILABLE);
  ExpectOneReport("AREA.DBF", "AREA.DBF");
  faults_.ClearFaults();
  AreaRecord out;
  ASSERT_EQ(area_read1by_unique(number, &out), PELMARIN_OK);
  EXPECT_EQ(FieldBytes(out.text, 60), Padded("old text", 60));
}

TEST_F(AreaRecordsTest, UnavailableFilesGiveThree) {
  // The area records are in AREA.DBF, yet a failed open of the links file makes these calls fail
  // as well.
  faults_.FailOpen("AREALOC.DBF", 12);
  AreaRecord out;
  std::memset(&out, 0xAB, sizeof out);
  EXPECT_EQ(area_read1by_unique(5, &out), PELMARIN_UNAVAILABLE);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  EXPECT_EQ(ReadByName("ANY", &out), PELMARIN_UNAVAILABLE);
  AreaRecord area = MakeArea(0, "NEW", "");
  EXPECT_EQ(area_write1(&area), PELMARIN_UNAVAILABLE);
  // No number may be handed out for an area that was not stored.
  EXPECT_EQ(area.unique, 0);
  // Only its open and the open's check.
  for (const RecordedCall& call : faults_.CallsOn("AREA.DBF")) {
    EXPECT_TRUE(call.operation == 0 || call.operation == pelmarin::kOpStat) << call.operation;
  }
}

}  // namespace
}  // namespace pelmarin_test
