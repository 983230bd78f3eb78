// Power cuts: a writer process runs the library's writing calls on the
// power-cut layer of common/crash_vfs.h until it is killed at a random
// moment, or until the layer ends it at a chosen change (inside a
// checkpoint); the layer then undoes on disk what was not durable (all of
// it, or torn by sectors), and the data set, opened again with the real
// VFS, must hold exactly the calls before some point: every acknowledged
// call, at most the one in flight beside them, and no half of any call.
// PRAGMA integrity_check and `pelmarin check` must find nothing. With
// PELMARIN_SYNC=normal some cuts lose acknowledged calls (the latest ones,
// never leaving half of one); the layer's self-test undoes synced writes
// too, which every check must notice. (The command's cuts are in
// cli/cli_power_cut_test.cc.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_runner.h"
#include "common/crash_vfs.h"
#include "common/process.h"
#include "common/test_platform.h"
#include "common/test_util.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "standard_files.h"

namespace {

using pelmarin_test::CutModel;
using pelmarin_test::CutReport;
using pelmarin_test::SetField;

constexpr int kDoctors = 4;
constexpr int kLocations = 4;
constexpr int kLinkCodes = 6;
// Calls a writer makes at most; link values (16 bits) hold call numbers.
constexpr int kCallsPerWriter = 400;
constexpr int kBusyTimeoutMs = 20000;
constexpr char kFixedArea[] = "FIXED";

std::string Stamp(int version) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "v%07d", version);
  return buf;
}

std::string Code(const std::string& prefix, int n) { return prefix + std::to_string(n); }

// Text of a fixed field without its padding.
std::string Trim(const char* field, size_t width) {
  std::string s(field, strnlen(field, width));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int VersionOf(const std::string& stamp) {
  return stamp.size() == 8 && stamp[0] == 'v' ? std::atoi(stamp.c_str() + 1) : -1;
}

std::string VersionText(int v) {
  switch (v) {
    case -1:
      return "torn";
    case -2:
      return "none";
    case -3:
      return "unreadable";
    default:
      return "v" + std::to_string(v);
  }
}

// One version of a doctor: every field of both records (tagged fields
// included) carries the stamp, so that records from different calls show.
DoctorRecord DoctorVersion(const std::string& code, int n, int version) {
  DoctorRecord d;
  std::memset(&d, 0, sizeof d);
  SetField(d.code, 8, code);
  const std::string s = Stamp(version);
  SetField(d.id, 20, s + Code("-", n));
  SetField(d.text_a, 30, s);
  SetField(d.text_e, 20, s);
  SetField(d.tag1_text, 60, s);
  SetField(d.tag3_text, 40, s);
  SetField(d.tag7_text, 20, s);
  SetField(d.tag8_text, 10, s);
  return d;
}

// The version of a stored doctor, -1 when its fields disagree.
int StoredDoctorVersion(const DoctorRecord& d) {
  const std::string a = Trim(d.text_a, 30);
  const int v = VersionOf(a);
  if (v < 0) return -1;
  if (Trim(d.id, 20).compare(0, 8, a) != 0 || Trim(d.text_e, 20) != a ||
      Trim(d.tag1_text, 60) != a || Trim(d.tag3_text, 40) != a || Trim(d.tag7_text, 20) != a ||
      Trim(d.tag8_text, 10) != a) {
    return -1;
  }
  return v;
}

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

// The version of an area's stored link set: -1 not one whole set, -2 no
// links, -3 unreadable.
int StoredLinksVersion(int32_t area) {
  AreaLocationEntry links[kLinkCodes + 2];
  if (area_get_locations(area, links, kLinkCodes + 2) != PELMARIN_OK) return -3;
  int n = 0;
  while (n < kLinkCodes + 2 && links[n].code[0] != 0) ++n;
  if (n == 0) return -2;
  const int version = links[0].value;
  if (n != version % kLinkCodes + 1) return -1;
  for (int i = 0; i < n; ++i) {
    if (links[i].value != version || Trim(links[i].code, 8) != Code("C", i)) return -1;
  }
  return version;
}

// ---- The writer's calls and what they leave -------------------------------------
//
// Call number i belongs to cycle c = i / 8 and does, by i % 8:
//   0  doctor c % 4 written (inserted the first time), its code kept
//   1  location c % 4 written
//   2  the links of area FIXED replaced
//   3  area N<c> created
//   4  the links of area N<c> replaced
//   5  doctor (c + 2) % 4 written, its code changed between D<n> and E<n>
//   6  area N<c> renamed R<c>, its text changed
//   7  area R<c-1> deleted, with its links
// Each call's stamp is its number.

constexpr int kCallsPerCycle = 8;

struct Model {
  struct Doctor {
    bool exists = false;
    char letter = 'D';
    int version = 0;
  };
  struct Area {
    std::string name;
    int text = 0;
    int links = -2;
  };
  Doctor doctors[kDoctors];
  int locations[kLocations] = {-2, -2, -2, -2};
  int fixed_links = -2;
  std::map<int, Area> areas;  // by cycle

  void Apply(int call) {
    const int c = call / kCallsPerCycle;
    switch (call % kCallsPerCycle) {
      case 0:
      case 5: {
        Doctor& d = doctors[(call % kCallsPerCycle == 0 ? c : c + 2) % kDoctors];
        if (call % kCallsPerCycle == 5 && d.exists) d.letter = d.letter == 'D' ? 'E' : 'D';
        d.exists = true;
        d.version = call;
        break;
      }
      case 1:
        locations[c % kLocations] = call;
        break;
      case 2:
        fixed_links = call;
        break;
      case 3:
        areas[c] = Area{Code("N", c), call, -2};
        break;
      case 4:
        areas[c].links = call;
        break;
      case 6:
        areas[c].name = Code("R", c);
        areas[c].text = call;
        break;
      default:
        areas.erase(c - 1);
        break;
    }
  }

  std::string Render() const {
    std::set<std::string> lines;
    for (int n = 0; n < kDoctors; ++n) {
      if (doctors[n].exists) {
        lines.insert("doctor " + Code(std::string(1, doctors[n].letter), n) + " " +
                     VersionText(doctors[n].version));
      }
    }
    for (int n = 0; n < kLocations; ++n) {
      if (locations[n] >= 0)
        lines.insert("location " + Code("L", n) + " " + VersionText(locations[n]));
    }
    lines.insert(std::string("area ") + kFixedArea + " links " + VersionText(fixed_links));
    for (const auto& a : areas) {
      lines.insert("area " + a.second.name + " text " + VersionText(a.second.text) + " links " +
                   VersionText(a.second.links));
    }
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
};

// What the data set holds, read through the library in the terms of
// Model::Render, with whatever is not one whole call's work marked.
std::string StoredState() {
  std::set<std::string> lines;
  for (int n = 0; n < kDoctors; ++n) {
    for (const char* letter : {"D", "E"}) {
      const std::string code = Code(letter, n);
      char key[8];
      SetField(key, 8, code);
      DoctorRecord d;
      const int32_t r = doctor_read1by_code(key, &d);
      if (r == PELMARIN_NOT_FOUND) continue;
      std::string line = "doctor " + code + " ";
      line += r == PELMARIN_OK ? VersionText(StoredDoctorVersion(d)) : "read " + std::to_string(r);
      // Its two records are one: the ancillary record, found by its id,
      // belongs to it.
      DoctorRecord by_id;
      if (r == PELMARIN_OK &&
          (doctor_read1by_ID(d.id, &by_id) != PELMARIN_OK || Trim(by_id.code, 8) != code)) {
        line += " (not found by its id)";
      }
      lines.insert(line);
    }
  }
  for (int n = 0; n < kLocations; ++n) {
    char key[8];
    SetField(key, 8, Code("L", n));
    LocationRecord l;
    const int32_t r = location_read1by_code(key, &l);
    if (r == PELMARIN_NOT_FOUND) continue;
    int v = r == PELMARIN_OK ? VersionOf(Trim(l.text, 30)) : -3;
    if (v >= 0 && l.flags != static_cast<uint16_t>(v)) v = -1;
    lines.insert("location " + Code("L", n) + " " + VersionText(v));
  }
  AreaRecord areas[16];
  char start[20];
  SetField(start, 20, "");
  if (area_list1(PELMARIN_LIST_FIRST, start, areas, 16) != PELMARIN_OK) {
    lines.insert("areas unreadable");
  }
  for (const AreaRecord& a : areas) {
    if (a.unique == 0) break;
    const std::string name = Trim(a.name, 20);
    const std::string links = VersionText(StoredLinksVersion(a.unique));
    if (name == kFixedArea) {
      lines.insert("area " + name + " links " + links);
    } else {
      lines.insert("area " + name + " text " + VersionText(VersionOf(Trim(a.text, 60))) +
                   " links " + links);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

int32_t AreaNumber(const std::string& name) {
  char key[20];
  SetField(key, 20, name);
  AreaRecord a;
  return area_read1by_name(key, &a) == PELMARIN_OK ? a.unique : 0;
}

// Makes call number `call` on a data set in the state `m` left. The
// library's result, or 100 when the state is not what the model says.
int32_t MakeCall(const Model& m, int call) {
  const int c = call / kCallsPerCycle;
  char blank[8];
  SetField(blank, 8, "");
  switch (call % kCallsPerCycle) {
    case 0:
    case 5: {
      const int n = (call % kCallsPerCycle == 0 ? c : c + 2) % kDoctors;
      const Model::Doctor& d = m.doctors[n];
      char letter = d.letter;
      if (call % kCallsPerCycle == 5 && d.exists) letter = letter == 'D' ? 'E' : 'D';
      char old_code[8];
      SetField(old_code, 8, d.exists ? Code(std::string(1, d.letter), n) : "");
      DoctorRecord r = DoctorVersion(Code(std::string(1, letter), n), n, call);
      return doctor_write1_code(old_code, &r);
    }
    case 1: {
      const int n = c % kLocations;
      LocationRecord l;
      SetField(l.code, 8, Code("L", n));
      l.flags = static_cast<uint16_t>(call);
      SetField(l.text, 30, Stamp(call));
      char old_code[8];
      SetField(old_code, 8, m.locations[n] >= 0 ? Code("L", n) : "");
      return location_write1_code(old_code, &l);
    }
    case 2:
    case 4: {
      const int32_t area = AreaNumber(call % kCallsPerCycle == 2 ? kFixedArea : Code("N", c));
      if (area == 0) return 100;
      const std::vector<AreaLocationEntry> links = LinksOf(call);
      return area_set_locations(area, links.data(), static_cast<int32_t>(links.size()));
    }
    case 3:
    case 6: {
      AreaRecord a;
      std::memset(&a, 0, sizeof a);
      if (call % kCallsPerCycle == 6) {
        a.unique = AreaNumber(Code("N", c));
        if (a.unique == 0) return 100;
      }
      SetField(a.name, 20, Code(call % kCallsPerCycle == 3 ? "N" : "R", c));
      SetField(a.text, 60, Stamp(call));
      return area_write1(&a);
    }
    default: {
      if (m.areas.count(c - 1) == 0) return PELMARIN_OK;  // the first cycle deletes nothing
      const int32_t area = AreaNumber(Code("R", c - 1));
      return area == 0 ? 100 : area_delete_unique(area);
    }
  }
}

void Reload() {
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
  pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
}

void LoadOn(const std::string& data) {
  pelmarin_support_set_data_directory(data.c_str());
  pelmarin_support_set_busy_timeout_ms(kBusyTimeoutMs);
  Reload();
}

// Child role, argument data set: exit status 0 when the support library's
// database opens go through a layer this program installs as SQLite's
// default, 1 when they do not (the support library has a SQLite of its own).
PELMARIN_CHILD_ROLE(CrashLayerProbe) {
  if (args.size() != 1) return 2;
  std::string why;
  if (!pelmarin_test::InstallCrashVfs(pelmarin_test::CrashVfsOptions(), true, &why)) return 3;
  LoadOn(args[0]);
  char code[8];
  SetField(code, 8, "D0");
  DoctorRecord d;
  doctor_read1by_code(code, &d);
  return pelmarin_test::CrashVfsDatabaseOpens() > 0 ? 0 : 1;
}

struct Ack {
  int32_t call;
};

// The SQLite connections this process has open (every one gets a function
// whose destructor tells its close), so that a writer can look at the
// support library's connection and change its sync setting.
std::set<sqlite3*>& Connections() {
  static std::set<sqlite3*>* connections = new std::set<sqlite3*>;
  return *connections;
}

void ForgetConnection(void* db) { Connections().erase(static_cast<sqlite3*>(db)); }

void NoFunction(sqlite3_context*, int, sqlite3_value**) {}

int NoteConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  Connections().insert(db);
  sqlite3_create_function_v2(db, "pelmarin_test_connection", 0, SQLITE_UTF8, db, NoFunction,
                             nullptr, nullptr, ForgetConnection);
  return SQLITE_OK;
}

// A pragma's value on a connection, "" when it gives none.
std::string PragmaValue(sqlite3* db, const std::string& pragma) {
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, ("PRAGMA " + pragma).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

// The open connections on the data set's database.
std::vector<sqlite3*> DataSetConnections() {
  std::vector<sqlite3*> found;
  for (sqlite3* db : Connections()) {
    const char* name = sqlite3_db_filename(db, "main");
    const std::string file = name != nullptr ? name : "";
    const std::string suffix = std::string("/") + PELMARIN_SQLITE_DATABASE;
    if (file.size() > suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(db);
    }
  }
  return found;
}

// Child role, arguments data set, first call, checkpoints ("1": after each
// call a checkpoint of a random mode from a connection of its own), sync
// ("-": as the support library sets it; else the value of PRAGMA
// synchronous its connection is given), pause (microseconds after each
// acknowledgement), journal (the journal mode the data set must be in): on
// the power-cut layer its environment configures, makes the calls from
// `first` on, acknowledging each that returned 0, until it is killed or
// stopped.
PELMARIN_CHILD_ROLE(PowerCutWriter) {
  if (args.size() != 6) return 2;
  sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(NoteConnection));
  pelmarin_test::CrashVfsOptions options;
  std::string why;
  if (!pelmarin_test::CrashVfsOptionsFromEnvironment(&options) ||
      !pelmarin_test::InstallCrashVfs(options, true, &why)) {
    std::fprintf(stderr, "power-cut writer: no layer: %s\n", why.c_str());
    return 3;
  }
  const std::string& data = args[0];
  LoadOn(data);
  const int first = std::atoi(args[1].c_str());
  Model m;
  for (int call = 0; call < first; ++call) m.Apply(call);
  sqlite3* checkpointer = nullptr;
  if (args[2] == "1") {
    if (sqlite3_open_v2((data + PELMARIN_SQLITE_DATABASE).c_str(), &checkpointer,
                        SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      return 4;
    }
    sqlite3_busy_timeout(checkpointer, kBusyTimeoutMs);
    sqlite3_exec(checkpointer, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  }
  static const char* const kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
  const std::string& sync = args[3];
  const int pause_us = std::atoi(args[4].c_str());
  const std::string& journal = args[5];
  std::mt19937 random(static_cast<unsigned>(first));
  // A lookup opens the data set (the library opens its files at its first
  // call), so that its connection is there to be looked at from the first
  // writing call on.
  char code[8];
  SetField(code, 8, "D0");
  DoctorRecord d;
  doctor_read1by_code(code, &d);
  if (DataSetConnections().empty()) {
    std::fprintf(stderr, "power-cut writer: no connection on the data set\n");
    return 12;
  }
  for (int call = first; call < first + kCallsPerWriter; ++call) {
    // The data set is in the journal mode asked for, with the sync setting
    // asked for.
    for (sqlite3* db : DataSetConnections()) {
      if (PragmaValue(db, "journal_mode") != journal) {
        std::fprintf(stderr, "power-cut writer: the journal mode is %s, not %s\n",
                     PragmaValue(db, "journal_mode").c_str(), journal.c_str());
        return 11;
      }
      if (sync != "-") sqlite3_exec(db, ("PRAGMA synchronous = " + sync).c_str(), 0, 0, 0);
    }
    const int32_t result = MakeCall(m, call);
    if (result != PELMARIN_OK) {
      std::fprintf(stderr, "power-cut writer: call %d gave %d\n", call, result);
      return 10;
    }
    m.Apply(call);
    const Ack ack{call};
    if (!pelmarin_test::parent::Send(&ack, sizeof ack)) return 5;
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    if (checkpointer != nullptr) {
      const std::string sql = std::string("PRAGMA wal_checkpoint(") + kModes[random() % 4] + ")";
      sqlite3_exec(checkpointer, sql.c_str(), nullptr, nullptr, nullptr);
    }
  }
  return 0;
}

// Why the power-cut layer cannot reach the support library's databases
// here, or "".
std::string LayerUnreachable() {
  static const std::string why = [] {
    pelmarin_test::TempDir dir;
    const std::string data = dir.path() + "/";
    std::string failed;
    if (pelmarin_tools::CreateStandardFiles(data, &failed) != 0) return std::string("no data set");
    pelmarin_test::Child probe;
    if (!probe.StartRole("CrashLayerProbe", {data})) return std::string("no probe");
    const int status = probe.Wait();
    if (status == 0) return std::string();
    return std::string(
               "the support library does not open its databases through the SQLite this test "
               "program registers its power-cut layer in (it carries a SQLite of its own, as the "
               "Windows DLL does); probe status ") +
           std::to_string(status);
  }();
  return why;
}

#define PELMARIN_REQUIRE_CRASH_LAYER()                       \
  do {                                                       \
    const std::string pelmarin_why = LayerUnreachable();     \
    if (!pelmarin_why.empty()) GTEST_SKIP() << pelmarin_why; \
  } while (0)

bool IntegrityOk(const std::string& db_path, std::string* result) {
  sqlite3* db = nullptr;
  *result = "cannot open";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      *result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return *result == "ok";
}

// ---- Cuts in the middle of the library's calls ----------------------------------

enum class Expect {
  kNoneLost,            // every acknowledged call survives every cut
  kSomeRoundLoses,      // some cut loses acknowledged calls (the latest ones)
  kEveryRoundLosesAll,  // each cut loses every call of its round
};

struct CutCase {
  const char* name;
  const char* sync;              // PELMARIN_SYNC of the writer
  std::vector<CutModel> models;  // taken in turn, round by round
  bool checkpoints;              // the writer runs a checkpoint after each call
  // The data set lies on a share (a FUSE mount), where it uses the
  // rollback journal; else on the local disk, with the WAL.
  bool on_share;
  // "": the writer's connection syncs as the support library sets it; else
  // the PRAGMA synchronous value the writer gives it instead.
  const char* sync_pragma;
  int pause_us;  // the writer waits this long after each acknowledged call
  // 0: the writer is killed at a random moment; else the layer stops it
  // before a random one of the first stop_within changes to these files.
  unsigned stop_files;
  long stop_within;
  int rounds;
  Expect expect;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public ::testing::TestWithParam<CutCase> {
 protected:
  void SetUp() override {
    PELMARIN_REQUIRE_CRASH_LAYER();
    data_ = dir_.path() + "/";
    logs_dir_ = logs_.path();
    if (GetParam().on_share) {
      // The share shows the folder "server". The log lies on it too, so
      // that the layer's graveyard is on the same file system.
      const std::string server = dir_.File("server"), share = dir_.File("share");
      ASSERT_TRUE(std::filesystem::create_directories(server + "/data"));
      ASSERT_TRUE(std::filesystem::create_directories(server + "/logs"));
      ASSERT_TRUE(std::filesystem::create_directory(share));
      mount_.reset(new pelmarin_test::FuseMount(server, share));
      if (!mount_->mounted()) {
        GTEST_SKIP() << "the rollback journal is what a data set on a share uses, and there is "
                        "no FUSE mount here to make one: "
                     << mount_->why();
      }
      data_ = share + "/data/";
      logs_dir_ = share + "/logs";
    }
    pelmarin_test::CreateStandardFilesOrFail(data_);
    LoadOn(data_);
    AreaRecord a;
    std::memset(&a, 0, sizeof a);
    SetField(a.name, 20, kFixedArea);
    ASSERT_EQ(area_write1(&a), PELMARIN_OK);
    // The linked codes are locations, so that the files agree.
    for (int i = 0; i < kLinkCodes; ++i) {
      LocationRecord l;
      SetField(l.code, 8, Code("C", i));
      l.flags = 0;
      SetField(l.text, 30, "linked");
      char blank[8];
      SetField(blank, 8, "");
      ASSERT_EQ(location_write1_code(blank, &l), PELMARIN_OK);
    }
    Reload();  // closes the data set: the writer has it to itself
  }
  void TearDown() override {
    pelmarin_support_set_busy_timeout_ms(5000);
    Reload();
    pelmarin_support_set_data_directory(nullptr);
    mount_.reset();
  }

  pelmarin_test::TempDir dir_;
  pelmarin_test::TempDir logs_;
  std::unique_ptr<pelmarin_test::FuseMount> mount_;  // unmounted before dir_ goes
  std::string data_, logs_dir_;
};

TEST_P(PowerCutTest, TheDataSetHoldsTheCallsUpToSomePointWholeAndNothingHalfDone) {
  const CutCase& c = GetParam();
  std::mt19937 random(20261224);
  Model base;    // the state the last cut left
  int next = 0;  // the first call of the next writer
  int rounds_losing = 0, rounds_losing_all = 0, rounds_with_acks = 0, stops = 0, lost_total = 0;
  int acks_total = 0, most_lost = 0;
  for (int round = 0; round < c.rounds; ++round) {
    const CutModel model = c.models[static_cast<size_t>(round) % c.models.size()];
    pelmarin_test::CrashVfsOptions options;
    options.log_path = logs_dir_ + "/log" + std::to_string(round);
    if (c.stop_files != 0) {
      options.stop_at = 1 + static_cast<long>(random() % static_cast<unsigned>(c.stop_within));
      options.stop_files = c.stop_files;
    }
    std::map<std::string, std::string> env = pelmarin_test::CrashVfsEnvironment(options);
    env["PELMARIN_SYNC"] = c.sync;
    // The support library's notice that a share takes the rollback journal.
    env["PELMARIN_NOTICE_LOG"] = logs_.File("notices.log");
    pelmarin_test::Child writer;
    ASSERT_TRUE(writer.StartRole("PowerCutWriter",
                                 {data_, std::to_string(next), c.checkpoints ? "1" : "0",
                                  *c.sync_pragma != '\0' ? c.sync_pragma : "-",
                                  std::to_string(c.pause_us), c.on_share ? "delete" : "wal"},
                                 env));
    int last = next - 1;  // the last call acknowledged
    Ack ack;
    if (c.stop_files == 0 && writer.ReadExactly(&ack, sizeof ack)) {
      // Killed at a random moment after its first acknowledged call.
      last = ack.call;
      std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 15000));
      writer.Kill();
    }
    while (writer.ReadExactly(&ack, sizeof ack)) last = ack.call;
    const int status = writer.Wait();
    if (status == pelmarin_test::kPowerCutExitStatus) ++stops;
    ASSERT_TRUE(status == pelmarin_test::kKilledStatus ||
                status == pelmarin_test::kPowerCutExitStatus || status == 0)
        << "writer status " << status;
    const int acks = last - next + 1;
    acks_total += acks;

    CutReport report;
    std::string error;
    ASSERT_TRUE(
        pelmarin_test::ApplyPowerCut(options.log_path, model, round * 7919u + 1, &report, &error))
        << error;
    SCOPED_TRACE("round " + std::to_string(round) + ", calls " + std::to_string(next) + " to " +
                 std::to_string(last) + " acknowledged; cut: " + report.ToString());

    // The data set must be the state after some number of whole calls:
    // after `last`, or after the call in flight, or (losses) an earlier one.
    Reload();
    const std::string stored = StoredState();
    Reload();  // closed again before the files are checked and cut
    Model m = base;
    std::vector<std::string> states = {m.Render()};
    for (int call = next; call <= last + 1; ++call) {
      m.Apply(call);
      states.push_back(m.Render());
    }
    int whole = -1;  // index in states of the state found
    for (int i = static_cast<int>(states.size()) - 1; i >= 0 && whole < 0; --i) {
      if (states[static_cast<size_t>(i)] == stored) whole = i;
    }
    ASSERT_GE(whole, 0) << "the data set is no state after whole calls; it holds\n"
                        << stored << "after the last acknowledged call it would hold\n"
                        << states[states.size() - 2];
    const int reached = next - 1 + whole;  // the last call whose work is there
    const int lost = std::max(0, last - reached);
    if (acks > 0) ++rounds_with_acks;
    if (lost > 0) ++rounds_losing;
    if (acks > 0 && lost == acks) ++rounds_losing_all;
    lost_total += lost;
    most_lost = std::max(most_lost, lost);
    if (c.expect == Expect::kNoneLost) {
      EXPECT_EQ(lost, 0) << "acknowledged calls lost";
    }

    std::string integrity;
    EXPECT_TRUE(IntegrityOk(data_ + PELMARIN_SQLITE_DATABASE, &integrity)) << integrity;
    const pelmarin_test::RunResult check = pelmarin_test::RunCli({"--data", data_, "check"});
    EXPECT_EQ(check.status, 0) << check;

    base = Model();
    for (int call = 0; call <= reached; ++call) base.Apply(call);
    next = reached + 1;
    if (HasFatalFailure()) return;
  }
  std::printf(
      "%s: %d rounds, %d calls acknowledged, %d lost (at most %d in one cut), %d rounds "
      "losing, %d stopped by the layer\n",
      c.name, c.rounds, acks_total, lost_total, most_lost, rounds_losing, stops);
  EXPECT_GT(acks_total, 0);
  switch (c.expect) {
    case Expect::kNoneLost:
      break;
    case Expect::kSomeRoundLoses:
      EXPECT_GT(rounds_losing, 0) << "no cut lost an acknowledged call";
      break;
    case Expect::kEveryRoundLosesAll:
      EXPECT_EQ(rounds_losing_all, rounds_with_acks) << "a cut that undid everything kept a call";
      break;
  }
  if (c.stop_files != 0) {
    EXPECT_GT(stops, c.rounds / 2) << "too few writers reached their stop";
  }
}

const CutCase kCutCases[] = {
    {"DurableCommits",
     "full",
     {CutModel::kLoseUnsynced, CutModel::kTorn},
     false,
     false,
     "",
     0,
     0,
     0,
     30,
     Expect::kNoneLost},
    // Database writes come from checkpoints alone: each cut falls inside one.
    {"InsideCheckpoints",
     "full",
     {CutModel::kTorn, CutModel::kLoseUnsynced},
     true,
     false,
     "",
     0,
     pelmarin_test::kCrashDatabaseFile,
     60,
     30,
     Expect::kNoneLost},
    // Stops at WAL writes, syncs and truncations too, between checkpoints.
    {"AtAnyChange",
     "full",
     {CutModel::kLoseUnsynced, CutModel::kTorn},
     true,
     false,
     "",
     0,
     pelmarin_test::kCrashAnyFile,
     300,
     30,
     Expect::kNoneLost},
    // Commits that do not wait for the disk: a cut loses the latest calls,
    // never half of one. Each round has acknowledged calls since its last
    // checkpoint, so that a dozen rounds without a loss would be a fault.
    {"CommitsWithoutWaiting",
     "normal",
     {CutModel::kLoseUnsynced},
     false,
     false,
     "",
     0,
     0,
     0,
     12,
     Expect::kSomeRoundLoses},
    // The layer's self-test: undoing synced writes too must lose every call.
    {"SelfTestUndoingSyncedWrites",
     "full",
     {CutModel::kLoseSyncedToo},
     false,
     false,
     "",
     0,
     0,
     0,
     8,
     Expect::kEveryRoundLosesAll},
    // On a share, in the rollback journal: a commit is durable once its
    // journal's deletion is, which the sync setting makes durable with the
    // directory. The writer pauses after each call, as a host does between
    // calls, longer than the parent waits before the kill: each cut comes
    // after an acknowledged call, with the deletion of its journal the
    // latest change.
    {"RollbackJournalOnAShare",
     "full",
     {CutModel::kLoseUnsynced, CutModel::kTorn},
     false,
     true,
     "",
     20000,
     0,
     0,
     16,
     Expect::kNoneLost},
    // Stops at the journal's creation, writes, syncs and deletion, and the
    // database's writes and syncs.
    {"RollbackJournalAtAnyChange",
     "full",
     {CutModel::kTorn, CutModel::kLoseUnsynced},
     false,
     true,
     "",
     0,
     pelmarin_test::kCrashAnyFile,
     200,
     16,
     Expect::kNoneLost},
    // A check of the cases above: with FULL, which leaves the directory
    // unsynced after the journal's deletion, a cut after an acknowledged
    // call brings the journal back, which rolls the call back. A dozen
    // rounds cut in a pause without a loss would mean the cases above could
    // not see one.
    {"RollbackJournalSyncedOnlyWithFull",
     "full",
     {CutModel::kLoseUnsynced},
     false,
     true,
     "FULL",
     20000,
     0,
     0,
     12,
     Expect::kSomeRoundLoses},
};

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
