// location_read1by_code, location_write1_code and location_delete_code on
// real record files, with faults injected where a row needs one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::Padded;
using pelmarin_test::SetField;

// Checks the three location functions by their result, by the record operations they cause, by the
// raw bytes left in the file and by the reports they post. Write, Read and Delete pad plain
// strings into 8-byte fields and call the library. Stored and Plant go past those functions and
// use FileCall between AcquireFiles and ReleaseFiles, so that a test can see or set the bytes the
// interface does not show. Both empty the call log, so a test reads LocationOps before it calls
// them. Injected faults stay until ClearFaults.
constexpr int32_t kOpGetEqual = pelmarin::kOpGetEqual;
constexpr int32_t kOpInsert = pelmarin::kOpInsert;
constexpr int32_t kOpUpdate = pelmarin::kOpUpdate;
constexpr int32_t kOpDelete = pelmarin::kOpDelete;

// Holds a code as a padded 8-byte array that can be written to, which the functions need: they
// take char*, and a read puts the stored key back into it.
struct Code {
  explicit Code(const std::string& text) { SetField(bytes, 8, text); }
  char bytes[8];
};

LocationRecord Location(const std::string& code, uint16_t flags, const std::string& text) {
  LocationRecord record;
  SetField(record.code, 8, code);
  record.flags = flags;
  SetField(record.text, 30, text);
  return record;
}

class LocationTest : public LibraryTest {
 protected:
  // An empty old_code becomes eight spaces and so asks for a new location. The record is passed by
  // value, so the library works on a copy.
  int32_t Write(const std::string& old_code, LocationRecord record) {
    Code old(old_code);
    return location_write1_code(old.bytes, &record);
  }
  // What the read writes into the key field is lost with the local key; a test that wants to see
  // it calls location_read1by_code itself.
  int32_t Read(const std::string& code, LocationRecord* out) {
    Code key(code);
    return location_read1by_code(key.bytes, out);
  }
  int32_t Delete(const std::string& code) {
    Code key(code);
    return location_delete_code(key.bytes);
  }

  // The stored 68-byte record with this code, read with the record manager's
  // GetEqual; empty when there is none. Leaves the call log as it was.
  std::vector<unsigned char> Stored(const std::string& code) {
    std::vector<unsigned char> bytes;
    Code key(code);
    EXPECT_TRUE(pelmarin::AcquireFiles());
    // Every status other than 0 gives the empty result, so a fault still set on GetEqual would
    // look like a missing record; clear such faults first.
    if (pelmarin::FileCall(pelmarin::kLocationsFile, kOpGetEqual, key.bytes, 0) == 0) {
      const unsigned char* buffer = pelmarin::RecordBuffer(pelmarin::kLocationsFile);
      // Copied out while the files are still held, because the buffer is the library's own and
      // later calls use it again.
      bytes.assign(buffer, buffer + 68);
    }
    pelmarin::ReleaseFiles();
    // Empties the whole log, including calls made before Stored, so the operations of a write or
    // delete have to be checked earlier.
    faults_.ClearCalls();
    return bytes;
  }

  // Inserts a raw 68-byte record past the library's write.
  void Plant(const std::vector<unsigned char>& record) {
    ASSERT_EQ(record.size(), 68u);
    ASSERT_TRUE(pelmarin::AcquireFiles());
    unsigned char* buffer = pelmarin::RecordBuffer(pelmarin::kLocationsFile);
    std::memcpy(buffer, record.data(), 68);
    int32_t status = pelmarin::FileCall(pelmarin::kLocationsFile, kOpInsert, buffer, 0);
    // Released before the status is asserted, since a failed ASSERT returns at once and would
    // leave the files held.
    pelmarin::ReleaseFiles();
    ASSERT_EQ(status, 0);
    faults_.ClearCalls();
  }

  // Lays out the record by hand: code at 0, flags at 8, spare8 at 10, text at 18 and spare20 at
  // 48, 68 bytes in all. The two spare arguments must hold at least 8 and 20 bytes, because memcpy
  // reads that many.
  static std::vector<unsigned char> RawRecord(const std::string& code, uint16_t flags,
                                              const std::string& spare8, const std::string& text,
                                              const std::vector<unsigned char>& spare20) {
    std::vector<unsigned char> r(68, 0);
    SetField(&r[0], 8, code);
    // Low byte first, so 0x1234 is stored as 0x34, 0x12.
    r[8] = static_cast<unsigned char>(flags);
    r[9] = static_cast<unsigned char>(flags >> 8);
    std::memcpy(&r[10], spare8.data(), 8);
    SetField(&r[18], 30, text);
    std::memcpy(&r[48], spare20.data(), 20);
    return r;
  }

  static std::vector<unsigned char> Spare20Marks() {
    std::vector<unsigned char> s(20);
    // The marks run from 0xA0 to 0xB3, all different and none zero, so cleared or shifted bytes
    // show up.
    for (int i = 0; i < 20; ++i) s[i] = static_cast<unsigned char>(0xA0 + i);
    return s;
  }

  // Operations on LOCATS2.DBF since the last ClearCalls.
  std::vector<int32_t> LocationOps() const {
    std::vector<int32_t> ops;
    for (const auto& call : faults_.CallsOn("LOCATS2.DBF")) {
      // Not the open and its check.
      if (call.operation != 0 && call.operation != pelmarin::kOpStat) ops.push_back(call.operation);
    }
    return ops;
  }

  // Status 80 must appear as 40080 with bit 31 set, which is 0x80009C90. The file name fills the
  // rest of the 148-byte report from offset 20, padded to 128 bytes.
  void ExpectOneReport(int32_t status) {
    std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    const std::vector<unsigned char>& report = notices[0].report;
    ASSERT_EQ(report.size(), 148u);
    uint32_t code;
    std::memcpy(&code, report.data() + 12, 4);
    EXPECT_EQ(code, (static_cast<uint32_t>(status) + 40000u) | 0x80000000u);
    EXPECT_EQ(std::string(report.begin() + 20, report.end()), Padded("LOCATS2.DBF", 128));
  }

  // Fails a file that is not the locations file, and that alone makes the location functions
  // return 3. It works on the opening of the files, so it must come before they are open or be
  // preceded by ReloadLibrary.
  void MakeUnavailable() { faults_.FailOpen("AREA.DBF", 12); }
};

// The range must lie inside v, so callers need a record that was really found.
std::string Bytes(const std::vector<unsigned char>& v, std::size_t at, std::size_t n) {
  return std::string(v.begin() + at, v.begin() + at + n);
}

// ---- location_read1by_code ----------------------------------------------

TEST_F(LocationTest, ReadFound) {
  ASSERT_EQ(Write("", Location("AB12", 0x8001, "Harbour ward  ")), 0);
  LocationRecord out;
  // The 0x55 fill shows whether the call set the bytes itself; a structure that was zero
  // beforehand would prove nothing.
  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(Read("AB12", &out), 0);
  EXPECT_EQ(std::string(out.code, 8), "AB12    ");
  EXPECT_EQ(out.flags, 0x8001);
  // The text exactly as stored, trailing spaces included.
  EXPECT_EQ(std::string(out.text, 30), Padded("Harbour ward", 30));
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(LocationTest, ReadReturnsStoredBytesOnlyFromCodeFlagsAndText) {
  Plant(RawRecord("K1", 0x1234, "SPARE8XX", "stored text", Spare20Marks()));
  std::vector<unsigned char> raw = Stored("K1");
  ASSERT_FALSE(raw.empty());
  LocationRecord out;
  ASSERT_EQ(Read("K1", &out), 0);
  EXPECT_EQ(std::memcmp(out.code, &raw[0], 8), 0);
  EXPECT_EQ(out.flags, 0x1234);
  EXPECT_EQ(std::memcmp(out.text, &raw[18], 30), 0);
}

TEST_F(LocationTest, ReadBlankCodeGives4AndOpensNothing) {
  // A record with a blank code exists; a blank lookup still never reaches it.
  Plant(RawRecord("", 1, "        ", "blank", std::vector<unsigned char>(20, 0)));
  // Plant has opened the files. Only after a reload can the empty list of opens and the zero mask
  // below show that a blank lookup opens nothing.
  ReloadLibrary();
  faults_.ClearCalls();
  // A code is blank when nothing but spaces comes before its first zero byte; whatever follows
  // that byte does not count. The lengths are given because the literals contain zero bytes.
  const std::string blanks[] = {std::string(8, ' '), std::string("\0ABCDEFG", 8),
                                std::string("  \0XYZAB", 8)};
  for (const std::string& blank : blanks) {
    char key[8];
    std::memcpy(key, blank.data(), 8);
    LocationRecord out;
    std::memset(&out, 0x55, sizeof out);
    EXPECT_EQ(location_read1by_code(key, &out), 4);
    EXPECT_TRUE(pelmarin_test::AllZero(&out, sizeof out));
  }
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(pelmarin::OpenMask(), 0u);
}

TEST_F(LocationTest, ReadNotFoundAndUnavailableClearTheOutput) {
  ASSERT_EQ(Write("", Location("AB12", 1, "x")), 0);
  LocationRecord out;
  std::memset(&out, 0x55, sizeof out);
  EXPECT_EQ(Read("ZZ", &out), 6);
  EXPECT_TRUE(pelmarin_test::AllZero(&out, sizeof out));

  // "No such record" is not found, and is not reported; a lookup that failed
  // is no answer: 3 with one report.
  for (int32_t status : {4, 9, 80, 2, 36, 85, 95}) {
    SCOPED_TRACE(status);
    faults_.ClearFaults();
    faults_.ClearNotices();
    faults_.FailOperation("LOCATS2.DBF", kOpGetEqual, status);
    std::memset(&out, 0x55, sizeof out);
    const bool no_record = status == 4 || status == 9;
    EXPECT_EQ(Read("AB12", &out), no_record ? 6 : 3);
    EXPECT_TRUE(pelmarin_test::AllZero(&out, sizeof out));
    EXPECT_EQ(faults_.Notices().size(), no_record ? 0u : 1u);
  }

  faults_.ClearFaults();
  // The files are open by now, and the open fault can only act on a fresh open.
  ReloadLibrary();
  MakeUnavailable();
  std::memset(&out, 0x55, sizeof out);
  EXPECT_EQ(Read("AB12", &out), 3);
  EXPECT_TRUE(pelmarin_test::AllZero(&out, sizeof out));
}

TEST_F(LocationTest, ReadCodeWithLeadingSpacesKeepsThem) {
  ASSERT_EQ(Write("", Location(" B7", 2, "spaced")), 0);
  LocationRecord out;
  EXPECT_EQ(Read(" B7", &out), 0);
  EXPECT_EQ(std::string(out.code, 8), " B7     ");
  // Leading spaces are part of the key, so B7 without the space is a different code.
  EXPECT_EQ(Read("B7", &out), 6);
}

TEST_F(LocationTest, ReadWritesTheStoredKeyIntoTheCallersField) {
  ASSERT_EQ(Write("", Location("AB12", 1, "x")), 0);
  Code key("ab12");
  LocationRecord out;
  ASSERT_EQ(location_read1by_code(key.bytes, &out), 0);
  // The key compares without regard to case and the stored value comes back.
  EXPECT_EQ(std::string(key.bytes, 8), "AB12    ");
  EXPECT_EQ(std::string(out.code, 8), "AB12    ");
}

// ---- location_write1_code ---------------------------------------------------

TEST_F(LocationTest, WriteInsertSetsSpare8ToSpacesAndSpare20ToZero) {
  ASSERT_EQ(Write("", Location("NEW1", 0x00F0, "New place")), 0);
  // The GetEqual is the check that the new code is not taken yet; the insert follows only when it
  // finds nothing.
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpInsert}));
  std::vector<unsigned char> raw = Stored("NEW1");
  ASSERT_EQ(raw.size(), 68u);
  EXPECT_EQ(Bytes(raw, 0, 8), "NEW1    ");
  EXPECT_EQ(raw[8], 0xF0);
  EXPECT_EQ(raw[9], 0x00);
  EXPECT_EQ(Bytes(raw, 10, 8), "        ");
  EXPECT_EQ(Bytes(raw, 18, 30), Padded("New place", 30));
  EXPECT_TRUE(pelmarin_test::AllZero(&raw[48], 20));
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(LocationTest, WriteInsertAfterALookupDoesNotCarryItsBytes) {
  // The buffer holds another record (with marked spare bytes) from a lookup
  // just before; an insert must still store zero spare20 bytes.
  Plant(RawRecord("OLD1", 1, "ZZZZZZZZ", "old", Spare20Marks()));
  LocationRecord out;
  // Leaves OLD1 in the record buffer, with no helper call between this read and the write that
  // could change it.
  ASSERT_EQ(Read("OLD1", &out), 0);
  ASSERT_EQ(Write("", Location("NEW2", 2, "new")), 0);
  std::vector<unsigned char> raw = Stored("NEW2");
  ASSERT_EQ(raw.size(), 68u);
  EXPECT_EQ(Bytes(raw, 10, 8), "        ");
  EXPECT_TRUE(pelmarin_test::AllZero(&raw[48], 20));
}

TEST_F(LocationTest, WriteUpdateSameCodeMakesNoDuplicateLookupAndKeepsSpare20) {
  Plant(RawRecord("AB12", 1, "XXXXXXXX", "old text", Spare20Marks()));
  ASSERT_EQ(Write("AB12", Location("AB12", 0x0102, "new text")), 0);
  // Old and new code are the same, so the only lookup is the one for the record to change.
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));
  std::vector<unsigned char> raw = Stored("AB12");
  ASSERT_EQ(raw.size(), 68u);
  EXPECT_EQ(Bytes(raw, 0, 8), "AB12    ");
  EXPECT_EQ(raw[8], 0x02);
  EXPECT_EQ(raw[9], 0x01);
  // An update writes spaces over the eight spare bytes, here planted as X, but leaves the last
  // twenty as they were.
  EXPECT_EQ(Bytes(raw, 10, 8), "        ");
  EXPECT_EQ(Bytes(raw, 18, 30), Padded("new text", 30));
  EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 48, raw.end()), Spare20Marks());
}

TEST_F(LocationTest, WriteLetterCaseOnlyChangeUpdatesWithoutDuplicateLookup) {
  Plant(RawRecord("ab12", 1, "        ", "t", Spare20Marks()));
  ASSERT_EQ(Write("ab12", Location("AB12", 1, "t")), 0);
  // A new code that differs only in letter case counts as the same code, so it is not looked up as
  // a duplicate, where it would find its own record.
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpUpdate}));
  std::vector<unsigned char> raw = Stored("AB12");
  ASSERT_EQ(raw.size(), 68u);
  EXPECT_EQ(Bytes(raw, 0, 8), "AB12    ");
  EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 48, raw.end()), Spare20Marks());
}

TEST_F(LocationTest, WriteCodeChangeMovesTheLocationAndKeepsSpare20) {
  Plant(RawRecord("OLD", 1, "        ", "moving", Spare20Marks()));
  ASSERT_EQ(Write("OLD", Location("NEWER", 3, "moved")), 0);
  // Duplicate lookup first, then the lookup of the location to change.
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpGetEqual, kOpUpdate}));
  // The old code is gone, so the record itself was changed and not copied under the new code.
  EXPECT_TRUE(Stored("OLD").empty());
  std::vector<unsigned char> raw = Stored("NEWER");
  ASSERT_EQ(raw.size(), 68u);
  EXPECT_EQ(Bytes(raw, 18, 30), Padded("moved", 30));
  EXPECT_EQ(std::vector<unsigned char>(raw.begin() + 48, raw.end()), Spare20Marks());
}

TEST_F(LocationTest, WriteRefusals) {
  ASSERT_EQ(Write("", Location("TAKEN", 1, "taken")), 0);
  ASSERT_EQ(Write("", Location("MINE", 1, "mine")), 0);
  struct Case {
    const char* name;
    std::string old_code;
    std::string new_code;
    int32_t expected;
  };
  // When the old code is missing and the new one is taken, the missing old code decides and the
  // result is 4, not 7. Taken codes are compared without regard to letter case.
  const Case cases[] = {
      {"create with a taken code", "", "TAKEN", 7},
      {"create with a taken code in other case", "", "taken", 7},
      {"rename to a taken code", "MINE", "TAKEN", 7},
      {"old code missing", "GONE", "FREE", 4},
      {"old code missing, new code taken", "GONE", "TAKEN", 4},
      {"blank new code, blank old", "", "", 4},
      {"blank new code, stored old", "MINE", "", 4},
  };
  for (const Case& c : cases) {
    faults_.ClearCalls();
    EXPECT_EQ(Write(c.old_code, Location(c.new_code, 9, "changed")), c.expected) << c.name;
    // Lookups are allowed in a refused write, but no insert, update or delete. Rows refused for a
    // blank code may have no operations at all.
    for (int32_t op : LocationOps()) {
      EXPECT_EQ(op, kOpGetEqual) << c.name << ": something was written";
    }
  }
  EXPECT_TRUE(faults_.Notices().empty());
  EXPECT_EQ(Bytes(Stored("TAKEN"), 18, 30), Padded("taken", 30));
  EXPECT_EQ(Bytes(Stored("MINE"), 18, 30), Padded("mine", 30));
  EXPECT_TRUE(Stored("FREE").empty());
}

TEST_F(LocationTest, WriteBlankNewCodeGives4WithoutOpeningEvenWhenUnavailable) {
  MakeUnavailable();
  EXPECT_EQ(Write("", Location("", 1, "x")), 4);
  EXPECT_EQ(Write("MINE", Location(std::string("\0AB", 3), 1, "x")), 4);
  // Checked before the next two writes, because those have usable codes and do try to open the
  // files.
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(Write("", Location("A", 1, "x")), 3);
  EXPECT_EQ(Write("A", Location("A", 1, "x")), 3);
}

TEST_F(LocationTest, WriteRefusedByTheRecordManagerReportsOnce) {
  ASSERT_EQ(Write("", Location("MINE", 1, "mine")), 0);
  struct Case {
    const char* name;
    int32_t operation;
    std::string old_code;
    std::string new_code;
  };
  const Case cases[] = {
      {"insert", kOpInsert, "", "FRESH"},
      {"update", kOpUpdate, "MINE", "MINE"},
      {"update with new code", kOpUpdate, "MINE", "OTHER"},
  };
  // Each row gets its own status, 80, 81 and 82, so a report left over from an earlier row could
  // not pass.
  int32_t status = 80;
  for (const Case& c : cases) {
    faults_.ClearFaults();
    faults_.ClearNotices();
    faults_.FailOperation("LOCATS2.DBF", c.operation, status);
    EXPECT_EQ(Write(c.old_code, Location(c.new_code, 5, "refused")), 3) << c.name;
    ExpectOneReport(status);
    ++status;
  }
  faults_.ClearFaults();
  EXPECT_EQ(Bytes(Stored("MINE"), 18, 30), Padded("mine", 30));
  EXPECT_TRUE(Stored("FRESH").empty());
  EXPECT_TRUE(Stored("OTHER").empty());
}

// A duplicate lookup that finds nothing lets the rename go on; one that
// failed decides nothing: 3, one report, nothing written. So do the lookups
// of the location to change and of the one to delete.
TEST_F(LocationTest, WriteAndDeleteTellANoRecordLookupFromAFailedOne) {
  struct {
    const char* name;
    int nth;  // which GetEqual of the rename fails
  } lookups[] = {{"Duplicate", 1}, {"OldCode", 2}};
  for (const auto& lookup : lookups) {
    for (int32_t status : {4, 9, 80, 2, 95}) {
      SCOPED_TRACE(std::string(lookup.name) + " status " + std::to_string(status));
      // Deleting a missing code returns 0, so these lines restore the same start in every round: a
      // round whose rename succeeded leaves NEXT behind, the others leave MINE.
      ASSERT_EQ(Delete("NEXT"), 0);
      ASSERT_EQ(Delete("MINE"), 0);
      ASSERT_EQ(Write("", Location("MINE", 1, "mine")), 0);
      faults_.ClearNotices();
      faults_.FailOperation("LOCATS2.DBF", kOpGetEqual, status, lookup.nth);
      const int32_t result = Write("MINE", Location("NEXT", 1, "next"));
      // Cleared before Stored is called below, since Stored makes GetEqual calls of its own.
      faults_.ClearFaults();
      if (status == 4 || status == 9) {
        // No record on the first lookup means the new code is free, and the rename succeeds. No
        // record on the second means there is no location to change, which gives 4.
        EXPECT_EQ(result, lookup.nth == 1 ? 0 : 4);
        EXPECT_TRUE(faults_.Notices().empty());
      } else {
        EXPECT_EQ(result, 3);
        EXPECT_EQ(faults_.Notices().size(), 1u);
        EXPECT_TRUE(Stored("NEXT").empty());
        EXPECT_FALSE(Stored("MINE").empty());
      }
    }
  }
  for (int32_t status : {4, 80, 95}) {
    SCOPED_TRACE("delete, status " + std::to_string(status));
    ASSERT_EQ(Write("", Location("GONE", 1, "gone")), 0);
    faults_.ClearNotices();
    faults_.FailOperation("LOCATS2.DBF", kOpGetEqual, status);
    // Status 4 tells the delete that there is nothing to delete, so it returns 0 and leaves the
    // record, which does exist, in the file.
    EXPECT_EQ(Delete("GONE"), status == 4 ? 0 : 3);
    faults_.ClearFaults();
    EXPECT_EQ(faults_.Notices().size(), status == 4 ? 0u : 1u);
    EXPECT_FALSE(Stored("GONE").empty());
    // Removes the record, so that creating GONE in the next round is not refused with 7.
    ASSERT_EQ(Delete("GONE"), 0);
  }
}

// ---- location_delete_code ---------------------------------------------------

TEST_F(LocationTest, DeleteRows) {
  ASSERT_EQ(Write("", Location("DEL1", 1, "x")), 0);
  faults_.ClearCalls();

  EXPECT_EQ(Delete(""), 4);
  EXPECT_TRUE(LocationOps().empty());

  EXPECT_EQ(Delete("NONE"), 0);  // nothing to delete
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual}));

  faults_.ClearCalls();
  faults_.FailOperation("LOCATS2.DBF", kOpDelete, 81);
  EXPECT_EQ(Delete("DEL1"), 3);
  ExpectOneReport(81);
  faults_.ClearFaults();
  // The refused delete must leave the record in place. This call also empties the log, so the
  // operations checked below are those of the second delete alone.
  EXPECT_FALSE(Stored("DEL1").empty());

  faults_.ClearNotices();
  // Lower case finds and deletes the record stored as DEL1.
  EXPECT_EQ(Delete("del1"), 0);
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpDelete}));
  EXPECT_TRUE(Stored("DEL1").empty());
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(LocationTest, DeleteUnavailableGives3ButBlankStill4) {
  MakeUnavailable();
  // A blank code is refused before the files are opened, so the open fault does not change its
  // result; only the usable code below gets 3.
  EXPECT_EQ(Delete(""), 4);
  EXPECT_TRUE(faults_.Opens().empty());
  EXPECT_EQ(Delete("X"), 3);
}

// Null pointers: a missing key or structure is an unusable argument; a
// missing old code asks for a new location, like a blank one.
TEST_F(LocationTest, NullArguments) {
  LocationRecord out;
  std::memset(&out, 0x55, sizeof out);
  EXPECT_EQ(location_read1by_code(nullptr, &out), 4);
  EXPECT_TRUE(pelmarin_test::AllZero(&out, sizeof out));
  Code key("A");
  EXPECT_EQ(location_read1by_code(key.bytes, nullptr), 4);
  EXPECT_EQ(location_write1_code(key.bytes, nullptr), 4);
  EXPECT_EQ(location_delete_code(nullptr), 4);
  // All four calls were refused for their arguments alone, before any file was opened.
  EXPECT_TRUE(faults_.Opens().empty());

  LocationRecord record = Location("NUL1", 1, "made with a null old code");
  EXPECT_EQ(location_write1_code(nullptr, &record), 0);
  EXPECT_EQ(LocationOps(), (std::vector<int32_t>{kOpGetEqual, kOpInsert}));
  // The same create a second time finds NUL1 taken, which shows that the first one stored it.
  EXPECT_EQ(location_write1_code(nullptr, &record), 7);
}

}  // namespace
