// The shared library through its exported names on real record files: the
// exact bytes that writes store, what reads return, the key values written
// back into the caller's key fields, area numbering, link order and the list
// modes, checked against the stored records read past the library.
#include <algorithm>

#include "library/conformance_fixture.h"

namespace conformance {
namespace {

using pelmarin_test::AllZero;
using pelmarin_test::SetField;

// ---- Doctors ----------------------------------------------------------------

// A doctor whose tagged fields show every rule of the write: trailing spaces
// and everything from a zero byte on are not stored, leading spaces are, a
// blank field gets no entry, a full field is stored whole.
DoctorRecord RichDoctor() {
  DoctorRecord r = MakeDoctor("Dr01", "Id-01");
  SetField(r.tag1_text, 60, "  lead");
  std::memcpy(r.tag2_text, "ab\0cd", 5);
  SetField(r.tag3_text, 40, "");
  std::memcpy(r.tag4_text, "XY", 2);
  SetField(r.tag5_text, 10, "five");
  std::memset(r.tag8_text, '8', 10);
  SetField(r.tag7_text, 20, "seven");
  return r;
}

TEST_F(ConformanceTest, DoctorInsertStoresExactBytes) {
  const DoctorRecord r = RichDoctor();
  EXPECT_EQ(WriteDoctor("", r), 0);

  const Bytes main = StoredMain("Dr01");
  ASSERT_EQ(main.size(), 195u);
  EXPECT_EQ(Str(main, 0, 8), Pad("Dr01", 8));
  EXPECT_EQ(U16(main, 8), 0x1234);
  EXPECT_EQ(Str(main, 10, 30), Str(r.text_a, 30));
  EXPECT_EQ(Str(main, 40, 30), Str(r.text_b, 30));
  EXPECT_EQ(Str(main, 70, 30), Str(r.text_c, 30));
  EXPECT_EQ(Str(main, 100, 10), Str(r.text_d, 10));
  EXPECT_EQ(Str(main, 110, 20), Str(r.text_e, 20));
  EXPECT_EQ(main[130], 'Q');
  EXPECT_TRUE(Zero(main, 131, 64));

  const Bytes ancillary = StoredAncillary("Dr01");
  ASSERT_EQ(ancillary.size(), 286u);
  EXPECT_EQ(Str(ancillary, 0, 8), Pad("Dr01", 8));
  EXPECT_EQ(Str(ancillary, 8, 20), Pad("Id-01", 20));
  const Bytes chain = Chain(
      {{1, "  lead"}, {2, "ab"}, {4, "XY"}, {5, "five"}, {8, std::string(10, '8')}, {7, "seven"}});
  EXPECT_EQ(static_cast<int16_t>(U16(ancillary, 28)), static_cast<int16_t>(chain.size()));
  EXPECT_EQ(Bytes(ancillary.begin() + 30, ancillary.begin() + 30 + chain.size()), chain);
  EXPECT_TRUE(Zero(ancillary, 30 + chain.size(), 256 - chain.size()));
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ConformanceTest, DoctorReadsBackByCodeAndById) {
  const DoctorRecord r = RichDoctor();
  ASSERT_EQ(WriteDoctor("", r), 0);
  Field<20> id("Id-01");
  for (int by_id = 0; by_id < 2; ++by_id) {
    DoctorRecord out;
    std::memset(&out, 0xEE, sizeof out);
    Code code("Dr01");
    EXPECT_EQ(
        by_id ? api_.doctor_read1by_ID(id.bytes, &out) : api_.doctor_read1by_code(code.bytes, &out),
        0);
    EXPECT_EQ(Str(out.code, 8), Pad("Dr01", 8));
    EXPECT_EQ(out.flags, 0x1234);
    EXPECT_EQ(Str(out.id, 20), Pad("Id-01", 20));
    EXPECT_EQ(Str(out.text_a, 30), Str(r.text_a, 30));
    EXPECT_EQ(Str(out.text_e, 20), Str(r.text_e, 20));
    EXPECT_EQ(out.mark, 'Q');
    EXPECT_EQ(Str(out.tag1_text, 60), ZeroPad("  lead", 60));
    EXPECT_EQ(Str(out.tag2_text, 60), ZeroPad("ab", 60));
    EXPECT_EQ(Str(out.tag3_text, 40), ZeroPad("", 40));
    EXPECT_EQ(Str(out.tag4_text, 2), "XY");
    EXPECT_EQ(Str(out.tag5_text, 10), ZeroPad("five", 10));
    EXPECT_EQ(Str(out.tag8_text, 10), std::string(10, '8'));
    EXPECT_EQ(Str(out.reserved, 20), std::string(20, ' '));
    EXPECT_EQ(Str(out.tag7_text, 20), ZeroPad("seven", 20));
    EXPECT_EQ(out.trailing, 0);
  }
}

// The caller's key field is the key buffer: the stored value comes back in
// it, here in the stored letter case.
TEST_F(ConformanceTest, LookupsWriteTheStoredKeyIntoTheCallersField) {
  ASSERT_EQ(WriteDoctor("", MakeDoctor("Dr01", "Id-Mixed")), 0);
  ASSERT_EQ(WriteLocation("", "Lo01", 1, "text"), 0);
  const int32_t area = NewArea("North Side", "text");
  ASSERT_NE(area, 0);

  DoctorRecord doctor;
  Code doctor_code("dR01");
  EXPECT_EQ(api_.doctor_read1by_code(doctor_code.bytes, &doctor), 0);
  EXPECT_EQ(Str(doctor_code.bytes, 8), Pad("Dr01", 8));
  Field<20> id("ID-MIXED");
  EXPECT_EQ(api_.doctor_read1by_ID(id.bytes, &doctor), 0);
  EXPECT_EQ(Str(id.bytes, 20), Pad("Id-Mixed", 20));
  EXPECT_EQ(Str(doctor.code, 8), Pad("Dr01", 8));

  LocationRecord location;
  Code location_code("LO01");
  EXPECT_EQ(api_.location_read1by_code(location_code.bytes, &location), 0);
  EXPECT_EQ(Str(location_code.bytes, 8), Pad("Lo01", 8));

  AreaRecord out;
  Name name("NORTH SIDE");
  EXPECT_EQ(api_.area_read1by_name(name.bytes, &out), 0);
  EXPECT_EQ(Str(name.bytes, 20), Pad("North Side", 20));
  EXPECT_EQ(Str(out.name, 20), Pad("North Side", 20));
  EXPECT_EQ(out.unique, area);
}

// An update keeps spare64 and the entries of tags that are no field's, in
// their order, moved down to close the gaps; the fields follow them.
TEST_F(ConformanceTest, DoctorUpdateKeepsForeignEntriesAndSpare64) {
  Bytes main(195, 0);
  SetField(&main[0], 8, "DR02");
  for (int i = 131; i < 195; ++i) main[i] = static_cast<unsigned char>(i);
  Plant("DOCTORS2.DBF", main);
  const Bytes stored_chain =
      Chain({{9, "nine"}, {1, "old one"}, {0, ""}, {7, "old seven"}, {200, "xx"}, {1, "again"}});
  Bytes ancillary(286, 0);
  SetField(&ancillary[0], 8, "DR02");
  SetField(&ancillary[8], 20, "OLD ID");
  ancillary[28] = static_cast<unsigned char>(stored_chain.size());
  std::copy(stored_chain.begin(), stored_chain.end(), ancillary.begin() + 30);
  Plant("DOCANCIL.DBF", ancillary);

  DoctorRecord r = MakeDoctor("dr02", "NEW ID");  // letter case only: an update
  SetField(r.tag1_text, 60, "new one");
  SetField(r.tag3_text, 40, "three");
  ASSERT_EQ(WriteDoctor("DR02", r), 0);

  const Bytes new_main = StoredMain("DR02");
  ASSERT_FALSE(new_main.empty());
  EXPECT_EQ(Str(new_main, 0, 8), Pad("dr02", 8));
  EXPECT_EQ(Bytes(new_main.begin() + 131, new_main.end()), Bytes(main.begin() + 131, main.end()));
  const Bytes new_ancillary = StoredAncillary("DR02");
  ASSERT_FALSE(new_ancillary.empty());
  EXPECT_EQ(Str(new_ancillary, 0, 8), Pad("dr02", 8));
  EXPECT_EQ(Str(new_ancillary, 8, 20), Pad("NEW ID", 20));
  const Bytes chain = Chain({{9, "nine"}, {0, ""}, {200, "xx"}, {1, "new one"}, {3, "three"}});
  EXPECT_EQ(U16(new_ancillary, 28), chain.size());
  EXPECT_EQ(Bytes(new_ancillary.begin() + 30, new_ancillary.begin() + 30 + chain.size()), chain);
  EXPECT_EQ(AllStored("DOCTORS2.DBF", 195).size(), 1u);
  EXPECT_EQ(AllStored("DOCANCIL.DBF", 286).size(), 1u);
}

// A stored area whose used length no boundary reaches is cut by the read and
// by the write, and the write stores the cut chain.
TEST_F(ConformanceTest, DamagedStoredAreaIsCutOnReadAndWrite) {
  Bytes main(195, 0);
  SetField(&main[0], 8, "DR03");
  Plant("DOCTORS2.DBF", main);
  const Bytes stored_chain = Chain({{2, "two"}, {9, "keep"}});  // 6 + 7 = 13 bytes
  Bytes ancillary(286, 0);
  SetField(&ancillary[0], 8, "DR03");
  ancillary[28] = 0x2C;  // 300: past the capacity; zero bytes read as empty tag-0 entries
  ancillary[29] = 0x01;
  std::copy(stored_chain.begin(), stored_chain.end(), ancillary.begin() + 30);
  Plant("DOCANCIL.DBF", ancillary);

  DoctorRecord out;
  EXPECT_EQ(ReadDoctor("DR03", &out), 0);
  EXPECT_EQ(Str(out.tag2_text, 60), ZeroPad("two", 60));
  // Nothing is stored by a read.
  EXPECT_EQ(U16(StoredAncillary("DR03"), 28), 300);

  DoctorRecord r = MakeDoctor("DR03", "ID");
  ASSERT_EQ(WriteDoctor("DR03", r), 0);
  const Bytes stored = StoredAncillary("DR03");
  // After the 13 bytes of entries the zero bytes walk as 3-byte tag-0
  // entries until no header fits: the chain is cut at the first offset past
  // capacity - 3.
  int32_t cut = 13;
  while (cut <= 256 - 3) cut += 3;
  // The tag 2 entry is removed: 6 bytes less.
  EXPECT_EQ(U16(stored, 28), cut - 6);
  EXPECT_EQ(Bytes(stored.begin() + 30, stored.begin() + 37), Chain({{9, "keep"}}));
}

// ---- Locations ----------------------------------------------------------------

TEST_F(ConformanceTest, LocationWriteStoresExactBytes) {
  ASSERT_EQ(WriteLocation("", "L1", 0xA55A, "Over the river"), 0);
  Bytes stored = StoredLocation("L1");
  ASSERT_EQ(stored.size(), 68u);
  EXPECT_EQ(Str(stored, 0, 8), Pad("L1", 8));
  EXPECT_EQ(U16(stored, 8), 0xA55A);
  EXPECT_EQ(Str(stored, 10, 8), std::string(8, ' '));
  EXPECT_EQ(Str(stored, 18, 30), Pad("Over the river", 30));
  EXPECT_TRUE(Zero(stored, 48, 20));

  // A stored record with other bytes at 10-17 and 48-67, renamed: 10-17 are
  // spaces again, 48-67 carried over.
  Bytes planted(68, 0);
  SetField(&planted[0], 8, "L2");
  for (int i = 10; i < 18; ++i) planted[i] = 'z';
  for (int i = 48; i < 68; ++i) planted[i] = static_cast<unsigned char>(i);
  Plant("LOCATS2.DBF", planted);
  ASSERT_EQ(WriteLocation("L2", "L3", 7, "Renamed"), 0);
  EXPECT_TRUE(StoredLocation("L2").empty());
  stored = StoredLocation("L3");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(Str(stored, 10, 8), std::string(8, ' '));
  EXPECT_EQ(Bytes(stored.begin() + 48, stored.end()), Bytes(planted.begin() + 48, planted.end()));
  LocationRecord out;
  Code code("L3");
  EXPECT_EQ(api_.location_read1by_code(code.bytes, &out), 0);
  EXPECT_EQ(out.flags, 7);
  EXPECT_EQ(Str(out.text, 30), Pad("Renamed", 30));
}

// ---- Areas ------------------------------------------------------------------

TEST_F(ConformanceTest, AreaNumbersComeBackInTheCallersStructure) {
  AreaRecord a;
  std::memset(&a, 0, sizeof a);
  SetField(a.name, 20, " North");  // leading space kept
  SetField(a.text, 60, "first");
  ASSERT_EQ(api_.area_write1(&a), 0);
  const int32_t first = a.unique;
  EXPECT_NE(first, 0);
  EXPECT_EQ(Str(a.name, 20), Pad(" North", 20));
  EXPECT_EQ(Str(a.text, 60), Pad("first", 60));

  Bytes stored = StoredArea(first);
  ASSERT_EQ(stored.size(), 84u);
  EXPECT_EQ(Str(stored, 0, 20), Pad(" North", 20));
  EXPECT_EQ(Str(stored, 20, 60), Pad("first", 60));
  EXPECT_EQ(static_cast<int32_t>(U32(stored, 80)), first);

  const int32_t second = NewArea("South", "second");
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  // A deleted area's number is not given again.
  ASSERT_EQ(api_.area_delete_unique(second), 0);
  const int32_t third = NewArea("West", "third");
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);

  // Update: the number stays, name and text change.
  AreaRecord change;
  change.unique = first;
  SetField(change.name, 20, "East");
  SetField(change.text, 60, "renamed");
  ASSERT_EQ(api_.area_write1(&change), 0);
  EXPECT_EQ(change.unique, first);
  AreaRecord out;
  Name old_name(" North");
  EXPECT_EQ(api_.area_read1by_name(old_name.bytes, &out), 6);
  EXPECT_TRUE(AllZero(&out, sizeof out));
  EXPECT_EQ(api_.area_read1by_unique(first, &out), 0);
  EXPECT_EQ(out.unique, first);
  EXPECT_EQ(Str(out.name, 20), Pad("East", 20));
  EXPECT_EQ(Str(out.text, 60), Pad("renamed", 60));

  // A number that no area has: 4, nothing written, no report; the caller's
  // structure keeps its content.
  AreaRecord missing;
  missing.unique = 999;
  SetField(missing.name, 20, "Nowhere");
  SetField(missing.text, 60, "none");
  const AreaRecord before = missing;
  EXPECT_EQ(api_.area_write1(&missing), 4);
  EXPECT_EQ(std::memcmp(&missing, &before, sizeof missing), 0);
  EXPECT_EQ(AllStored("AREA.DBF", 84).size(), 2u);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ConformanceTest, LinksAreStoredAsGivenAndReadInCodeOrder) {
  ASSERT_EQ(SetLinks(-1, {{"Z", 1}}), 0);
  ASSERT_EQ(SetLinks(2, {{"Y", 2}}), 0);
  // Neither the area nor the locations need to exist.
  ASSERT_EQ(SetLinks(1, {{"c3", 0xBEEF}, {"", 9}, {"a1", 0x0102}, {" B2", 7}}), 0);

  std::vector<Bytes> stored = AllStored("AREALOC.DBF", 14);
  ASSERT_EQ(stored.size(), 5u);
  // Key order: area (signed) first, then code.
  EXPECT_EQ(static_cast<int32_t>(U32(stored[0], 0)), -1);
  EXPECT_EQ(static_cast<int32_t>(U32(stored[1], 0)), 1);
  EXPECT_EQ(Str(stored[1], 4, 8), Pad(" B2", 8));
  EXPECT_EQ(U16(stored[1], 12), 7);
  EXPECT_EQ(Str(stored[2], 4, 8), Pad("a1", 8));
  EXPECT_EQ(U16(stored[2], 12), 0x0102);
  EXPECT_EQ(Str(stored[3], 4, 8), Pad("c3", 8));
  EXPECT_EQ(U16(stored[3], 12), 0xBEEF);
  EXPECT_EQ(static_cast<int32_t>(U32(stored[4], 0)), 2);

  AreaLocationEntry entries[4];
  std::memset(entries, 0xAB, sizeof entries);
  EXPECT_EQ(api_.area_get_locations(1, entries, 4), 0);
  EXPECT_EQ(Str(entries[0].code, 8), Pad(" B2", 8));
  EXPECT_EQ(entries[0].value, 7);
  EXPECT_EQ(Str(entries[1].code, 8), Pad("a1", 8));
  EXPECT_EQ(Str(entries[2].code, 8), Pad("c3", 8));
  EXPECT_EQ(entries[2].value, 0xBEEF);
  EXPECT_TRUE(AllZero(&entries[3], sizeof entries[3]));

  Code c3("C3");
  Code b2("B2");  // without its leading space: another code
  EXPECT_EQ(api_.area_check_location(1, c3.bytes), 0);
  EXPECT_EQ(api_.area_check_location(1, b2.bytes), 6);
  EXPECT_EQ(api_.area_check_location(2, c3.bytes), 6);

  // Replacing and removing touch only the one number.
  ASSERT_EQ(SetLinks(1, {{"q", 1}}), 0);
  EXPECT_EQ(LinkCodes(1), std::vector<std::string>{"q"});
  ASSERT_EQ(api_.area_delete_unique(1), 0);
  EXPECT_TRUE(LinkCodes(1).empty());
  EXPECT_EQ(LinkCodes(-1), std::vector<std::string>{"Z"});
  EXPECT_EQ(LinkCodes(2), std::vector<std::string>{"Y"});
  EXPECT_TRUE(Notices().empty());
}

// ---- Listings -----------------------------------------------------------------

std::string Trim(const char* p, std::size_t n) {
  std::string s(p, n);
  s.erase(s.find_last_not_of(std::string(" \0", 2)) + 1);
  return s;
}

// Codes of the listed locations, up to the first all-zero entry; the rest of
// the array must be zero.
std::vector<std::string> Listed(const LocationRecord* out, int count) {
  std::vector<std::string> codes;
  int i = 0;
  for (; i < count && !AllZero(&out[i], sizeof out[i]); ++i) codes.push_back(Trim(out[i].code, 8));
  for (; i < count; ++i) EXPECT_TRUE(AllZero(&out[i], sizeof out[i])) << "entry " << i;
  return codes;
}

using Codes = std::vector<std::string>;

TEST_F(ConformanceTest, LocationListModesAndAlternateOrder) {
  // Code order: A B C D E F; text order (key 2, duplicates in insertion
  // order): F(apple) B(kiwi) D(kiwi) A(kiwi) E(pear) C(plum).
  struct L {
    const char* code;
    uint16_t flags;
    const char* text;
  };
  for (const L& l : {L{"B", 1, "kiwi"}, L{"D", 3, "kiwi"}, L{"A", 2, "kiwi"}, L{"C", 1, "plum"},
                     L{"E", 0, "pear"}, L{"F", 3, "apple"}}) {
    ASSERT_EQ(WriteLocation("", l.code, l.flags, l.text), 0);
  }
  struct Case {
    int32_t must_set, must_clear, mode;
    const char* start;
    int32_t alt;
    int count;
    Codes expected;
  };
  const Case cases[] = {
      {0, 0, 0, "", 0, 4, {"A", "B", "C", "D"}},
      {0, 0, 1, "", 0, 4, {"C", "D", "E", "F"}},
      {0, 0, 2, "B", 0, 10, {"C", "D", "E", "F"}},
      {0, 0, 3, "E", 0, 10, {"A", "B", "C", "D"}},
      {0, 0, 7, "E", 0, 2, {"C", "D"}},
      {0, 0, -1, "E", 0, 2, {"C", "D"}},
      {0, 0, 5, "A", 0, 3, {}},
      {0, 0, 2, "F", 0, 3, {}},
      {0, 0, 2, "NONE", 0, 3, {}},
      {0, 0, 0, "", 1, 10, {"F", "B", "D", "A", "E", "C"}},
      {0, 0, 1, "", 1, 2, {"E", "C"}},
      // From the middle of the kiwi duplicates, found by code on key 0.
      {0, 0, 2, "D", 1, 10, {"A", "E", "C"}},
      {0, 0, 3, "D", 1, 10, {"F", "B"}},
      {0, 0, 3, "A", 1, 2, {"B", "D"}},
      // The filter.
      {1, 0, 0, "", 0, 10, {"B", "C", "D", "F"}},
      {1, 2, 0, "", 0, 10, {"B", "C"}},
      {2, 2, 0, "", 0, 10, {}},
      {0x10000 | 2, 0x10000, 1, "", 0, 10, {"A", "D", "F"}},
      {3, 0, 1, "", 1, 1, {"D"}},
  };
  for (const Case& c : cases) {
    LocationRecord out[10];
    std::memset(out, 0xAB, sizeof out);
    Code start(c.start);
    const std::string label = "mode " + std::to_string(c.mode) + " start " + c.start + " alt " +
                              std::to_string(c.alt) + " set " + std::to_string(c.must_set) +
                              " clear " + std::to_string(c.must_clear);
    EXPECT_EQ(
        api_.location_list1(c.must_set, c.must_clear, c.mode, start.bytes, c.alt, out, c.count), 0)
        << label;
    EXPECT_EQ(Listed(out, c.count), c.expected) << label;
    for (int i = c.count; i < 10; ++i) {
      EXPECT_EQ(reinterpret_cast<unsigned char*>(&out[i])[0], 0xAB) << label << " wrote past count";
    }
  }
  // An entry is what the read gives for the same code.
  LocationRecord listed[1];
  Code start("C");
  ASSERT_EQ(api_.location_list1(0, 0, 2, start.bytes, 0, listed, 1), 0);
  LocationRecord read;
  Code code("D");
  ASSERT_EQ(api_.location_read1by_code(code.bytes, &read), 0);
  EXPECT_EQ(std::memcmp(&listed[0], &read, sizeof read), 0);
  EXPECT_TRUE(Notices().empty());
}

TEST_F(ConformanceTest, DoctorAndAreaListsFollowTheSameModes) {
  // Doctors: code order D1..D4; text_a order (key 1) by the given text.
  const std::pair<const char*, const char*> doctors[] = {
      {"D1", "delta"}, {"D2", "alpha"}, {"D3", "charlie"}, {"D4", "bravo"}};
  for (const auto& d : doctors) {
    DoctorRecord r = MakeDoctor(d.first, std::string("ID") + d.first);
    SetField(r.text_a, 30, d.second);
    r.flags = d.first[1] == '3' ? 0 : 4;
    ASSERT_EQ(WriteDoctor("", r), 0);
  }
  auto doctor_codes = [&](int32_t set, int32_t mode, const char* start, int32_t alt, int count) {
    DoctorListEntry out[6];
    std::memset(out, 0xAB, sizeof out);
    Code key(start);
    EXPECT_EQ(api_.doctor_list2(set, 0, mode, key.bytes, alt, out, count), 0);
    Codes codes;
    int i = 0;
    for (; i < count && !AllZero(&out[i], sizeof out[i]); ++i)
      codes.push_back(Trim(out[i].code, 8));
    for (; i < count; ++i) EXPECT_TRUE(AllZero(&out[i], sizeof out[i]));
    return codes;
  };
  EXPECT_EQ(doctor_codes(0, 0, "", 0, 6), (Codes{"D1", "D2", "D3", "D4"}));
  EXPECT_EQ(doctor_codes(0, 0, "", 1, 6), (Codes{"D2", "D4", "D3", "D1"}));
  EXPECT_EQ(doctor_codes(0, 2, "D4", 1, 6), (Codes{"D3", "D1"}));
  EXPECT_EQ(doctor_codes(0, 3, "D3", 1, 6), (Codes{"D2", "D4"}));
  EXPECT_EQ(doctor_codes(4, 1, "", 0, 2), (Codes{"D2", "D4"}));
  EXPECT_EQ(doctor_codes(0, 9, "D2", 0, 6), (Codes{"D1"}));
  // A list entry is the first 130 bytes of the main record.
  DoctorListEntry entry[1];
  Code first("D1");
  ASSERT_EQ(api_.doctor_list2(0, 0, 2, first.bytes, 0, entry, 1), 0);
  const Bytes main = StoredMain("D2");
  EXPECT_EQ(
      Bytes(reinterpret_cast<unsigned char*>(entry), reinterpret_cast<unsigned char*>(entry) + 130),
      Bytes(main.begin(), main.begin() + 130));

  // Areas: name order, no filter; a blank start name that no area has.
  for (const char* name : {"Mid", "Alpha", "Zulu", "Beta"}) ASSERT_NE(NewArea(name, "t"), 0);
  auto area_names = [&](int32_t mode, const char* start, int count) {
    AreaRecord out[6];
    std::memset(out, 0xAB, sizeof out);
    Name key(start);
    EXPECT_EQ(api_.area_list1(mode, key.bytes, out, count), 0);
    Codes names;
    int i = 0;
    for (; i < count && !AllZero(&out[i], sizeof out[i]); ++i)
      names.push_back(Trim(out[i].name, 20));
    for (; i < count; ++i) EXPECT_TRUE(AllZero(&out[i], sizeof out[i]));
    return names;
  };
  EXPECT_EQ(area_names(0, "", 3), (Codes{"Alpha", "Beta", "Mid"}));
  EXPECT_EQ(area_names(1, "", 3), (Codes{"Beta", "Mid", "Zulu"}));
  EXPECT_EQ(area_names(2, "Beta", 6), (Codes{"Mid", "Zulu"}));
  EXPECT_EQ(area_names(5, "Mid", 6), (Codes{"Alpha", "Beta"}));
  EXPECT_EQ(area_names(3, "", 6), Codes{});
  EXPECT_EQ(area_names(0, "", 0), Codes{});
  // An area entry is what the read by name gives.
  AreaRecord listed[1];
  Name alpha("Alpha");
  ASSERT_EQ(api_.area_list1(2, alpha.bytes, listed, 1), 0);
  AreaRecord read;
  Name beta("Beta");
  ASSERT_EQ(api_.area_read1by_name(beta.bytes, &read), 0);
  EXPECT_EQ(std::memcmp(&listed[0], &read, sizeof read), 0);
}

}  // namespace
}  // namespace conformance
