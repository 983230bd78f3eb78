// Every exported call is whole: writer processes killed at random moments in
// the middle of doctor writes, location writes and link replacements lose no
// acknowledged call and leave no half of one; reader processes running at
// the same time never see half of one either.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "common/process.h"
#include "common/test_backend.h"
#include "common/test_util.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::SetField;

constexpr int kDoctors = 4;
constexpr int kLocations = 4;
constexpr int kLinkCodes = 6;

std::string Stamp(int version) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "v%07d", version);
  return buf;
}

std::string Code(const char* prefix, int n) { return prefix + std::to_string(n); }

// Text of a fixed field without its padding (spaces, and from the first zero
// byte on).
std::string Trim(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int VersionOf(const std::string& stamp) {
  return stamp.size() == 8 && stamp[0] == 'v' ? std::atoi(stamp.c_str() + 1) : -1;
}

// One version of a doctor: every field that either record holds carries the
// stamp, so that a doctor whose two records come from different writes
// shows.
DoctorRecord DoctorVersion(int n, int version) {
  DoctorRecord d;
  std::memset(&d, 0, sizeof d);
  SetField(d.code, 8, Code("D", n));
  const std::string s = Stamp(version);
  SetField(d.id, 20, s + Code("-", n));
  SetField(d.text_a, 30, s);
  SetField(d.text_e, 20, s);
  SetField(d.tag1_text, 60, s);
  SetField(d.tag7_text, 20, s);
  SetField(d.tag8_text, 10, s);
  return d;
}

// The version of a stored doctor, or -1 when its records disagree.
int StoredDoctorVersion(const DoctorRecord& d) {
  const std::string a = Trim(d.text_a, 30);
  const int v = VersionOf(a);
  if (v < 0) return -1;
  const std::string id = Trim(d.id, 20);
  if (id.compare(0, 8, a) != 0 || Trim(d.text_e, 20) != a || Trim(d.tag1_text, 60) != a ||
      Trim(d.tag7_text, 20) != a || Trim(d.tag8_text, 10) != a) {
    return -1;
  }
  return v;
}

// Versions stay below 65536, so that a link's 16-bit value holds one.
constexpr int kVersionsPerRound = 1000;

// A link set of one version: codes C0 .. C(version % kLinkCodes), each with
// the version as its value.
std::vector<AreaLocationEntry> LinksOf(int version) {
  std::vector<AreaLocationEntry> links(static_cast<size_t>(version % kLinkCodes + 1));
  for (size_t i = 0; i < links.size(); ++i) {
    SetField(links[i].code, 8, Code("C", static_cast<int>(i)));
    links[i].value = static_cast<uint16_t>(version);
  }
  return links;
}

// The version of a stored link set (read in code order), -1 when it is not
// one whole set, -2 when there are no links.
int StoredLinksVersion(const AreaLocationEntry* links, int n) {
  if (n == 0) return -2;
  const int version = links[0].value;
  if (n != version % kLinkCodes + 1) return -1;
  for (int i = 0; i < n; ++i) {
    if (links[i].value != version || Trim(links[i].code, 8) != Code("C", i)) return -1;
  }
  return version;
}

int ReadLinks(int32_t area, AreaLocationEntry* out, int capacity) {
  if (area_get_locations(area, out, capacity) != PELMARIN_OK) return -3;
  int n = 0;
  while (n < capacity && out[n].code[0] != 0) ++n;
  return n;
}

// An acknowledged call: kind ('D', 'L', 'A'), key number, version.
struct Ack {
  char kind;
  int32_t key;
  int32_t version;
};

void Reload() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

constexpr int kBusyTimeoutMs = 20000;

// The library in a child process on the parent's data set.
void LoadOn(const std::string& data) {
  pelmarin_support_set_data_directory(data.c_str());
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  Reload();
}

// Child role, arguments data set, area, first: writes versions from `first`
// on, acknowledging each call that returned 0 to the parent, until killed.
PELMARIN_CHILD_ROLE(Writer) {
  if (args.size() != 3) return 1;
  LoadOn(args[0]);
  const int32_t area = std::atoi(args[1].c_str());
  const int first = std::atoi(args[2].c_str());
  for (int version = first;; ++version) {
    if (version == first + kVersionsPerRound) pelmarin_test::parent::WaitToBeKilled();
    Ack ack{0, 0, version};
    int32_t result;
    switch (version % 3) {
      case 0: {
        const int n = version / 3 % kDoctors;
        DoctorRecord d = DoctorVersion(n, version);
        char old_code[8];
        SetField(old_code, 8, Code("D", n));
        result = doctor_write1_code(old_code, &d);
        if (result == PELMARIN_BAD_ARGUMENT) {
          char blank[8];
          SetField(blank, 8, "");
          d = DoctorVersion(n, version);
          result = doctor_write1_code(blank, &d);
        }
        ack.kind = 'D';
        ack.key = n;
        break;
      }
      case 1: {
        const int n = version / 3 % kLocations;
        LocationRecord l;
        SetField(l.code, 8, Code("L", n));
        l.flags = static_cast<uint16_t>(version);
        SetField(l.text, 30, Stamp(version));
        char old_code[8];
        SetField(old_code, 8, Code("L", n));
        result = location_write1_code(old_code, &l);
        if (result == PELMARIN_BAD_ARGUMENT) {
          char blank[8];
          SetField(blank, 8, "");
          result = location_write1_code(blank, &l);
        }
        ack.kind = 'L';
        ack.key = n;
        break;
      }
      default: {
        std::vector<AreaLocationEntry> links = LinksOf(version);
        result = area_set_locations(area, links.data(), static_cast<int32_t>(links.size()));
        ack.kind = 'A';
        break;
      }
    }
    if (result != PELMARIN_OK) return 10 + result;
    if (!pelmarin_test::parent::Send(&ack, sizeof ack)) return 3;
  }
}

// Child role, arguments data set, area: reads every doctor and the link set
// again and again until the parent closes its input, then reports how many
// reads it made and how many showed half of a call.
PELMARIN_CHILD_ROLE(Reader) {
  if (args.size() != 2) return 1;
  LoadOn(args[0]);
  const int32_t area = std::atoi(args[1].c_str());
  int32_t counts[2] = {0, 0};  // reads, torn reads
  for (;;) {
    for (int n = 0; n < kDoctors; ++n) {
      char code[8];
      SetField(code, 8, Code("D", n));
      DoctorRecord d;
      const int32_t r = doctor_read1by_code(code, &d);
      if (r == PELMARIN_OK) {
        ++counts[0];
        if (StoredDoctorVersion(d) < 0) ++counts[1];
      }
    }
    AreaLocationEntry links[kLinkCodes + 2];
    const int n = ReadLinks(area, links, kLinkCodes + 2);
    if (n > 0) {
      ++counts[0];
      if (StoredLinksVersion(links, n) < 0) ++counts[1];
    }
    if (pelmarin_test::parent::InputClosed()) break;
  }
  return pelmarin_test::parent::Send(counts, sizeof counts) ? 0 : 3;
}

// Rounds of a writer started, killed at a random moment among its writes,
// and its acknowledgements taken (under Wine about a tenth of a second each).
constexpr int kRounds = 60;

TEST(WholeCallsTest, KilledWritersLoseNothingAcknowledgedAndReadersSeeNoHalfCall) {
  PELMARIN_REQUIRE_BACKEND();
  pelmarin_test::ScratchDataSet dir;  // on the backend the tests run on
  pelmarin_test::CreateStandardFilesOrFail(dir.name());
  const std::string data = dir.name();
  pelmarin_support_set_data_directory(data.c_str());
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  Reload();
  AreaRecord a;
  std::memset(&a, 0, sizeof a);
  SetField(a.name, 20, "KILLED");
  ASSERT_EQ(area_write1(&a), PELMARIN_OK);
  const int32_t area = a.unique;
  // The linked codes are locations, so that the files are consistent.
  for (int i = 0; i < kLinkCodes; ++i) {
    LocationRecord l;
    SetField(l.code, 8, Code("C", i));
    l.flags = 0;
    SetField(l.text, 30, "linked");
    char blank[8];
    SetField(blank, 8, "");
    ASSERT_EQ(location_write1_code(blank, &l), PELMARIN_OK);
  }

  // Two readers for the whole run, stopped by closing their input.
  const std::string area_arg = std::to_string(area);
  pelmarin_test::Child readers[2];
  for (pelmarin_test::Child& reader : readers) {
    ASSERT_TRUE(reader.StartRole("Reader", {data, area_arg}));
  }

  std::mt19937 random(20261224);
  std::map<std::pair<char, int>, int> acked;  // last acknowledged version per key
  int kills = 0, acks = 0;
  static_assert((kRounds + 2) * kVersionsPerRound < 65536, "versions fit a link value");
  for (int round = 0; round < kRounds; ++round) {
    pelmarin_test::Child writer;
    ASSERT_TRUE(writer.StartRole(
        "Writer", {data, area_arg, std::to_string((round + 1) * kVersionsPerRound)}));
    // The kill falls at a random moment after the first write: a process
    // that starts slowly (under Wine, on a loaded machine: tens of
    // milliseconds to load and open the files) is still killed among its
    // writes, not before them.
    Ack ack;
    ASSERT_TRUE(writer.ReadExactly(&ack, sizeof ack)) << "writer status " << writer.Wait();
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 15000));
    writer.Kill();
    do {
      acked[{ack.kind, ack.key}] = ack.version;
      ++acks;
    } while (writer.ReadExactly(&ack, sizeof ack));
    const int status = writer.Wait();
    if (status == pelmarin_test::kKilledStatus) ++kills;
    EXPECT_EQ(status, pelmarin_test::kKilledStatus) << "writer ended by itself";
  }

  int32_t reads = 0, torn = 0;
  for (pelmarin_test::Child& reader : readers) {
    reader.CloseInput();
    int32_t counts[2] = {0, 0};
    EXPECT_TRUE(reader.ReadExactly(counts, sizeof counts));
    EXPECT_EQ(reader.Wait(), 0) << "reader status";
    reads += counts[0];
    torn += counts[1];
  }
  EXPECT_GT(kills, kRounds / 2);
  EXPECT_GT(acks, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";

  // Every key holds a whole version, at least the last one acknowledged.
  Reload();
  for (int n = 0; n < kDoctors; ++n) {
    char code[8];
    SetField(code, 8, Code("D", n));
    DoctorRecord d;
    const int32_t r = doctor_read1by_code(code, &d);
    auto it = acked.find({'D', n});
    if (r != PELMARIN_OK) {
      EXPECT_TRUE(it == acked.end()) << "acknowledged doctor D" << n << " is gone";
      continue;
    }
    const int v = StoredDoctorVersion(d);
    EXPECT_GE(v, 0) << "torn doctor D" << n;
    if (it != acked.end()) {
      EXPECT_GE(v, it->second) << "doctor D" << n;
    }
    // Its two records really are one: the ancillary record is found by its id.
    DoctorRecord by_id;
    EXPECT_EQ(doctor_read1by_ID(d.id, &by_id), PELMARIN_OK);
  }
  for (int n = 0; n < kLocations; ++n) {
    char code[8];
    SetField(code, 8, Code("L", n));
    LocationRecord l;
    const int32_t r = location_read1by_code(code, &l);
    auto it = acked.find({'L', n});
    if (r != PELMARIN_OK) {
      EXPECT_TRUE(it == acked.end()) << "acknowledged location L" << n << " is gone";
      continue;
    }
    const int v = VersionOf(Trim(l.text, 30));
    EXPECT_EQ(v & 0xFFFF, l.flags) << "location L" << n;
    if (it != acked.end()) {
      EXPECT_GE(v, it->second) << "location L" << n;
    }
  }
  AreaLocationEntry links[kLinkCodes + 2];
  const int count = ReadLinks(area, links, kLinkCodes + 2);
  auto it = acked.find({'A', 0});
  if (it != acked.end()) {
    const int v = StoredLinksVersion(links, count);
    EXPECT_GE(v, 0) << "not one whole link set";
    EXPECT_GE(v, it->second) << "an acknowledged link set was lost";
  }

  // The database is sound (a server keeps its own tables whole).
  if (!pelmarin_test::OnPostgres()) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data + PELMARIN_SQLITE_DATABASE).c_str(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // And the command's check finds nothing between the files.
  const pelmarin_test::RunResult check = pelmarin_test::RunCli({"--data", data, "check"});
  EXPECT_EQ(check.status, 0) << check;

  pelmarin_support_set_busy_timeout_ms(5000);
  Reload();
  pelmarin_support_set_data_directory(nullptr);
}

}  // namespace
