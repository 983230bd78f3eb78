// doctor_write1_code and doctor_delete_code on real record files: stored
// bytes of both records, code changes, refusals, ancillary records without
// main record, and the tagged area across writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "doctor_fixture.h"
#include "pelmarin.h"

namespace doctor_test {
namespace {

using pelmarin_test::AllZero;
using pelmarin_test::Padded;
using pelmarin_test::SetField;

// The 195 main-record bytes a write of `d` stores, with this spare64.
Bytes MainBytes(const DoctorRecord& d, const Bytes& spare64 = Bytes(64, 0)) {
  // The id and the tagged fields are absent here because they belong to the ancillary record. The
  // offsets run without gaps: code at 0, flags at 8, the three 30-byte texts at 10, 40 and 70,
  // text_d at 100, text_e at 110, mark at 130 and the spare bytes from 131 to 194.
  Bytes r(195, 0);
  std::memcpy(&r[0], d.code, 8);
  // The flags are stored low byte first, so 0x8421 becomes 0x21 at offset 8 and 0x84 at offset 9.
  r[8] = static_cast<unsigned char>(d.flags);
  r[9] = static_cast<unsigned char>(d.flags >> 8);
  std::memcpy(&r[10], d.text_a, 30);
  std::memcpy(&r[40], d.text_b, 30);
  std::memcpy(&r[70], d.text_c, 30);
  std::memcpy(&r[100], d.text_d, 10);
  std::memcpy(&r[110], d.text_e, 20);
  r[130] = static_cast<unsigned char>(d.mark);
  // With the default argument this expects zeros, although Doctor() fills the structure's reserved
  // bytes with 0x5A. A comparison therefore also proves that those bytes do not reach the file.
  // The vector passed in must hold at least 64 bytes.
  std::memcpy(&r[131], spare64.data(), 64);
  return r;
}

// Consecutive values make a moved, cleared or partly copied block visible: Marks(64, 0xA0) runs
// from 0xA0 to 0xDF, with no zero and no repeat.
Bytes Marks(std::size_t n, unsigned char first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

class DoctorWriteTest : public DoctorTest {};

// Compares both stored records byte for byte, then reads the doctor back, so that a write and a
// read sharing the same mistake cannot hide it.
TEST_F(DoctorWriteTest, InsertStoresBothRecords) {
  DoctorRecord d = Doctor("DR010", "ID TEN");
  // Leading spaces are data and stay; trailing spaces are padding and go. The stored entry has 14
  // data bytes.
  SetField(d.tag1_text, 60, "  leading kept  ");
  std::memcpy(d.tag2_text, "ab\0cd", 5);  // cut at the zero byte
  SetField(d.tag4_text, 2, "Z");
  SetField(d.tag5_text, 10, "1234567890");
  SetField(d.tag7_text, 20, "seven   ");
  ASSERT_EQ(Write("", d), 0);

  EXPECT_EQ(StoredMain("DR010"), MainBytes(d));
  // The blank fields tag3_text and tag8_text get no entry at all. Each entry is a tag byte, a
  // two-byte length and the data, so the used length is 17 + 5 + 4 + 13 + 8 = 47.
  Bytes area = Area({{1, "  leading kept"}, {2, "ab"}, {4, "Z"}, {5, "1234567890"}, {7, "seven"}});
  // All 286 bytes are compared, so the rest of the area after the used 47 bytes must be zero after
  // an insert.
  EXPECT_EQ(StoredAncillary("DR010"),
            AncillaryRecord("DR010", "ID TEN", static_cast<int16_t>(area.size()), area));

  DoctorRecord out;
  ASSERT_EQ(ReadByCode("DR010", &out), 0);
  // Tagged fields come back filled with zero bytes, not with the spaces they were padded with when
  // written.
  EXPECT_EQ(Field(out.tag1_text, 60), ZeroFilled("  leading kept", 60));
  EXPECT_EQ(Field(out.tag2_text, 60), ZeroFilled("ab", 60));
  EXPECT_TRUE(AllZero(out.tag3_text, 40));
  EXPECT_EQ(Field(out.tag4_text, 2), ZeroFilled("Z", 2));
  // A value as wide as its field comes back without a terminating zero, so callers must go by the
  // width.
  EXPECT_EQ(Field(out.tag5_text, 10), "1234567890");
  EXPECT_TRUE(AllZero(out.tag8_text, 10));
  EXPECT_EQ(Field(out.tag7_text, 20), ZeroFilled("seven", 20));
  EXPECT_TRUE(faults_.Notices().empty());
}

// An old code that is null, all spaces or starts with a zero byte means insert, not update.
TEST_F(DoctorWriteTest, BlankOldCodeFormsInsert) {
  char spaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // The text after the zero byte spells the existing DR001. It must be ignored, which the last
  // check confirms by finding that doctor unchanged.
  char zero_first[8] = {'\0', 'D', 'R', '0', '0', '1', ' ', ' '};
  struct {
    const char* name;
    char* old_code;
    const char* code;
  } cases[] = {
      {"Null", nullptr, "NEW1"}, {"Spaces", spaces, "NEW2"}, {"ZeroFirst", zero_first, "NEW3"}};
  ASSERT_EQ(Write("", Doctor("DR001")), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRecord d = Doctor(c.code);
    faults_.ClearCalls();
    EXPECT_EQ(doctor_write1_code(c.old_code, &d), 0);
    // The one lookup is the check that the new code is free. Ops must be read before StoredMain,
    // which clears the call log.
    EXPECT_EQ(Ops(kMainFile), (std::vector<int32_t>{kOpGetEqual, kOpInsert}));
    EXPECT_EQ(StoredMain(c.code), MainBytes(d));
  }
  EXPECT_EQ(StoredMain("DR001"), MainBytes(Doctor("DR001")));
}

TEST_F(DoctorWriteTest, BlankNewCodeGives4WithoutOpeningFiles) {
  // Starts from a reloaded library so that an open caused by the calls below would show up in the
  // log.
  ReloadLibrary();
  faults_.ClearCalls();
  DoctorRecord d = Doctor("");
  // The new code is tested even when an old code is given, so naming an existing doctor does not
  // get past it.
  EXPECT_EQ(Write("DR001", d), 4);
  std::memcpy(d.code, "\0ABCDEFG", 8);
  EXPECT_EQ(Write("", d), 4);
  // A null record also gives 4, so the pointer is tested before the code is read through it.
  EXPECT_EQ(doctor_write1_code(nullptr, nullptr), 4);
  EXPECT_EQ(doctor_delete_code(d.code), 4);
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_TRUE(faults_.Calls().empty());
}

// An update merges with what is stored: bytes and entries that DoctorRecord cannot express must
// survive, while the seven known tags are replaced by the caller's fields.
TEST_F(DoctorWriteTest, UpdateKeepsSpare64AndEntriesOfOtherTags) {
  DoctorRecord d = Doctor("DR020");
  SetField(d.tag1_text, 60, "old one");
  ASSERT_EQ(Write("", d), 0);
  Bytes stored = StoredMain("DR020");
  // No field of DoctorRecord sets these bytes, so they have to be planted to give the update
  // something to preserve.
  std::memcpy(&stored[131], Marks(64, 0xA0).data(), 64);
  Plant(pelmarin::kDoctorsFile, stored);
  Bytes area = Area({{9, "nine"}, {1, "old one"}, {6, "six"}, {3, "old three"}, {3, "again"}});
  // Taken before the resize below, which would otherwise make the used length 256 instead of 43.
  const int16_t used = static_cast<int16_t>(area.size());
  area.resize(256, 0xEE);  // bytes past the used length carry no meaning
  PlantAncillary(AncillaryRecord("DR020", "ID OLD", used, area));

  DoctorRecord changed = Doctor("DR020", "ID NEW");
  SetField(changed.text_b, 30, "New street 9");
  changed.flags = 0x0102;
  changed.mark = 'N';
  SetField(changed.tag1_text, 60, "new one");
  SetField(changed.tag5_text, 10, "five");
  faults_.ClearCalls();
  ASSERT_EQ(Write("DR020", changed), 0);
  // The same code: no duplicate lookup, no removal under the new code.
  EXPECT_EQ(Ops(kMainFile), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));
  EXPECT_EQ(Ops(kAncillaryFile), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));

  EXPECT_EQ(StoredMain("DR020"), MainBytes(changed, Marks(64, 0xA0)));
  Bytes ancillary = StoredAncillary("DR020");
  ASSERT_EQ(ancillary.size(), 286u);
  // The entries of tags 9 and 6 keep their stored order and move together, and the new ones
  // follow. Both tag 3 entries disappear because that field is blank. That makes 7 + 6 + 10 + 7 =
  // 30 used bytes.
  Bytes expected = Area({{9, "nine"}, {6, "six"}, {1, "new one"}, {5, "five"}});
  EXPECT_EQ(Text(ancillary, 8, 20), Padded("ID NEW", 20));
  ASSERT_EQ(TagUsed(ancillary), static_cast<int16_t>(expected.size()));
  // Only the used part is compared; what the update leaves behind it is not fixed by this test.
  EXPECT_EQ(AreaBytes(ancillary, expected.size()), expected);

  DoctorRecord out;
  // Looking up by the new id shows that the update changed the key as well as the stored text.
  ASSERT_EQ(ReadById("ID NEW", &out), 0);
  EXPECT_EQ(Field(out.tag1_text, 60), ZeroFilled("new one", 60));
  EXPECT_TRUE(AllZero(out.tag3_text, 40)) << "a blank field removes its entries";
  EXPECT_EQ(Field(out.tag5_text, 10), ZeroFilled("five", 10));
}

// Codes compare without regard to case, so this takes the plain update path. If it were treated as
// a code change, the duplicate check would find the doctor itself and refuse the write.
TEST_F(DoctorWriteTest, CaseOnlyChangeIsNoCodeChange) {
  ASSERT_EQ(Write("", Doctor("abc1", "ID ABC")), 0);
  faults_.ClearCalls();
  ASSERT_EQ(Write("abc1", Doctor("ABC1", "ID ABC")), 0);
  EXPECT_EQ(Ops(kMainFile), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));
  EXPECT_EQ(Ops(kAncillaryFile), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));
  // The old spelling still finds the record, which now holds the new spelling.
  EXPECT_EQ(Text(StoredMain("abc1"), 0, 8), "ABC1    ");
  EXPECT_EQ(Text(StoredAncillary("abc1"), 0, 8), "ABC1    ");
}

TEST_F(DoctorWriteTest, CodeChangeMovesBothRecords) {
  DoctorRecord a = Doctor("DRA", "ID A");
  SetField(a.tag2_text, 60, "a two");
  ASSERT_EQ(Write("", a), 0);
  DoctorRecord moved = Doctor("DRB", "ID A");
  SetField(moved.tag2_text, 60, "b two");
  faults_.ClearCalls();
  ASSERT_EQ(Write("DRA", moved), 0);
  // A code change looks up both the old code and the new one, then updates the record in place;
  // there is no delete and insert.
  EXPECT_EQ(Ops(kMainFile), (std::vector<int32_t>{kOpGetEqual, kOpGetEqual, kOpUpdate}));
  // Nothing under the new code to remove.
  EXPECT_EQ(Ops(kAncillaryFile), (std::vector<int32_t>{kOpGetEqual, kOpGetEqual, kOpUpdate}));

  EXPECT_TRUE(StoredMain("DRA").empty());
  EXPECT_TRUE(StoredAncillary("DRA").empty());
  EXPECT_EQ(StoredMain("DRB"), MainBytes(moved));
  DoctorRecord out;
  ASSERT_EQ(ReadById("ID A", &out), 0);
  EXPECT_EQ(Field(out.code, 8), Padded("DRB", 8));
  EXPECT_EQ(Field(out.tag2_text, 60), ZeroFilled("b two", 60));
}

// Result 7 means the new code is taken, and 4 that the old code does not exist. When both apply,
// as in MissingOldCodeNewTaken, the answer is 4.
TEST_F(DoctorWriteTest, RefusalsChangeNothing) {
  ASSERT_EQ(Write("", Doctor("DR1")), 0);
  ASSERT_EQ(Write("", Doctor("DR2")), 0);
  PlantAncillary(AncillaryRecord("ORPH", "ID ORPH", 0, {}));
  struct {
    const char* name;
    const char* old_code;
    const char* new_code;
    int32_t result;
  } cases[] = {
      {"InsertOfTakenCode", "", "DR1", 7},           {"InsertOfTakenCodeOtherCase", "", "dr1", 7},
      {"ChangeToTakenCode", "DR1", "DR2", 7},        {"MissingOldCode", "NOPE", "NEW", 4},
      {"MissingOldCodeNewTaken", "NOPE", "DR2", 4},  {"MissingOldCodeNewOrphan", "NOPE", "ORPH", 4},
      {"MissingOldCodeSameCode", "NOPE", "nope", 4},
  };
  // NEW and NOPE exist in neither file. Their empty snapshots catch a refused write that stored
  // something anyway, and ORPH catches one that had already removed the leftover record.
  const char* codes[] = {"DR1", "DR2", "ORPH", "NEW", "NOPE"};
  std::vector<Bytes> before;
  for (const char* code : codes) {
    before.push_back(StoredMain(code));
    before.push_back(StoredAncillary(code));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoctorRecord d = Doctor(c.new_code);
    SetField(d.text_b, 30, "must not be stored");
    EXPECT_EQ(Write(c.old_code, d), c.result);
    std::vector<Bytes> after;
    for (const char* code : codes) {
      after.push_back(StoredMain(code));
      after.push_back(StoredAncillary(code));
    }
    EXPECT_EQ(after, before);
  }
  EXPECT_TRUE(faults_.Notices().empty());
}

// A leftover ancillary record belongs to no doctor, so an insert under its code deletes it instead
// of merging with it. Its tag 9 entry must not reach the new doctor, unlike in an update, where
// such entries are kept.
TEST_F(DoctorWriteTest, InsertRemovesAncillaryRecordWithoutMainRecord) {
  Bytes foreign = Area({{9, "foreign"}, {1, "orphan one"}});
  PlantAncillary(AncillaryRecord("DR7", "ID ORPH", static_cast<int16_t>(foreign.size()), foreign));
  DoctorRecord d = Doctor("DR7", "ID SEVEN");
  SetField(d.tag1_text, 60, "t1");
  faults_.ClearCalls();
  ASSERT_EQ(Write("", d), 0);
  // The leftover has to go before the insert, so that the code never has two ancillary records.
  EXPECT_EQ(Ops(kAncillaryFile), (std::vector<int32_t>{kOpGetEqual, kOpDelete, kOpInsert}));
  Bytes area = Area({{1, "t1"}});
  EXPECT_EQ(StoredAncillary("DR7"),
            AncillaryRecord("DR7", "ID SEVEN", static_cast<int16_t>(area.size()), area));
  DoctorRecord out;
  EXPECT_EQ(ReadById("ID ORPH", &out), 6);
}

TEST_F(DoctorWriteTest, CodeChangeRemovesAncillaryRecordWithoutMainRecord) {
  DoctorRecord a = Doctor("DRA", "ID A");
  SetField(a.tag2_text, 60, "a two");
  ASSERT_EQ(Write("", a), 0);
  Bytes foreign = Area({{9, "x"}});
  PlantAncillary(AncillaryRecord("DRB", "ID B", static_cast<int16_t>(foreign.size()), foreign));
  DoctorRecord moved = a;
  SetField(moved.code, 8, "DRB");
  faults_.ClearCalls();
  ASSERT_EQ(Write("DRA", moved), 0);
  // The first pair of operations removes the leftover under DRB; the second finds the record of
  // DRA and updates it to the new code.
  EXPECT_EQ(Ops(kAncillaryFile),
            (std::vector<int32_t>{kOpGetEqual, kOpDelete, kOpGetEqual, kOpUpdate}));
  // The tag 9 entry of the removed record is not carried over; only the moving doctor's own data
  // remains.
  Bytes area = Area({{2, "a two"}});
  EXPECT_EQ(StoredAncillary("DRB"),
            AncillaryRecord("DRB", "ID A", static_cast<int16_t>(area.size()), area));
  EXPECT_TRUE(StoredAncillary("DRA").empty());
  DoctorRecord out;
  EXPECT_EQ(ReadById("ID B", &out), 6);
  ASSERT_EQ(ReadById("ID A", &out), 0);
  EXPECT_EQ(Field(out.code, 8), Padded("DRB", 8));
}

// The leftover ancillary record is found case-insensitively; the doctor keeps
// the letter case it was written with, in both records and in the caller's
// structure.
TEST_F(DoctorWriteTest, RemovedLeftoverInAnotherCaseLeavesTheNewCodeAlone) {
  DoctorRecord moved = Doctor("DRC", "ID C");
  ASSERT_EQ(Write("", moved), 0);
  // The first round inserts DRX beside DRC, and the second renames DRC to DRX. Each round plants
  // its own leftover, spelled in lower case.
  struct Case {
    const char* name;
    const char* old_code;
  } cases[] = {{"insert", ""}, {"code change", "DRC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantAncillary(AncillaryRecord("drx", "ID LEFT", 0, Bytes()));
    DoctorRecord d = Doctor("DRX", "ID NEW");
    ASSERT_EQ(Write(c.old_code, d), 0);
    EXPECT_EQ(Field(d.code, 8), Padded("DRX", 8));
    EXPECT_EQ(Text(StoredMain("DRX"), 0, 8), Padded("DRX", 8));
    EXPECT_EQ(Text(StoredAncillary("DRX"), 0, 8), Padded("DRX", 8));
    DoctorRecord out;
    EXPECT_EQ(ReadById("ID LEFT", &out), 6);
    // Frees the code for the next round, where a DRX still present would make the code change fail
    // with 7.
    ASSERT_EQ(Delete("DRX"), 0);
  }
}

// A missing ancillary record does not fail an update; the lookup finds none and the write inserts
// a new one.
TEST_F(DoctorWriteTest, UpdateOfDoctorWithoutAncillaryRecordInsertsOne) {
  ASSERT_EQ(Write("", Doctor("DR8")), 0);
  Remove(pelmarin::kAncillaryFile, "DR8");
  DoctorRecord d = Doctor("DR8", "ID EIGHT");
  SetField(d.tag8_text, 10, "eight");
  faults_.ClearCalls();
  ASSERT_EQ(Write("DR8", d), 0);
  EXPECT_EQ(Ops(kAncillaryFile), (std::vector<int32_t>{kOpGetEqual, kOpInsert}));
  Bytes area = Area({{8, "eight"}});
  EXPECT_EQ(StoredAncillary("DR8"),
            AncillaryRecord("DR8", "ID EIGHT", static_cast<int16_t>(area.size()), area));
}

// Entries of other tags, carried over, leave less room for the seven fields
// (which need 223 bytes when full).
TEST_F(DoctorWriteTest, FieldThatDoesNotFitBesideOtherTagsIsDropped) {
  // The seven full fields take 202 data bytes and 21 header bytes. With 30 foreign bytes and their
  // header the total is 223 + 33 = 256, which exactly fills the area. One byte more and tag 7,
  // written last, no longer fits. With 37 foreign bytes the first six fields still fit, at 40 +
  // 200 = 240.
  struct {
    std::size_t foreign_data;  // data bytes of one tag-9 entry
    bool tag7_stored;
  } cases[] = {{30, true}, {31, false}, {37, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreign_data);
    ASSERT_EQ(Write("", Doctor("FULL")), 0);
    Bytes foreign = Area({{9, std::string(c.foreign_data, 'f')}});
    PlantAncillary(
        AncillaryRecord("FULL", "ID FULL", static_cast<int16_t>(foreign.size()), foreign));

    DoctorRecord d = Doctor("FULL", "ID FULL");
    std::memset(d.tag1_text, '1', 60);
    std::memset(d.tag2_text, '2', 60);
    std::memset(d.tag3_text, '3', 40);
    std::memset(d.tag4_text, '4', 2);
    std::memset(d.tag5_text, '5', 10);
    std::memset(d.tag8_text, '8', 10);
    std::memset(d.tag7_text, '7', 20);
    ASSERT_EQ(Write("FULL", d), 0);
    // Dropping a field is silent: the write returns 0 and posts no report.
    EXPECT_TRUE(faults_.Notices().empty());

    // The order of this list matters: the carried entry comes first, and tag 8 is written before
    // tag 7.
    std::vector<TagEntry> entries = {{9, std::string(c.foreign_data, 'f')},
                                     {1, std::string(60, '1')},
                                     {2, std::string(60, '2')},
                                     {3, std::string(40, '3')},
                                     {4, "44"},
                                     {5, std::string(10, '5')},
                                     {8, std::string(10, '8')}};
    if (c.tag7_stored) entries.push_back({7, std::string(20, '7')});
    Bytes expected = Area(entries);
    Bytes ancillary = StoredAncillary("FULL");
    ASSERT_EQ(TagUsed(ancillary), static_cast<int16_t>(expected.size()));
    EXPECT_EQ(AreaBytes(ancillary, expected.size()), expected);

    DoctorRecord out;
    ASSERT_EQ(ReadByCode("FULL", &out), 0);
    EXPECT_EQ(Field(out.tag3_text, 40), std::string(40, '3'));
    EXPECT_EQ(Field(out.tag7_text, 20),
              c.tag7_stored ? std::string(20, '7') : std::string(20, '\0'));
    ASSERT_EQ(Delete("FULL"), 0);
  }
}

// The walk over the stored chain stops at an entry whose length runs past the area, here at offset
// 11. That entry and everything behind it are lost with the next write, which leaves a well-formed
// chain.
TEST_F(DoctorWriteTest, DamagedStoredChainIsStoredCut) {
  ASSERT_EQ(Write("", Doctor("DR9")), 0);
  Bytes area = Area({{1, "a"}, {9, "keep"}});
  const unsigned char runaway[] = {6, 0x2C, 0x01};  // 300 data bytes: does not fit
  area.insert(area.end(), runaway, runaway + 3);
  Bytes lost = Area({{9, "lost"}});
  area.insert(area.end(), lost.begin(), lost.end());
  PlantAncillary(AncillaryRecord("DR9", "ID NINE", static_cast<int16_t>(area.size()), area));

  DoctorRecord d = Doctor("DR9", "ID NINE");
  SetField(d.tag2_text, 60, "b");
  ASSERT_EQ(Write("DR9", d), 0);
  // Tag 1 is gone because its field is blank, not because of the damage; tag 9 stood before the
  // bad entry and is kept.
  Bytes expected = Area({{9, "keep"}, {2, "b"}});
  Bytes ancillary = StoredAncillary("DR9");
  ASSERT_EQ(TagUsed(ancillary), static_cast<int16_t>(expected.size()));
  EXPECT_EQ(AreaBytes(ancillary, expected.size()), expected);
}

// Delete treats the two files independently and returns 0 whatever it finds, so repeating it does
// no harm. It deletes only after a lookup that found a record.
TEST_F(DoctorWriteTest, DeleteRemovesWhatThereIs) {
  ASSERT_EQ(Write("", Doctor("BOTH")), 0);
  ASSERT_EQ(Write("", Doctor("MAINONLY")), 0);
  Remove(pelmarin::kAncillaryFile, "MAINONLY");
  PlantAncillary(AncillaryRecord("ORPH", "ID ORPH", 0, {}));
  // The rows depend on their order: the second one deletes BOTH again after the first has removed
  // it.
  struct {
    const char* code;
    std::vector<int32_t> ancillary_ops;
    std::vector<int32_t> main_ops;
  } cases[] = {
      {"BOTH", {kOpGetEqual, kOpDelete}, {kOpGetEqual, kOpDelete}},
      {"BOTH", {kOpGetEqual}, {kOpGetEqual}},  // twice: still 0
      {"MAINONLY", {kOpGetEqual}, {kOpGetEqual, kOpDelete}},
      {"ORPH", {kOpGetEqual, kOpDelete}, {kOpGetEqual}},
      {"NOBODY", {kOpGetEqual}, {kOpGetEqual}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    faults_.ClearCalls();
    EXPECT_EQ(Delete(c.code), 0);
    // Both operation lists must be checked before the Stored calls below, which clear the log.
    EXPECT_EQ(Ops(kAncillaryFile), c.ancillary_ops);
    EXPECT_EQ(Ops(kMainFile), c.main_ops);
    EXPECT_TRUE(StoredMain(c.code).empty());
    EXPECT_TRUE(StoredAncillary(c.code).empty());
  }
  // Finding no record is a normal outcome of a delete and is not reported.
  EXPECT_TRUE(faults_.Notices().empty());
}

}  // namespace
}  // namespace doctor_test
