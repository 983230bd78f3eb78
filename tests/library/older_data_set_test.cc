// Data sets that earlier builds wrote: brought to the layout those builds
// leave (a short record only in its table, not also in the index of a key
// with duplicates; positions and insertion sequences of records written one
// call at a time 64 apart, as each write transaction reserved a block of 64
// numbers and used one), every call gives what it gave before, writes go on
// without giving a number twice, and `pelmarin check` finds nothing. Earlier
// builds take their numbers from each file's counter row: what this build
// writes keeps the counter above every number given.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "common/library_fixture.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::SetField;

// Runs SQL on the data set's database (no library file open); "" or the error.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open";
  } else {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "error";
    }
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

// The integers of the first column that a query gives.
std::vector<int64_t> Ints(const std::string& path, const std::string& sql) {
  std::vector<int64_t> out;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class OlderDataSetTest : public pelmarin_test::LibraryTest {
 protected:
  void SetUp() override {
    PELMARIN_SQLITE_ONLY("the layout of earlier builds is that of the SQLite database");
    pelmarin_support_set_full_sync(0);
    LibraryTest::SetUp();
    db_ = data_dir() + "PELMARIN.DB";
  }
  void TearDown() override {
    LibraryTest::TearDown();
    pelmarin_support_set_full_sync(1);
  }

  // Doctors, locations and areas with links, each written by a call of its
  // own as a host writes them.
  void Fill() {
    char blank[8];
    memset(blank, ' ', sizeof blank);
    for (int i = 0; i < 40; ++i) {
      DoctorRecord d;
      memset(&d, 0, sizeof d);
      SetField(d.code, 8, "D" + std::to_string(100 + i));
      SetField(d.id, 20, "ID" + std::to_string(i));
      SetField(d.text_a, 30, "Name " + std::to_string(i % 7));
      SetField(d.tag1_text, 60, "tagged " + std::to_string(i));
      d.flags = static_cast<uint16_t>(i & 3);
      ASSERT_EQ(doctor_write1_code(blank, &d), 0);
      LocationRecord l;
      memset(&l, 0, sizeof l);
      SetField(l.code, 8, "L" + std::to_string(100 + i));
      SetField(l.text, 30, "Room " + std::to_string(i % 5));
      l.flags = static_cast<uint16_t>(i & 1);
      ASSERT_EQ(location_write1_code(blank, &l), 0);
    }
    for (int a = 0; a < 4; ++a) {
      AreaRecord area;
      memset(&area, 0, sizeof area);
      SetField(area.name, 20, "Area " + std::to_string(a));
      ASSERT_EQ(area_write1(&area), 0);
      std::vector<AreaLocationEntry> links(12);
      for (size_t i = 0; i < links.size(); ++i) {
        SetField(links[i].code, 8, "L" + std::to_string(100 + (a * 7 + i * 3) % 40));
        links[i].value = static_cast<uint16_t>(i);
      }
      ASSERT_EQ(area_set_locations(area.unique, links.data(), static_cast<int32_t>(links.size())),
                0);
      areas_.push_back(area.unique);
    }
    // Written last, linked nowhere: the highest position of its file.
    LocationRecord last;
    memset(&last, 0, sizeof last);
    SetField(last.code, 8, "L140");
    SetField(last.text, 30, "Room 0");
    ASSERT_EQ(location_write1_code(blank, &last), 0);
  }

  // What every reading call gives, as bytes: lookups, walks in pages in both
  // orders and directions, the links and their checks.
  std::string Outputs() {
    std::string out;
    // The result, then the output it left.
    const auto add = [&out](int32_t result, const void* output, size_t size) {
      out += std::to_string(result);
      out += Bytes(output, size);
    };
    for (int i = 0; i < 40; ++i) {
      char code[8];
      SetField(code, 8, "D" + std::to_string(100 + i));
      DoctorRecord d;
      add(doctor_read1by_code(code, &d), &d, sizeof d);
      SetField(code, 8, "L" + std::to_string(100 + i));
      LocationRecord l;
      add(location_read1by_code(code, &l), &l, sizeof l);
    }
    for (int alt = 0; alt < 2; ++alt) {
      for (int32_t mode : {0, 1}) {
        DoctorListEntry doctors[7];
        LocationRecord locations[7];
        add(doctor_list2(0, 0, mode, nullptr, alt, doctors, 7), doctors, sizeof doctors);
        add(location_list1(0, 0, mode, nullptr, alt, locations, 7), locations, sizeof locations);
        // From the middle on, page after page.
        char start[8];
        SetField(start, 8, mode == 0 ? "D110" : "D130");
        for (int page = 0; page < 3; ++page) {
          add(doctor_list2(0, 0, mode + 2, start, alt, doctors, 7), doctors, sizeof doctors);
          memcpy(start, doctors[mode == 0 ? 6 : 0].code, 8);
        }
        SetField(start, 8, mode == 0 ? "L110" : "L130");
        for (int page = 0; page < 3; ++page) {
          add(location_list1(0, 0, mode + 2, start, alt, locations, 7), locations,
              sizeof locations);
          memcpy(start, locations[mode == 0 ? 6 : 0].code, 8);
        }
      }
    }
    AreaRecord areas[6];
    add(area_list1(0, nullptr, areas, 6), areas, sizeof areas);
    for (int32_t unique : areas_) {
      AreaLocationEntry links[20];
      add(area_get_locations(unique, links, 20), links, sizeof links);
      for (int i = 100; i < 140; i += 3) {
        char code[8];
        SetField(code, 8, "L" + std::to_string(i));
        out += std::to_string(area_check_location(unique, code));
      }
    }
    return out;
  }

  // The layout earlier builds leave: the index of a key with duplicates holds
  // the key alone, and numbers lie 64 apart with the counter at the end of
  // the last block reserved.
  void MakeEarlierLayout() {
    for (int64_t f : Ints(db_, "SELECT file_no FROM record_file ORDER BY file_no")) {
      const std::string t = "r" + std::to_string(f);
      std::string renumber = "UPDATE " + t + " SET pos = (pos - 1000000000) * 64 - 63";
      for (int64_t k : Ints(db_, "SELECT DISTINCT key_no FROM key_segment WHERE file_no = " +
                                     std::to_string(f) + " AND flags & 256")) {
        const std::string s = "s" + std::to_string(k);
        renumber += ", " + s + " = " + s + " * 64 - 63";
        const std::string index = t + "_key" + std::to_string(k);
        ASSERT_EQ(Sql(db_, "DROP INDEX " + index + "; CREATE INDEX " + index + " ON " + t + " (k" +
                               std::to_string(k) + ", " + s + ")"),
                  "");
      }
      ASSERT_EQ(Sql(db_, "UPDATE " + t + " SET pos = pos + 1000000000; " + renumber +
                             "; UPDATE counter SET last = (SELECT coalesce(max(pos), 0) + 63 "
                             "FROM " +
                             t + ") WHERE file_no = " + std::to_string(f) + " AND key_no = -1"),
                "");
    }
    ASSERT_EQ(Ints(db_, "SELECT count(*) FROM sqlite_schema WHERE sql LIKE '%, ver, data)%'"),
              std::vector<int64_t>{0});
  }

  // Every file's counter is at or above each position and insertion
  // sequence its table holds.
  void ExpectCountersAboveEveryNumber() {
    for (int64_t f : Ints(db_, "SELECT file_no FROM record_file ORDER BY file_no")) {
      const std::string t = "r" + std::to_string(f), file = std::to_string(f);
      std::string highest = "SELECT max(pos) FROM " + t;
      for (int64_t k : Ints(db_, "SELECT DISTINCT key_no FROM key_segment WHERE file_no = " + file +
                                     " AND flags & 256")) {
        highest += " UNION ALL SELECT max(s" + std::to_string(k) + ") FROM " + t;
      }
      const std::vector<int64_t> counter =
          Ints(db_, "SELECT last FROM counter WHERE key_no = -1 AND file_no = " + file);
      ASSERT_EQ(counter.size(), 1u) << t;
      for (int64_t n : Ints(db_, highest)) EXPECT_GE(counter[0], n) << t;
    }
  }

  std::string db_;
  std::vector<int32_t> areas_;
};

TEST_F(OlderDataSetTest, ReadsWritesAndChecksAsBefore) {
  Fill();
  const std::string before = Outputs();
  ReloadLibrary();
  MakeEarlierLayout();
  const int64_t old_counter =
      Ints(db_, "SELECT last FROM counter WHERE key_no = -1 AND file_no = 3")[0];
  EXPECT_EQ(Outputs(), before);

  // Writes of each kind.
  char blank[8];
  memset(blank, ' ', sizeof blank);
  LocationRecord l;
  memset(&l, 0, sizeof l);
  SetField(l.code, 8, "L200");
  SetField(l.text, 30, "Room 1");
  ASSERT_EQ(location_write1_code(blank, &l), 0);
  char code[8];
  SetField(code, 8, "L140");  // the highest position of the file
  ASSERT_EQ(location_delete_code(code), 0);
  SetField(l.code, 8, "L201");
  ASSERT_EQ(location_write1_code(blank, &l), 0);
  DoctorRecord d;
  SetField(code, 8, "D105");
  ASSERT_EQ(doctor_read1by_code(code, &d), 0);
  SetField(d.text_a, 30, "Name 3");  // into another group of the alternate key
  ASSERT_EQ(doctor_write1_code(code, &d), 0);
  AreaLocationEntry links[2];
  SetField(links[0].code, 8, "L200");
  SetField(links[1].code, 8, "L201");
  links[0].value = links[1].value = 7;
  ASSERT_EQ(area_set_locations(areas_[1], links, 2), 0);

  AreaLocationEntry got[3];
  ASSERT_EQ(area_get_locations(areas_[1], got, 3), 0);
  EXPECT_EQ(Bytes(got, sizeof links), Bytes(links, sizeof links));
  EXPECT_EQ(Bytes(got + 2, sizeof got[2]), std::string(sizeof got[2], '\0'));
  SetField(code, 8, "D105");
  DoctorRecord again;
  ASSERT_EQ(doctor_read1by_code(code, &again), 0);
  EXPECT_EQ(Bytes(&again, sizeof again), Bytes(&d, sizeof d));
  // Along the alternate key it comes last of its new group.
  DoctorListEntry page[40];
  ASSERT_EQ(doctor_list2(0, 0, 0, nullptr, 1, page, 40), 0);
  std::vector<std::string> group;
  for (const DoctorListEntry& e : page) {
    if (Bytes(e.text_a, 6) == "Name 3") group.push_back(Bytes(e.code, 4));
  }
  ASSERT_FALSE(group.empty());
  EXPECT_EQ(group.back(), "D105");

  ReloadLibrary();
  // The new records came after every number the earlier layout had given.
  EXPECT_EQ(Ints(db_, "SELECT count(*) FROM r3 WHERE pos > " + std::to_string(old_counter)),
            std::vector<int64_t>{2});
  ExpectCountersAboveEveryNumber();
  const pelmarin_test::RunResult check = pelmarin_test::RunCli({"--data", data_dir(), "check"});
  EXPECT_EQ(check.status, 0) << check;
}

TEST_F(OlderDataSetTest, WritesOfThisBuildLeaveTheCountersWhereEarlierBuildsTakeNumbers) {
  Fill();
  // Deletes of the records holding the highest numbers, and updates that give
  // duplicate keys new sequences, as the last writes.
  char code[8];
  SetField(code, 8, "L140");
  ASSERT_EQ(location_delete_code(code), 0);
  SetField(code, 8, "D139");
  ASSERT_EQ(doctor_delete_code(code), 0);
  LocationRecord l;
  SetField(code, 8, "L138");
  ASSERT_EQ(location_read1by_code(code, &l), 0);
  l.flags = 7;
  ASSERT_EQ(location_write1_code(code, &l), 0);
  ASSERT_EQ(area_set_locations(areas_.back(), nullptr, 0), 0);
  ReloadLibrary();
  ExpectCountersAboveEveryNumber();
}

}  // namespace
