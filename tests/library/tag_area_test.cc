// The tagged-field area operations on hand-built areas.
#include "doctors/tag_area.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pelmarin::TagAppend;
using pelmarin::TagCheckChain;
using pelmarin::TagEntryAt;
using pelmarin::TagFind;
using pelmarin::TagRead;
using pelmarin::TagRemoveAll;

// Builds small byte areas by hand and runs the Tag operations over them. An area is a chain of
// entries from offset 0, each a tag byte, a 16-bit length stored low byte first, and that many
// data bytes; a used length kept outside the bytes says where the chain ends. The operations take
// that length by address and may lower or raise it, so calls that share an Area see what earlier
// calls left. A table of chains drives the checking operations first, then single tests cover
// finding, removing, reading and appending.
struct StoredEntry {
  uint8_t tag;
  int16_t length;  // the stored length word; may be negative or too large
};

// An area of exactly `capacity` bytes (at least one byte is allocated so the
// pointer is valid), zero-filled, with the entries laid back to back from 0.
// Data bytes are the tag value; data that would run past the area is cut.
struct Area {
  // used_length is taken as given and not derived from the entries, so a case can make the two
  // disagree.
  Area(int32_t capacity, const std::vector<StoredEntry>& entries, int16_t used_length)
      : capacity(capacity), bytes(capacity > 0 ? capacity : 1, 0), used(used_length) {
    int32_t at = 0;
    for (const StoredEntry& e : entries) {
      Put(at, e.tag);
      // A negative length is stored as its two's complement bit pattern: -2 becomes the bytes FE
      // FF.
      Put(at + 1, static_cast<uint8_t>(static_cast<uint16_t>(e.length) & 0xFF));
      Put(at + 2, static_cast<uint8_t>(static_cast<uint16_t>(e.length) >> 8));
      for (int32_t i = 0; i < e.length; ++i) Put(at + 3 + i, e.tag);
      // A negative length has no data bytes, so the next entry is laid right after the 3-byte
      // header.
      at += 3 + (e.length > 0 ? e.length : 0);
    }
  }
  void Put(int32_t at, uint8_t value) {
    // The test is against capacity, not bytes.size(): with a capacity of 0 or less, the one
    // allocated byte stays zero.
    if (at >= 0 && at < capacity) bytes[at] = value;
  }
  unsigned char* data() { return bytes.data(); }

  int32_t capacity;
  std::vector<unsigned char> bytes;
  int16_t used;
};

struct ChainCase {
  const char* name;
  int32_t capacity;
  std::vector<StoredEntry> entries;
  int16_t used_in;
  // The used length expected after the walk. It equals used_in when an entry boundary falls there:
  // SoundTwoEntries stays at 11 although zeros follow. Otherwise the walk goes on while whole
  // entries fit: UsedInsideAnEntry passes 5, reaches 10, then steps by 3 over zeros to 28, as 31
  // would exceed 30. An entry with a negative length, or one running past the capacity, ends the
  // walk at its own start.
  int16_t used_out;
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class TagChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(TagChainTest, CheckChainSetsUsedLength) {
  const ChainCase& c = GetParam();
  Area area(c.capacity, c.entries, c.used_in);
  std::vector<unsigned char> before = area.bytes;
  TagCheckChain(area.data(), c.capacity, &area.used);
  EXPECT_EQ(area.used, c.used_out);
  EXPECT_EQ(area.bytes, before) << "the check never changes the area bytes";
  // The other checking operations cut the chain in the same way.
  for (int op = 0; op < 3; ++op) {
    // A fresh area for each operation, because the one before has already corrected the used
    // length.
    Area again(c.capacity, c.entries, c.used_in);
    unsigned char out[4];
    // No case holds tag 0xEE, so the search cannot stop early at a match and has to walk the whole
    // chain.
    if (op == 0) TagFind(again.data(), c.capacity, &again.used, 0xEE);
    if (op == 1) TagEntryAt(again.data(), c.capacity, &again.used, -1);
    // Position 1 lies inside the first header, so no entry starts there; the cut must happen even
    // when the read finds nothing.
    if (op == 2) TagRead(again.data(), c.capacity, &again.used, 1, sizeof out, out);
    EXPECT_EQ(again.used, c.used_out) << "operation " << op;
  }
}

// Entries A (tag 1, 2 data bytes) end at 5; capacity 20 unless said.
const ChainCase kChainCases[] = {
    {"Empty", 256, {}, 0, 0},
    {"SoundTwoEntries", 256, {{1, 2}, {2, 3}}, 11, 11},
    {"EndsExactlyAtCapacity", 20, {{1, 2}, {2, 12}}, 20, 20},
    {"OneByteOverCapacity", 20, {{1, 2}, {2, 13}}, 21, 5},
    {"WalkAtCapacityMinus2", 20, {{1, 2}, {2, 10}}, 20, 18},
    {"WalkAtCapacityMinus1", 20, {{1, 2}, {2, 11}}, 20, 19},
    {"WalkAtCapacityUsedBeyond", 20, {{1, 2}, {2, 12}}, 25, 20},
    {"WalkAtCapacityUsedNegative", 20, {{1, 2}, {2, 12}}, -1, 20},
    // Zero bytes after the entries read as empty tag-0 entries of 3 bytes.
    {"UsedPastCapacityOverZeros", 256, {{1, 7}, {2, 7}}, 300, 254},
    {"UsedInsideAnEntry", 30, {{1, 7}}, 5, 28},
    {"UsedNegative", 16, {{1, 2}, {2, 2}}, -7, 16},
    {"LengthMinus1", 20, {{1, 2}, {2, -1}}, 20, 5},
    {"LengthMinus2", 20, {{1, 2}, {2, -2}}, 20, 5},
    {"LengthMinus3", 20, {{1, 2}, {2, -3}}, 20, 5},
    {"LengthMinus32768", 20, {{1, 2}, {2, -32768}}, 20, 5},
    {"NegativeLengthFirst", 20, {{2, -3}}, 0x7FFF, 0},
    {"LengthHuge", 256, {{1, 2}, {2, 32767}}, 100, 5},
    {"CapacityTwo", 2, {}, 2, 0},
    {"CapacityZero", 0, {}, 0, 0},
    {"CapacityNegative", -5, {}, 3, 0},
    {"CapacityMin", INT32_MIN, {}, 3, 0},
    {"ZeroLengthEntries", 9, {{1, 0}, {2, 0}, {3, 0}}, 9, 9},
    // More bytes than the 16-bit used length reaches: zeros walk to 32766.
    {"CapacityPastUsedWord", 40000, {}, 0x7FFF, 32766},
};

INSTANTIATE_TEST_SUITE_P(Areas, TagChainTest, ::testing::ValuesIn(kChainCases),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                           // GoogleTest needs these names to be unique and made of letters, digits
                           // or underscores.
                           return std::string(info.param.name);
                         });

TEST(TagAreaTest, FindInEmptyAreaGivesMinus1ForEveryTag) {
  Area area(256, {}, 0);
  // The counter is an int because a uint8_t would wrap at 255 and the loop would not end.
  for (int tag = 0; tag < 256; ++tag) {
    // Tag 0 is the telling case: the zero bytes would read as a tag-0 entry at 0 if the used
    // length of 0 did not stop the search.
    EXPECT_EQ(TagFind(area.data(), 256, &area.used, static_cast<uint8_t>(tag)), -1) << tag;
  }
  EXPECT_EQ(area.used, 0);
}

TEST(TagAreaTest, FindGivesFirstOfTwoAndRemoveAllRemovesBoth) {
  // tag 3 at 0 (len 2), tag 1 at 5 (len 4), tag 3 at 12 (len 1), tag 9 at 16 (len 3)
  Area area(64, {{3, 2}, {1, 4}, {3, 1}, {9, 3}}, 22);
  EXPECT_EQ(TagFind(area.data(), 64, &area.used, 3), 0);
  EXPECT_EQ(TagFind(area.data(), 64, &area.used, 1), 5);
  EXPECT_EQ(TagFind(area.data(), 64, &area.used, 9), 16);
  EXPECT_EQ(TagFind(area.data(), 64, &area.used, 2), -1);

  EXPECT_EQ(TagRemoveAll(area.data(), 64, &area.used, 3), 1);
  // 22 less the two removed entries of 5 and 4 bytes; the entries kept close up in their old
  // order.
  EXPECT_EQ(area.used, 13);
  const unsigned char expected[] = {1, 4, 0, 1, 1, 1, 1, 9, 3, 0, 9, 9, 9};
  EXPECT_EQ(0, std::memcmp(area.data(), expected, sizeof expected));
  EXPECT_EQ(TagFind(area.data(), 64, &area.used, 3), -1);

  // Removing a tag that is not there changes nothing.
  std::vector<unsigned char> before = area.bytes;
  // The result is 1 here too, so it reports success and not the number of entries removed.
  EXPECT_EQ(TagRemoveAll(area.data(), 64, &area.used, 3), 1);
  EXPECT_EQ(area.used, 13);
  EXPECT_EQ(area.bytes, before);
}

TEST(TagAreaTest, FindDoesNotSeeEntriesPastTheCut) {
  // tag 5 sits after an entry that runs past the capacity.
  Area area(20, {{1, 2}, {2, 30}}, 20);
  area.bytes[15] = 5;
  // The entry at 5 would end at 5 + 3 + 30 = 38, past 20, so the chain is cut at 5 and even its
  // intact header is not found.
  EXPECT_EQ(TagFind(area.data(), 20, &area.used, 2), -1);
  EXPECT_EQ(TagFind(area.data(), 20, &area.used, 1), 0);
  EXPECT_EQ(area.used, 5);
}

TEST(TagAreaTest, RemoveAllStoresTheCutChain) {
  Area area(30, {{4, 1}, {7, 2}, {4, -2}}, 30);
  EXPECT_EQ(TagRemoveAll(area.data(), 30, &area.used, 4), 1);
  // The walk stops at 9, where the length is -2; taking out the 4-byte entry at 0 leaves 5.
  EXPECT_EQ(area.used, 5);
  const unsigned char expected[] = {7, 2, 0, 7, 7};
  EXPECT_EQ(0, std::memcmp(area.data(), expected, sizeof expected));
}

TEST(TagAreaTest, EntryAtOnlyAtEntryStarts) {
  Area area(64, {{1, 4}, {2, 0}, {3, 5}}, 18);  // entries at 0, 7, 10; used 18
  struct {
    // Besides the three starts, the positions fall in headers (1, 8), in data (3, 12), on the end
    // of the chain (18), and outside it, up to the extremes of the type.
    int32_t position;
    int32_t expected;
  } cases[] = {{0, 0},   {7, 7},   {10, 10}, {1, -1},  {3, -1},         {8, -1},
               {12, -1}, {18, -1}, {-1, -1}, {64, -1}, {INT32_MAX, -1}, {INT32_MIN, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(TagEntryAt(area.data(), 64, &area.used, c.position), c.expected) << c.position;
  }
  EXPECT_EQ(area.used, 18);
}

TEST(TagAreaTest, ReadCopiesUpToDestinationLength) {
  struct {
    const char* name;
    int16_t length;
    int32_t destination_length;
    int32_t copied;
  } cases[] = {
      {"LongerThanDestination", 70, 60, 60},
      {"ShorterThanDestination", 3, 10, 3},
      {"SameLength", 10, 10, 10},
      {"EmptyEntry", 0, 10, 0},
      {"ZeroDestination", 5, 0, 0},
      {"NegativeDestination", 5, -4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tag-9 entry first, so the read entry does not start at 0.
    Area area(256, {{9, 1}, {1, c.length}}, static_cast<int16_t>(7 + c.length));
    // Rising values replace the tag fill, so a copy from a wrong offset shows. The data begins at
    // 7: 4 bytes of the first entry plus a 3-byte header.
    for (int32_t i = 0; i < c.length; ++i) area.bytes[7 + i] = static_cast<unsigned char>(i + 1);
    std::vector<unsigned char> out(80, 0xAA);
    EXPECT_EQ(TagRead(area.data(), 256, &area.used, 4, c.destination_length, out.data()), 1);
    for (int32_t i = 0; i < 80; ++i) {
      unsigned char want = 0xAA;
      // ShorterThanDestination, for example, expects 1, 2, 3 in bytes 0 to 2, zeros in 3 to 9, and
      // the 0xAA fill untouched from 10 on.
      if (i < c.copied) {
        want = static_cast<unsigned char>(i + 1);
      } else if (i < c.destination_length) {
        want = 0;
      }
      ASSERT_EQ(out[i], want) << "byte " << i;
    }
  }
}

TEST(TagAreaTest, ReadWhereNoEntryStartsGivesZeros) {
  Area area(64, {{1, 6}, {2, 3}}, 15);
  // Inside the first entry's data, inside the second's header, at the end of the chain, in the
  // unused zeros, and below 0.
  for (int32_t position : {3, 10, 15, 40, -3}) {
    std::vector<unsigned char> out(10, 0xAA);
    // A miss also returns 1, so a caller cannot tell it from an entry of zeros by the result.
    EXPECT_EQ(TagRead(area.data(), 64, &area.used, position, 10, out.data()), 1);
    EXPECT_EQ(out, std::vector<unsigned char>(10, 0)) << position;
  }
  Area empty(256, {}, 0);
  std::vector<unsigned char> out(10, 0xAA);
  EXPECT_EQ(TagRead(empty.data(), 256, &empty.used, 0, 10, out.data()), 1);
  EXPECT_EQ(out, std::vector<unsigned char>(10, 0));
}

TEST(TagAreaTest, AppendToEmptyArea) {
  Area area(256, {}, 0);
  const char data[] = "abcde";
  EXPECT_EQ(TagAppend(area.data(), 256, &area.used, 8, 5, data), 1);
  EXPECT_EQ(area.used, 8);
  const unsigned char expected[] = {8, 5, 0, 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(0, std::memcmp(area.data(), expected, sizeof expected));
  EXPECT_EQ(TagFind(area.data(), 256, &area.used, 8), 0);
}

TEST(TagAreaTest, AppendUpToCapacity) {
  std::vector<unsigned char> source(300, 'x');
  struct {
    const char* name;
    int32_t capacity;
    int16_t used;
    int32_t length;
    // 1 when the entry fits: 5 + 3 + 32 = 40 is accepted and 33 data bytes are refused. Length -1
    // would fit by sum alone, so its sign must be checked, and INT32_MAX would overflow a plain
    // 32-bit sum.
    int32_t result;
  } cases[] = {
      {"EndsAtCapacity", 40, 5, 32, 1},
      {"OneOverCapacity", 40, 5, 33, 0},
      {"HeaderOnlyAtCapacity", 8, 5, 0, 1},
      {"HeaderOverCapacity", 7, 5, 0, 0},
      {"LongLengthWord", 300, 0, 297, 1},
      {"NegativeLength", 40, 5, -1, 0},
      {"NegativeLengthMin", 40, 5, INT32_MIN, 0},
      {"HugeLength", 40, 5, INT32_MAX, 0},
      {"NegativeUsed", 40, -3, 2, 0},
      {"CapacityBelowHeader", 2, 0, 0, 0},
      {"CapacityNegative", -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Area area(c.capacity, {{1, 2}}, c.used);
    std::vector<unsigned char> before = area.bytes;
    EXPECT_EQ(TagAppend(area.data(), c.capacity, &area.used, 6, c.length, source.data()), c.result);
    if (c.result == 0) {
      // A refused append leaves even a used length of -3 as it was, unlike the checking
      // operations.
      EXPECT_EQ(area.used, c.used);
      EXPECT_EQ(area.bytes, before);
      // The checks below index by c.used, which may be negative in a refused case.
      continue;
    }
    EXPECT_EQ(area.used, c.used + 3 + c.length);
    EXPECT_EQ(area.bytes[c.used], 6);
    // LongLengthWord needs both bytes: 297 is stored as 29 01 in hex.
    EXPECT_EQ(area.bytes[c.used + 1] | (area.bytes[c.used + 2] << 8), c.length);
    // Walks again from 0; the used length stays put because the appended entry ends exactly on it.
    TagCheckChain(area.data(), c.capacity, &area.used);
    EXPECT_EQ(area.used, c.used + 3 + c.length) << "appended chain is sound";
  }
}

}  // namespace
