// The three listings (doctors, locations, areas) on real record files: one
// table of walks run against each listing, in each of its orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "doctors/doctor_record.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"

namespace pelmarin_test {
namespace {

// Checks what doctor_list2, location_list1 and area_list1 put into the caller's array, mainly by
// turning listed entries back into indices of test records and comparing index lists. Info
// describes the entries and file of a Kind, and Populate stores ten records and remembers in
// expected_ the bytes each entry must have. List calls the listing through CallList and checks
// those bytes, so Populate has to run before a listing that should find anything. The expected
// order comes from KeyOrder or AlternateOrder, worked out without the library. Through faults_ the
// tests also see which record operations a walk made and make chosen ones fail.
enum class Kind { kDoctors, kLocations, kAreas };

struct KindInfo {
  const char* name;
  const char* file;
  size_t entry_size;
  size_t key_offset;  // of the key-0 field in an entry
  size_t key_width;
  // True when the listing takes the must_set and must_clear masks; area_list1 has no such
  // parameters, so FlagFilter skips it.
  bool filtered;
  // True when the listing takes an alt argument; Orders uses this to decide whether a test also
  // runs in the alternate order.
  bool has_alternate;
};

// Areas leave the switch and are returned below it, so every path returns a value; a new Kind
// without its own case would be described as Areas.
KindInfo Info(Kind kind) {
  switch (kind) {
    case Kind::kDoctors:
      return {"Doctors", "DOCTORS2.DBF", sizeof(DoctorListEntry), 0, 8, true, true};
    case Kind::kLocations:
      return {"Locations", "LOCATS2.DBF", sizeof(LocationRecord), 0, 8, true, true};
    case Kind::kAreas:
      break;
  }
  return {"Areas", "AREA.DBF", sizeof(AreaRecord), offsetof(AreaRecord, name), 20, false, false};
}

// One record of the test data. Its key-0 value is "K00i"; alt is the value of
// the alternate key (text_a, text), with duplicates.
struct Rec {
  std::string key;
  std::string alt;
  uint16_t flags;
};

// The walk table, the alts list and kInsertOrder are all written out for ten records, so changing
// this number means changing them too.
constexpr int kRecords = 10;

// Records in key-0 order. Flags: bit 0 for odd i, bit 1 for i divisible by 3,
// bit 8 always, bit 15 never.
std::vector<Rec> TestRecords() {
  // T2 belongs to records 1, 4 and 9 and T5 to records 0, 2 and 6; the other values occur once.
  // The duplicates let a test tell a walk that keeps its exact place from one that only finds the
  // right alternate value.
  const char* alts[kRecords] = {"T5", "T2", "T5", "T1", "T2", "T8", "T5", "T3", "T9", "T2"};
  std::vector<Rec> recs;
  for (int i = 0; i < kRecords; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "K%03d", i);
    // For example, record 0 gets 0x0102, record 1 gets 0x0101, record 2 gets 0x0100 and record 3
    // gets 0x0103, so all four combinations of the two low bits occur.
    const uint16_t flags =
        static_cast<uint16_t>((i % 2 ? 0x0001 : 0) | (i % 3 == 0 ? 0x0002 : 0) | 0x0100);
    recs.push_back({key, alts[i], flags});
  }
  return recs;
}

// Inserted in this order, so that duplicates of the alternate key (kept in
// insertion order) do not follow key-0 order.
const int kInsertOrder[kRecords] = {6, 3, 9, 0, 7, 1, 4, 8, 2, 5};

// The walked order in the alternate key: by alt, duplicates in insertion order.
std::vector<int> AlternateOrder(const std::vector<Rec>& recs) {
  std::vector<int> order(kInsertOrder, kInsertOrder + kRecords);
  // The sort must be stable, because equal alt values have to stay in insertion order. The result
  // is 3, 9, 1, 4, 7, 6, 0, 2, 5, 8: T1, then T2 as inserted (9, 1, 4), T3, T5 as inserted (6, 0,
  // 2), T8 and T9.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return recs[a].alt < recs[b].alt; });
  return order;
}

// TestRecords builds its vector in ascending key order, so the walked order of key 0 is simply the
// indices 0 to 9.
std::vector<int> KeyOrder() {
  std::vector<int> order;
  for (int i = 0; i < kRecords; ++i) order.push_back(i);
  return order;
}

// Runs each TEST_P once per Kind. googletest sets the parameter before it constructs the fixture,
// which is why the constructor may already call GetParam. A failed ASSERT inside Populate returns
// from Populate only, and the test body goes on.
class ListingTest : public LibraryTest, public ::testing::WithParamInterface<Kind> {
 protected:
  ListingTest() : info_(Info(GetParam())), recs_(TestRecords()) {}

  // Inserts the test records: locations and areas through the library's
  // writes, doctors straight through the record manager on a position block
  // of our own, so that the listing is tested apart from the doctor write.
  void Populate() {
    // Doctors are complete after this call: the loop below has no branch for them and passes over
    // the ten indices without doing anything.
    if (GetParam() == Kind::kDoctors) {
      InsertDoctorsDirectly();
    }
    for (int i : kInsertOrder) {
      if (GetParam() == Kind::kLocations) {
        LocationRecord rec;
        // The whole structure is compared as raw bytes later, so bytes that no field assignment
        // reaches need a known value.
        std::memset(&rec, 0, sizeof rec);
        SetField(rec.code, 8, recs_[i].key);
        rec.flags = recs_[i].flags;
        SetField(rec.text, 30, recs_[i].alt);
        char old_code[8];
        // An old code of eight spaces asks for a new location, so this write is an insert and not
        // a change of an existing one.
        std::memset(old_code, ' ', sizeof old_code);
        ASSERT_EQ(location_write1_code(old_code, &rec), PELMARIN_OK);
        expected_[i].assign(reinterpret_cast<const char*>(&rec), sizeof rec);
      } else if (GetParam() == Kind::kAreas) {
        AreaRecord rec;
        std::memset(&rec, 0, sizeof rec);
        SetField(rec.name, 20, recs_[i].key);
        SetField(rec.text, 60, "area " + recs_[i].key);
        ASSERT_EQ(area_write1(&rec), PELMARIN_OK);
        expected_[i].assign(reinterpret_cast<const char*>(&rec), sizeof rec);
      }
    }
    // Drops the calls and notices of the setup, so that a test counts only what its own listing
    // causes.
    faults_.ClearCalls();
    faults_.ClearNotices();
  }

  // Opens the doctors file on its own position block, inserts the records in kInsertOrder and
  // closes it again before a listing runs. The text fields carry the record's key, as in "b K003",
  // so an entry mixed together from two records cannot match its expected bytes.
  void InsertDoctorsDirectly() {
    using R = pelmarin::DoctorFileRecord;
    int32_t key_table[PELMARIN_MAX_KEYS] = {};
    unsigned char position[128] = {};
    const std::string path = data_dir() + "DOCTORS2.DBF";
    ASSERT_EQ(pelmarin::SupportLibraryOps().open_record_file(key_table, path.c_str(), 0, position),
              0);
    for (int i : kInsertOrder) {
      unsigned char record[R::kSize];
      std::memset(record, 0, sizeof record);
      SetField(record + R::kCode, R::kCodeWidth, recs_[i].key);
      pelmarin::StoreU16(record + R::kFlags, recs_[i].flags);
      SetField(record + R::kTextA, R::kTextAWidth, recs_[i].alt);
      SetField(record + R::kTextB, R::kTextBWidth, "b " + recs_[i].key);
      SetField(record + R::kTextC, R::kTextCWidth, "c " + recs_[i].key);
      SetField(record + R::kTextD, R::kTextDWidth, "d");
      SetField(record + R::kTextE, R::kTextEWidth, "e " + recs_[i].key);
      record[R::kMark] = 'M';
      unsigned char key[100];
      // Set again for every insert, because the call receives its address and might leave another
      // value in it.
      uint16_t length = R::kSize;
      ASSERT_EQ(RecordCall(pelmarin::kOpInsert, position, record, &length, key, 0, key_table[0]),
                0);
      // Takes the first sizeof(DoctorListEntry) bytes of the stored record as the expected entry,
      // so the test relies on a list entry having the same layout as the start of the record.
      expected_[i].assign(reinterpret_cast<const char*>(record), sizeof(DoctorListEntry));
    }
    uint16_t length = 0;
    RecordCall(pelmarin::kOpClose, position, nullptr, &length, nullptr, 0, 0);
  }

  // Gives the three listings one signature. For areas the masks and alt are dropped without
  // notice, so a test that depends on them has to skip areas or take its orders from Orders.
  int32_t CallList(int32_t must_set, int32_t must_clear, int32_t mode, char* start, int32_t alt,
                   void* out, int32_t count) {
    switch (GetParam()) {
      case Kind::kDoctors:
        return doctor_list2(must_set, must_clear, mode, start, alt,
                            static_cast<DoctorListEntry*>(out), count);
      case Kind::kLocations:
        return location_list1(must_set, must_clear, mode, start, alt,
                              static_cast<LocationRecord*>(out), count);
      case Kind::kAreas:
        break;
    }
    return area_list1(mode, start, static_cast<AreaRecord*>(out), count);
  }

  // Runs one listing into a count-entry array that starts filled with 0xAB
  // and returns the indices of the records listed. Every entry must be a
  // whole record of the test data, and every entry after the listed ones
  // must be zero.
  std::vector<int> List(int32_t must_set, int32_t must_clear, int32_t mode,
                        const std::string& start_key, int32_t alt, int32_t count,
                        int32_t expected_result = PELMARIN_OK) {
    // An entry the listing leaves untouched stays 0xAB and fails the checks below. The count must
    // not be negative here, since the cast to size_t would turn it into a huge size; the test of a
    // negative count uses CallList directly.
    std::vector<unsigned char> out(static_cast<size_t>(count) * info_.entry_size, 0xAB);
    // An empty start key becomes a field of spaces. The string is a local copy because the
    // listings take a pointer to writable characters.
    std::string start = Padded(start_key, info_.key_width);
    EXPECT_EQ(CallList(must_set, must_clear, mode, &start[0], alt, out.data(), count),
              expected_result);
    std::vector<int> listed;
    int i = 0;
    for (; i < count; ++i) {
      const unsigned char* entry = out.data() + static_cast<size_t>(i) * info_.entry_size;
      // A zero entry can only mean the end of the page, since every test record has a key that
      // starts with K.
      if (AllZero(entry, info_.entry_size)) break;
      const std::string key = FieldBytes(entry + info_.key_offset, info_.key_width);
      int index = -1;
      for (int r = 0; r < kRecords; ++r) {
        if (Padded(recs_[r].key, info_.key_width) == key) index = r;
      }
      // The index is tested first, because expected_[-1] would quietly add an empty element to the
      // map.
      if (index < 0 || expected_[index] != FieldBytes(entry, info_.entry_size)) {
        ADD_FAILURE() << "entry " << i << " is not a record of the test data";
      }
      listed.push_back(index);
    }
    // Goes on from the first zero entry, so a record that follows a gap is reported as well.
    for (; i < count; ++i) {
      EXPECT_TRUE(AllZero(out.data() + static_cast<size_t>(i) * info_.entry_size, info_.entry_size))
          << "entry " << i << " after the listed ones";
    }
    return listed;
  }

  // The orders to walk: key 0, and the alternate key where there is one.
  std::vector<int32_t> Orders() const {
    return info_.has_alternate ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0};
  }
  // Gives record indices in the order of the walk; the element at position p is the record a walk
  // meets as number p, counted from 0.
  std::vector<int> Walked(int32_t alt) const {
    return alt != 0 ? AlternateOrder(recs_) : KeyOrder();
  }

  // Counts calls on this listing's own file since the last ClearCalls; the comparison adds 1 or 0.
  int CountOps(int32_t operation) {
    int n = 0;
    for (const RecordedCall& call : faults_.CallsOn(info_.file)) n += call.operation == operation;
    return n;
  }

  KindInfo info_;
  std::vector<Rec> recs_;
  std::map<int, std::string> expected_;  // record index -> its entry bytes
};

// Both markers are negative, so a test for start >= 0 picks out the real positions.
constexpr int kNone = -1;     // mode 0 or 1: no start key
constexpr int kMissing = -2;  // a start key that no record carries

// start and expected are positions in the walked order.
struct WalkCase {
  const char* name;
  int32_t mode;
  int start;
  int32_t count;
  // Always in walked order, also for the modes that go backwards: a page from the end is expected
  // as 7, 8, 9 and not 9, 8, 7.
  std::vector<int> expected;
};

// A page in mode 3 holds the records nearest before the start: from position 4 with count 3 that
// is 1, 2, 3. In the alternate order position 2 is record 1, in the middle of the T2 group, and
// position 6 is record 0, in the middle of the T5 group, so both rows named for duplicates start
// inside a group. Modes 5, 7 and -1 are expected to act like mode 3.
const WalkCase kWalkCases[] = {
    {"first, fewer than the records", 0, kNone, 3, {0, 1, 2}},
    {"first, exactly count", 0, kNone, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"first, more than the records", 0, kNone, 14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"last, fewer than the records", 1, kNone, 3, {7, 8, 9}},
    {"last, exactly count", 1, kNone, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"last, more than the records", 1, kNone, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"after, in the middle", 2, 4, 3, {5, 6, 7}},
    {"after, amid duplicates", 2, 2, 3, {3, 4, 5}},
    {"after, fewer left than count", 2, 7, 5, {8, 9}},
    {"after the first, exactly count", 2, 0, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"after the last", 2, 9, 4, {}},
    {"before, in the middle", 3, 4, 3, {1, 2, 3}},
    {"before, amid duplicates", 3, 6, 3, {3, 4, 5}},
    {"before, fewer left than count", 3, 2, 5, {0, 1}},
    {"before the last, exactly count", 3, 9, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"before the first", 3, 0, 4, {}},
    {"mode 5 is before", 5, 4, 3, {1, 2, 3}},
    {"mode 7 is before", 7, 2, 5, {0, 1}},
    {"mode -1 is before", -1, 7, 2, {5, 6}},
    {"after a missing key", 2, kMissing, 4, {}},
    {"before a missing key", 3, kMissing, 4, {}},
    {"count 0, first", 0, kNone, 0, {}},
    {"count 0, before", 3, 5, 0, {}},
};

TEST_P(ListingTest, WalkTable) {
  Populate();
  for (int32_t alt : Orders()) {
    const std::vector<int> walked = Walked(alt);
    for (const WalkCase& c : kWalkCases) {
      SCOPED_TRACE(std::string(c.name) + (alt ? ", alternate order" : ", key order"));
      std::string start;
      // This key would sort between K004 and K005. The missing-key rows expect an empty page, so a
      // start that is not found must not slide on to a neighbour.
      if (c.start == kMissing) start = "K004X";
      // The start is named by its key-0 value in both orders; only the position it stands for
      // changes. Position 2 is K002 in key order and K001 in the alternate order.
      if (c.start >= 0) start = recs_[walked[c.start]].key;
      std::vector<int> expected;
      for (int position : c.expected) expected.push_back(walked[position]);
      EXPECT_EQ(List(0, 0, c.mode, start, alt, c.count), expected);
    }
  }
  // Reaching either end and missing the start key are ordinary results, so not one row of the
  // table may have posted a notice.
  EXPECT_TRUE(faults_.Notices().empty());
}

// Populate is left out on purpose. Modes 0 and 1 then meet the end of the key at once, and modes 2
// and 3 look for a start record that is not there.
TEST_P(ListingTest, EmptyFileListsNothing) {
  for (int32_t alt : Orders()) {
    for (int32_t mode : {0, 1, 2, 3}) {
      SCOPED_TRACE(mode);
      EXPECT_TRUE(List(0, 0, mode, "K000", alt, 4).empty());
    }
  }
}

TEST_P(ListingTest, CountZeroWritesNothingButStillStarts) {
  Populate();
  unsigned char sentinel[8];
  std::memset(sentinel, 0xAB, sizeof sentinel);
  std::string start = Padded("K003", info_.key_width);
  EXPECT_EQ(CallList(0, 0, 0, &start[0], 0, sentinel, 0), PELMARIN_OK);
  // The null array would crash the test if the listing wrote even one byte with count 0.
  EXPECT_EQ(CallList(0, 0, 2, &start[0], 0, nullptr, 0), PELMARIN_OK);
  for (unsigned char byte : sentinel) EXPECT_EQ(byte, 0xAB);
  std::vector<int32_t> operations;
  for (const RecordedCall& call : faults_.CallsOn(info_.file)) {
    if (call.operation != 0 && call.operation != pelmarin::kOpStat) {
      operations.push_back(call.operation);  // not the open and its check
    }
  }
  // Mode 0 gives the GetFirst and mode 2 the GetEqual and GetNext. With room for no entry the walk
  // still goes to its first candidate and then stops.
  EXPECT_EQ(operations, (std::vector<int32_t>{pelmarin::kOpGetFirst, pelmarin::kOpGetEqual,
                                              pelmarin::kOpGetNext}));
}

TEST_P(ListingTest, NegativeCountListsNothing) {
  Populate();
  std::string start = Padded("K003", info_.key_width);
  EXPECT_EQ(CallList(0, 0, 1, &start[0], 0, nullptr, -5), PELMARIN_OK);
}

TEST_P(ListingTest, StartFromAKeyZeroCodeGoesOnInTheAlternateOrder) {
  if (!info_.has_alternate) GTEST_SKIP() << "no alternate order";
  Populate();
  // K001 is the middle one of three records with alt "T2": the walk goes on
  // from that very record, not from the first of its duplicates.
  const std::vector<int> walked = AlternateOrder(recs_);
  // The expectations below need record 1 between its duplicates 9 and 4. With the order 3, 9, 1,
  // 4, 7 the page after it is 4, 7 and the page before it is 3, 9.
  ASSERT_EQ(walked[2], 1);
  EXPECT_EQ(List(0, 0, 2, "K001", 1, 2), (std::vector<int>{walked[3], walked[4]}));
  EXPECT_EQ(List(0, 0, 3, "K001", 1, 2), (std::vector<int>{walked[0], walked[1]}));

  // Also drops the open and its check, made by the listings above, so the log compared below needs
  // no filtering.
  faults_.ClearCalls();
  List(0, 0, 2, "K001", 1, 0);
  std::vector<std::pair<int32_t, int32_t>> operations;  // operation, key
  for (const RecordedCall& call : faults_.CallsOn(info_.file)) {
    operations.emplace_back(call.operation, call.key_number);
  }
  const int32_t alternate = GetParam() == Kind::kDoctors ? 1 : 2;
  // The record is found by its code on key 0, its position is fetched, and GetDirect takes up that
  // same record on the alternate key. Looking up the alternate value instead could land on another
  // record with the same value.
  EXPECT_EQ(operations,
            (std::vector<std::pair<int32_t, int32_t>>{{pelmarin::kOpGetEqual, 0},
                                                      {pelmarin::kOpGetPosition, 0},
                                                      {pelmarin::kOpGetDirect, alternate},
                                                      {pelmarin::kOpGetNext, alternate}}));
}

struct FilterCase {
  const char* name;
  int32_t must_set;
  int32_t must_clear;
  int32_t mode;
  int start;  // record index for modes 2 and 3
  int32_t count;
  // States the expected choice separately from the masks, so a row does not repeat the mask
  // arithmetic it is there to check.
  bool (*passes)(const Rec&);
};

// The flags have 16 bits, so mask bits 16 to 31 must not matter: 0x10001 picks the same records as
// 1. Bit 8 is set in every record, so 0x101 picks those same records too. The row "after, bit 1
// set" starts at record 3 and expects record 6 in key order but record 9 in the alternate order.
const FilterCase kFilterCases[] = {
    {"both masks 0", 0, 0, 0, kNone, 20, [](const Rec&) { return true; }},
    {"bit 0 set", 1, 0, 0, kNone, 20, [](const Rec& r) { return (r.flags & 1) != 0; }},
    {"bit 0 clear", 0, 1, 0, kNone, 20, [](const Rec& r) { return (r.flags & 1) == 0; }},
    {"bit 1 set, bit 0 clear", 2, 1, 0, kNone, 20, [](const Rec& r) { return (r.flags & 3) == 2; }},
    {"bits 0 and 8 set", 0x101, 0, 0, kNone, 20, [](const Rec& r) { return (r.flags & 1) != 0; }},
    {"the same bit in both", 1, 1, 0, kNone, 20, [](const Rec&) { return false; }},
    {"bits 16 to 31 only", 0x7FFF0000, static_cast<int32_t>(0xFFFF0000), 0, kNone, 20,
     [](const Rec&) { return true; }},
    {"bit 16 beside bit 0", 0x10001, 0, 0, kNone, 20,
     [](const Rec& r) { return (r.flags & 1) != 0; }},
    {"a bit no record has", 0x8000, 0, 0, kNone, 20, [](const Rec&) { return false; }},
    {"last two with bit 0", 1, 0, 1, kNone, 2, [](const Rec& r) { return (r.flags & 1) != 0; }},
    {"before, bit 0 clear", 0, 1, 3, 6, 10, [](const Rec& r) { return (r.flags & 1) == 0; }},
    {"after, bit 1 set", 2, 0, 2, 3, 1, [](const Rec& r) { return (r.flags & 2) != 0; }},
};

TEST_P(ListingTest, FlagFilter) {
  if (!info_.filtered) GTEST_SKIP() << "no flag filter";
  Populate();
  for (int32_t alt : Orders()) {
    const std::vector<int> walked = Walked(alt);
    for (const FilterCase& c : kFilterCases) {
      SCOPED_TRACE(std::string(c.name) + (alt ? ", alternate order" : ", key order"));
      // The passing records of the walk, in walked order.
      int begin = 0;
      int end = kRecords;
      if (c.mode >= 2) {
        // The start is given as a record index, so its position has to be looked up for each
        // order: record 6 is at 6 in key order and at 5 in the alternate order.
        const int at =
            static_cast<int>(std::find(walked.begin(), walked.end(), c.start) - walked.begin());
        if (c.mode == 2)
          begin = at + 1;
        else
          end = at;
      }
      std::vector<int> passing;
      for (int p = begin; p < end; ++p) {
        if (c.passes(recs_[walked[p]])) passing.push_back(walked[p]);
      }
      const size_t n = std::min<size_t>(passing.size(), static_cast<size_t>(c.count));
      // Count limits the passing records, not the records looked at. Forward modes keep the first
      // n and backward modes the last n: the last two with bit 0 are 7, 9 in key order and 7, 5 in
      // the alternate order.
      std::vector<int> expected = (c.mode == 0 || c.mode == 2)
                                      ? std::vector<int>(passing.begin(), passing.begin() + n)
                                      : std::vector<int>(passing.end() - n, passing.end());
      const std::string start = c.mode >= 2 ? recs_[c.start].key : "";
      faults_.ClearCalls();
      EXPECT_EQ(List(c.must_set, c.must_clear, c.mode, start, alt, c.count), expected);
      if (c.mode == 0 && expected.empty()) {
        // Nothing passed: the walk still went to the end, one Get per record.
        EXPECT_EQ(CountOps(pelmarin::kOpGetFirst) + CountOps(pelmarin::kOpGetNext), kRecords + 1);
      }
    }
  }
}

TEST_P(ListingTest, PagingWalksTheWholeFileOnce) {
  Populate();
  for (int32_t alt : Orders()) {
    const std::vector<int> walked = Walked(alt);
    for (int32_t page : {1, 3, 5}) {
      SCOPED_TRACE(std::to_string(page) + (alt ? " per page, alternate order" : " per page"));
      std::vector<int> forward = List(0, 0, 0, "", alt, page);
      // The limit on pages keeps a listing that returns the same page again and again from hanging
      // the test.
      for (int pages = 0; pages < kRecords + 1 && !forward.empty(); ++pages) {
        // The last record of one page is the start of the next and is not listed again. With three
        // per page the pages hold 3, 3, 3 and 1 records, and then an empty one ends the loop.
        std::vector<int> next = List(0, 0, 2, recs_[forward.back()].key, alt, page);
        if (next.empty()) break;
        forward.insert(forward.end(), next.begin(), next.end());
      }
      EXPECT_EQ(forward, walked);

      std::vector<int> backward = List(0, 0, 1, "", alt, page);
      for (int pages = 0; pages < kRecords + 1 && !backward.empty(); ++pages) {
        // Pages come in walked order, so going backwards continues from the front record, and each
        // earlier page is put before what is already collected.
        std::vector<int> previous = List(0, 0, 3, recs_[backward.front()].key, alt, page);
        if (previous.empty()) break;
        backward.insert(backward.begin(), previous.begin(), previous.end());
      }
      EXPECT_EQ(backward, walked);
    }
  }
}

// The end of the key, and a start record that does not exist, end a walk
// with 0 and no report. Any other status of any operation of the walk is a
// failure: 3, the whole page zero (never the first part of it as if the file
// ended there), one report naming the file with that status.
TEST_P(ListingTest, AFailedStepFailsThePageWhereTheEndOfTheKeyEndsIt) {
  Populate();
  struct Step {
    const char* name;
    int32_t mode;
    bool start_key;  // mode 2/3 from the fourth record walked
    int32_t operation;
    int nth;
    // The listing asks for a position and reads by it only to change from key 0 to the alternate
    // key, so in key order these faults would never be met.
    bool alternate_only;
  };
  const Step steps[] = {
      {"First", 0, false, pelmarin::kOpGetFirst, 1, false},
      {"ThirdNext", 0, false, pelmarin::kOpGetNext, 3, false},
      {"Last", 1, false, pelmarin::kOpGetLast, 1, false},
      {"ThirdPrevious", 1, false, pelmarin::kOpGetPrevious, 3, false},
      {"StartLookup", 2, true, pelmarin::kOpGetEqual, 1, false},
      {"StartPosition", 2, true, pelmarin::kOpGetPosition, 1, true},
      {"StartDirect", 3, true, pelmarin::kOpGetDirect, 1, true},
  };
  for (int32_t alt : Orders()) {
    const std::vector<int> walked = Walked(alt);
    for (const Step& step : steps) {
      if (step.alternate_only && alt == 0) continue;
      for (int32_t status : {9, 4, 2, 36, 95}) {
        SCOPED_TRACE(std::string(alt ? "alternate order, " : "key order, ") + step.name +
                     " status " + std::to_string(status));
        const std::string start = step.start_key ? recs_[walked[3]].key : "";
        // What the walk gives when that operation finds nothing: the end of
        // the key after the records before it, or nothing.
        std::vector<int> ended;
        // GetFirst gives the first record and two GetNext calls the second and third, so failing
        // the third GetNext leaves three records.
        if (step.operation == pelmarin::kOpGetNext) ended = {walked[0], walked[1], walked[2]};
        if (step.operation == pelmarin::kOpGetPrevious) {
          ended = {walked[kRecords - 3], walked[kRecords - 2], walked[kRecords - 1]};
        }
        // By this time GetEqual has found the start record, so even 4 or 9 from these two
        // operations means a failure and not an absent record.
        const bool start_found_place_lost =
            step.operation == pelmarin::kOpGetPosition || step.operation == pelmarin::kOpGetDirect;
        const bool fails = !(status == 4 || status == 9) || start_found_place_lost;
        faults_.ClearNotices();
        faults_.FailOperation(info_.file, step.operation, status, step.nth);
        const std::vector<int> listed =
            List(0, 0, step.mode, start, alt, 8, fails ? PELMARIN_UNAVAILABLE : PELMARIN_OK);
        // Removed before the next round, so that one fault cannot reach into the next step or
        // status.
        faults_.ClearFaults();
        if (fails) {
          EXPECT_TRUE(listed.empty());
          std::vector<PostedNotice> notices = faults_.Notices();
          ASSERT_EQ(notices.size(), 1u);
          EXPECT_EQ(pelmarin::LoadI32(notices[0].report.data() + 12), pelmarin::ReportCode(status));
          EXPECT_EQ(FieldBytes(notices[0].report.data() + 20, 128), Padded(info_.file, 128));
        } else {
          EXPECT_EQ(listed, ended);
          EXPECT_TRUE(faults_.Notices().empty());
        }
      }
    }
  }
}

TEST_P(ListingTest, EntryEqualsWhatTheReadReturns) {
  Populate();
  std::vector<unsigned char> out(kRecords * info_.entry_size);
  std::string start = Padded("", info_.key_width);
  ASSERT_EQ(CallList(0, 0, 0, &start[0], 0, out.data(), kRecords), PELMARIN_OK);
  for (int i = 0; i < kRecords; ++i) {
    const unsigned char* entry = out.data() + static_cast<size_t>(i) * info_.entry_size;
    // A copy is used because the read functions take a writable key field.
    std::string key = FieldBytes(entry + info_.key_offset, info_.key_width);
    SCOPED_TRACE(key);
    switch (GetParam()) {
      case Kind::kDoctors: {
        // A list entry holds the main fields of the doctor as the read gives
        // them.
        DoctorRecord read;
        ASSERT_EQ(doctor_read1by_code(&key[0], &read), PELMARIN_OK);
        DoctorListEntry expected;
        std::memcpy(expected.code, read.code, sizeof expected.code);
        expected.flags = read.flags;
        std::memcpy(expected.text_a, read.text_a, sizeof expected.text_a);
        std::memcpy(expected.text_b, read.text_b, sizeof expected.text_b);
        std::memcpy(expected.text_c, read.text_c, sizeof expected.text_c);
        std::memcpy(expected.text_d, read.text_d, sizeof expected.text_d);
        std::memcpy(expected.text_e, read.text_e, sizeof expected.text_e);
        // Compares the entry as a whole, so a field added to DoctorListEntry has to be copied
        // above as well.
        EXPECT_EQ(std::memcmp(entry, &expected, sizeof expected), 0);
        break;
      }
      case Kind::kLocations: {
        LocationRecord read;
        ASSERT_EQ(location_read1by_code(&key[0], &read), PELMARIN_OK);
        EXPECT_EQ(std::memcmp(entry, &read, sizeof read), 0);
        break;
      }
      case Kind::kAreas: {
        AreaRecord read;
        ASSERT_EQ(area_read1by_name(&key[0], &read), PELMARIN_OK);
        EXPECT_EQ(std::memcmp(entry, &read, sizeof read), 0);
        break;
      }
    }
  }
}

TEST_P(ListingTest, UnavailableFilesGiveThreeAndZeroEntries) {
  // DOCANCIL.DBF belongs to none of the three listings, yet its failed open must make all of them
  // return PELMARIN_UNAVAILABLE.
  faults_.FailOpen("DOCANCIL.DBF", 12);
  for (int32_t mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(List(0, 0, mode, "K000", 0, 3, PELMARIN_UNAVAILABLE).empty());
  }
  EXPECT_EQ(CountOps(pelmarin::kOpGetFirst), 0);
}

INSTANTIATE_TEST_SUITE_P(AllListings, ListingTest,
                         ::testing::Values(Kind::kDoctors, Kind::kLocations, Kind::kAreas),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           // googletest adds this name to the test name, so it has to be unique
                           // and made of letters, digits or underscores.
                           return std::string(Info(info.param).name);
                         });

}  // namespace
}  // namespace pelmarin_test
