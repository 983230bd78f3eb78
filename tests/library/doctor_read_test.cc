// doctor_read1by_code and doctor_read1by_ID on real record files: the copy of
// both records into a DoctorRecord, doctors without ancillary record, stored
// areas of every shape, and refused lookups.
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

using pelmarin_test::AllZero;
using pelmarin_test::Padded;
using pelmarin_test::SetField;

// Every byte of a doctor read back after it was written from `written` with
// no tagged field set.
void ExpectReadAsWritten(const DoctorRecord& out, const DoctorRecord& written) {
  EXPECT_EQ(Field(out.code, 8), Field(written.code, 8));
  EXPECT_EQ(out.flags, written.flags);
  EXPECT_EQ(Field(out.id, 20), Field(written.id, 20));
  EXPECT_EQ(Field(out.text_a, 30), Field(written.text_a, 30));
  EXPECT_EQ(Field(out.text_b, 30), Field(written.text_b, 30));
  EXPECT_EQ(Field(out.text_c, 30), Field(written.text_c, 30));
  EXPECT_EQ(Field(out.text_d, 10), Field(written.text_d, 10));
  EXPECT_EQ(Field(out.text_e, 20), Field(written.text_e, 20));
  EXPECT_EQ(out.mark, written.mark);
  EXPECT_EQ(Field(out.reserved, 20), std::string(20, ' '));
  EXPECT_EQ(out.trailing, 0);
}

class DoctorReadTest : public DoctorTest {
 protected:
  // Writes a doctor, then replaces its ancillary record's area.
  void DoctorWithArea(const std::string& code, int16_t used, const Bytes& area) {
    ASSERT_EQ(Write("", Doctor(code)), 0);
    PlantAncillary(AncillaryRecord(code, "ID-" + code, used, area));
  }
};

TEST_F(DoctorReadTest, ByCodeAndByIdGiveTheWholeDoctor) {
  DoctorRecord d = Doctor("DR001", "BSN 1234");
  SetField(d.tag1_text, 60, "Consulting rooms");
  SetField(d.tag2_text, 60, "Tue/Thu");
  SetField(d.tag3_text, 40, "  indented");
  SetField(d.tag4_text, 2, "NL");
  SetField(d.tag5_text, 10, "0612");
  SetField(d.tag8_text, 10, "x");
  SetField(d.tag7_text, 20, "last tag");
  ASSERT_EQ(Write("", d), 0);

  for (int by_id = 0; by_id < 2; ++by_id) {
    SCOPED_TRACE(by_id ? "by id" : "by code");
    DoctorRecord out;
    std::memset(&out, 0x55, sizeof out);
    ASSERT_EQ(by_id ? ReadById("BSN 1234", &out) : ReadByCode("dr001", &out), 0);
    ExpectReadAsWritten(out, d);
    EXPECT_EQ(Field(out.tag1_text, 60), ZeroFilled("Consulting rooms", 60));
    EXPECT_EQ(Field(out.tag2_text, 60), ZeroFilled("Tue/Thu", 60));
    EXPECT_EQ(Field(out.tag3_text, 40), ZeroFilled("  indented", 40));
    EXPECT_EQ(Field(out.tag4_text, 2), "NL");
    EXPECT_EQ(Field(out.tag5_text, 10), ZeroFilled("0612", 10));
    EXPECT_EQ(Field(out.tag8_text, 10), ZeroFilled("x", 10));
    EXPECT_EQ(Field(out.tag7_text, 20), ZeroFilled("last tag", 20));
  }
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(DoctorReadTest, LookupByCodeWritesTheStoredCodeIntoTheKey) {
  ASSERT_EQ(Write("", Doctor("AbC")), 0);
  Code key("abc");
  DoctorRecord out;
  ASSERT_EQ(doctor_read1by_code(key.bytes, &out), 0);
  EXPECT_EQ(Field(key.bytes, 8), "AbC     ");
  EXPECT_EQ(Field(out.code, 8), "AbC     ");
}

TEST_F(DoctorReadTest, BlankKeysGive4WithoutOpeningFiles) {
  ASSERT_EQ(Write("", Doctor("DR001")), 0);
  ReloadLibrary();
  faults_.ClearCalls();
  char spaces[20];
  std::memset(spaces, ' ', sizeof spaces);
  char zero_first[20];
  std::memset(zero_first, 'A', sizeof zero_first);
  zero_first[0] = '\0';
  char* keys[] = {spaces, zero_first};
  for (char* key : keys) {
    DoctorRecord out;
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(doctor_read1by_code(key, &out), 4);
    EXPECT_TRUE(AllZero(&out, sizeof out));
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(doctor_read1by_ID(key, &out), 4);
    EXPECT_TRUE(AllZero(&out, sizeof out));
  }
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_TRUE(faults_.Calls().empty());
  // The next call that passes its test opens the files.
  DoctorRecord out;
  EXPECT_EQ(ReadByCode("DR001", &out), 0);
  EXPECT_EQ(faults_.Opens().size(), 5u);
}

TEST_F(DoctorReadTest, MissingDoctorsGive6AndAZeroRecord) {
  ASSERT_EQ(Write("", Doctor("DR001", "ID ONE")), 0);
  // An ancillary record without main record is found by id, and still 6.
  PlantAncillary(AncillaryRecord("ORPHAN", "ID ORPHAN", 0, {}));
  struct {
    const char* name;
    bool by_id;
    const char* key;
  } cases[] = {
      {"NoSuchCode", false, "DR999"},
      {"NoSuchId", true, "ID NONE"},
      {"IdOfOrphanAncillary", true, "ID ORPHAN"},
      {"CodeOfOrphanAncillary", false, "ORPHAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRecord out;
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(c.by_id ? ReadById(c.key, &out) : ReadByCode(c.key, &out), 6);
    EXPECT_TRUE(AllZero(&out, sizeof out));
  }
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(DoctorReadTest, DoctorWithoutAncillaryRecord) {
  DoctorRecord d = Doctor("DR002");
  SetField(d.tag1_text, 60, "gone with the ancillary record");
  ASSERT_EQ(Write("", d), 0);
  // Another doctor's read leaves its ancillary record in the buffer first.
  DoctorRecord other = Doctor("DR003");
  SetField(other.tag2_text, 60, "must not leak");
  ASSERT_EQ(Write("", other), 0);
  Remove(pelmarin::kAncillaryFile, "DR002");
  DoctorRecord out;
  ASSERT_EQ(ReadByCode("DR003", &out), 0);

  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(ReadByCode("DR002", &out), 0);
  EXPECT_EQ(Field(out.code, 8), Field(d.code, 8));
  EXPECT_EQ(Field(out.text_a, 30), Field(d.text_a, 30));
  EXPECT_TRUE(AllZero(out.id, 20));
  EXPECT_TRUE(AllZero(out.tag1_text, 60 + 60 + 40 + 2 + 10 + 10));
  EXPECT_TRUE(AllZero(out.tag7_text, 20));
  EXPECT_EQ(Field(out.reserved, 20), std::string(20, ' '));
  EXPECT_EQ(out.trailing, 0);
  // Its id is gone with the ancillary record.
  EXPECT_EQ(ReadById("ID-DR002", &out), 6);
}

// Stored areas, each read into the seven tagged fields.
struct StoredAreaCase {
  const char* name;
  std::vector<TagEntry> entries;
  int16_t used;  // -1: the length of the entries
  // Expected field contents (zero-filled to their width); "" for all zero.
  std::string tag1, tag2, tag3, tag4, tag5, tag8, tag7;
  int negative_at = -1;  // offset of an entry whose length word is set to -1
};

void PrintTo(const StoredAreaCase& c, std::ostream* os) { *os << c.name; }

class DoctorStoredAreaTest : public DoctorReadTest,
                             public ::testing::WithParamInterface<StoredAreaCase> {};

TEST_P(DoctorStoredAreaTest, ReadsTaggedFields) {
  const StoredAreaCase& c = GetParam();
  Bytes area = Area(c.entries);
  int16_t used = c.used >= 0 ? c.used : static_cast<int16_t>(area.size());
  area.resize(256, 0);
  if (c.negative_at >= 0) area[c.negative_at + 1] = area[c.negative_at + 2] = 0xFF;
  DoctorWithArea("DR100", used, area);

  DoctorRecord out;
  ASSERT_EQ(ReadByCode("DR100", &out), 0);
  EXPECT_EQ(Field(out.tag1_text, 60), ZeroFilled(c.tag1, 60));
  EXPECT_EQ(Field(out.tag2_text, 60), ZeroFilled(c.tag2, 60));
  EXPECT_EQ(Field(out.tag3_text, 40), ZeroFilled(c.tag3, 40));
  EXPECT_EQ(Field(out.tag4_text, 2), ZeroFilled(c.tag4, 2));
  EXPECT_EQ(Field(out.tag5_text, 10), ZeroFilled(c.tag5, 10));
  EXPECT_EQ(Field(out.tag8_text, 10), ZeroFilled(c.tag8, 10));
  EXPECT_EQ(Field(out.tag7_text, 20), ZeroFilled(c.tag7, 20));
  EXPECT_EQ(Field(out.reserved, 20), std::string(20, ' '));
  EXPECT_EQ(out.mark, 'M');
  EXPECT_EQ(out.trailing, 0);
  // A read stores nothing, even when it cut the chain.
  EXPECT_EQ(TagUsed(StoredAncillary("DR100")), used);
}

const std::string k70(70, 'L');

const StoredAreaCase kStoredAreaCases[] = {
    {"Empty", {}, 0, "", "", "", "", "", "", ""},
    {"LongerThanFieldIsCut", {{1, k70}}, -1, k70.substr(0, 60), "", "", "", "", "", ""},
    {"ShorterThanFieldIsZeroFilled", {{5, "abc"}}, -1, "", "", "", "", "abc", "", ""},
    {"FirstOfTwoEntriesOfOneTag",
     {{2, "first"}, {2, "second"}},
     -1,
     "",
     "first",
     "",
     "",
     "",
     "",
     ""},
    {"Tag4DoesNotSpillIntoTag5", {{4, "ABCDEFGH"}}, -1, "", "", "", "AB", "", "", ""},
    {"OtherTagsHaveNoEffect",
     {{0, "zero"}, {6, "six"}, {9, "nine"}, {255, "ff"}, {3, "three"}},
     -1,
     "",
     "",
     "three",
     "",
     "",
     "",
     ""},
    {"TableOrderDoesNotMatter",
     {{7, "seven"}, {8, "eight"}, {5, "five"}, {4, "fo"}, {3, "three"}, {2, "two"}, {1, "one"}},
     -1,
     "one",
     "two",
     "three",
     "fo",
     "five",
     "eight",
     "seven"},
    // Entries past an entry that runs off the area read as absent.
    {"EntriesPastACutAreAbsent",
     {{1, "kept"}, {9, std::string(250, 'x')}, {2, "lost"}},
     -1,
     "kept",
     "",
     "",
     "",
     "",
     "",
     ""},
    // A used length that no entry boundary reaches: the walk goes on over
    // the entries and the zero bytes after them (empty tag-0 entries).
    {"UsedInsideAnEntry", {{1, "abcdefgh"}, {2, "two"}}, 5, "abcdefgh", "two", "", "", "", "", ""},
    {"NegativeLengthIsCut", {{1, "one"}, {2, "xyz"}}, 12, "one", "", "", "", "", "", "", 6},
};

INSTANTIATE_TEST_SUITE_P(Areas, DoctorStoredAreaTest, ::testing::ValuesIn(kStoredAreaCases),
                         [](const ::testing::TestParamInfo<StoredAreaCase>& info) {
                           return std::string(info.param.name);
                         });

// A lookup told "no such record" (4, or 9) gives 6 and reports nothing; a
// lookup that failed (busy, I/O error, transaction gone, server lost) is no
// answer: 3, the output zero, one report naming the file.
TEST_F(DoctorReadTest, LookupsTellNoRecordFromFailure) {
  ASSERT_EQ(Write("", Doctor("DR001", "ID ONE")), 0);
  struct {
    const char* name;
    const char* file;
    int nth;  // which GetEqual on that file fails
    bool by_id;
  } lookups[] = {
      {"MainByCode", kMainFile, 1, false},
      {"AncillaryById", kAncillaryFile, 1, true},
      {"MainById", kMainFile, 1, true},
  };
  for (const auto& lookup : lookups) {
    for (int32_t status : {4, 9, kBusy, 2, 36, 95}) {
      SCOPED_TRACE(std::string(lookup.name) + " status " + std::to_string(status));
      faults_.ClearFaults();
      faults_.ClearNotices();
      faults_.FailOperation(lookup.file, kOpGetEqual, status, lookup.nth);
      DoctorRecord out;
      const int32_t result = lookup.by_id ? ReadById("ID ONE", &out) : ReadByCode("DR001", &out);
      EXPECT_TRUE(AllZero(&out, sizeof out));
      if (status == 4 || status == 9) {
        EXPECT_EQ(result, 6);
        EXPECT_TRUE(faults_.Notices().empty());
      } else {
        EXPECT_EQ(result, 3);
        ExpectOneReport(status, lookup.file);
      }
    }
  }
}

// A missing ancillary record reads as none; one that cannot be read fails
// the read rather than give the doctor without its id and tagged fields.
TEST_F(DoctorReadTest, AncillaryLookupByCodeTellsMissingFromFailed) {
  DoctorRecord d = Doctor("DR001", "ID ONE");
  SetField(d.tag1_text, 60, "hidden");
  ASSERT_EQ(Write("", d), 0);
  faults_.FailOperation(kAncillaryFile, kOpGetEqual, 4);
  DoctorRecord out;
  ASSERT_EQ(ReadByCode("DR001", &out), 0);
  EXPECT_TRUE(AllZero(out.id, 20));
  EXPECT_TRUE(AllZero(out.tag1_text, 60));
  EXPECT_EQ(Field(out.text_a, 30), Field(d.text_a, 30));
  EXPECT_TRUE(faults_.Notices().empty());

  faults_.ClearFaults();
  faults_.FailOperation(kAncillaryFile, kOpGetEqual, kBusy);
  EXPECT_EQ(ReadByCode("DR001", &out), 3);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  ExpectOneReport(kBusy, kAncillaryFile);
}

TEST_F(DoctorReadTest, UnavailableFilesGive3) {
  faults_.FailOpen("AREALOC.DBF", 12);
  DoctorRecord out;
  std::memset(&out, 0x55, sizeof out);
  EXPECT_EQ(ReadByCode("DR001", &out), 3);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  EXPECT_EQ(ReadById("ID ONE", &out), 3);
  EXPECT_EQ(Write("", Doctor("DR001")), 3);
  EXPECT_EQ(Delete("DR001"), 3);
  EXPECT_EQ(faults_.Notices().size(), 1u) << "only the open failure is reported";
}

}  // namespace
}  // namespace doctor_test
