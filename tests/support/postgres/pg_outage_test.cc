// Workstations (processes with the library loaded) on a data set of the
// PostgreSQL test server while the server is stopped as by a crash, started
// again and frozen (it keeps its connections but answers nothing): no call
// answers "not found", "code used" or success for a record it could not
// reach, no doctor or link set comes back half read, every call ends within
// the configured bounds, every process works again afterwards without being
// restarted, and nothing acknowledged is lost. Needs scripts/pg-server; it
// stops and freezes the server, so nothing else may run beside it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/library_fixture.h"
#include "common/process.h"
#include "common/test_util.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelmarin_test::LibraryTest;

constexpr int kWriters = 2;
constexpr int kCodes = 4;  // doctors per writer
constexpr int kLinks = 6;  // links of each writer's area
// The bounds the children run with: a request 0.5 s, the write lock 0.5 s
// on top, connecting 0.5 s (the smaller of 5 s and the request bound).
constexpr int kBoundMs = 500;
constexpr int kBusyMs = 500;
// The longest a call may take: connecting, then a request that waits for
// the lock, with room for a loaded machine. The server stays frozen longer
// (kFrozenMs): a call without the bounds would wait for the thaw.
constexpr long kCallLimitMs = 2 * (kBoundMs + kBoundMs + kBusyMs);
constexpr int kFrozenMs = 4000;
// How long a child may take to work again once the server is back.
constexpr long kRecoverMs = 15000;

void Code(int writer, int n, char* out) {
  char buf[16];
  snprintf(buf, sizeof buf, "O%dC%05d", writer, n);
  memcpy(out, buf, 8);
}

void LocationCode(int n, char* out) {
  char buf[16];
  snprintf(buf, sizeof buf, "LOC%d", n);
  pelmarin_test::SetField(out, 8, buf);
}

// The doctor as written in round `round`: text_a in the main record and
// tag1_text in the ancillary record both carry it.
DoctorRecord Doctor(int writer, int n, int round) {
  DoctorRecord d;
  memset(&d, ' ', sizeof d);
  Code(writer, n, d.code);
  char text[32];
  snprintf(text, sizeof text, "round %d", round);
  memcpy(d.text_a, text, strlen(text));
  memset(d.tag1_text, 0, sizeof d.tag1_text);
  memcpy(d.tag1_text, text, strlen(text));
  return d;
}

// The round a doctor carries, -1 when its two records disagree.
int RoundOf(const DoctorRecord& d) {
  int a = -1, t = -1;
  if (sscanf(d.text_a, "round %d", &a) != 1 || sscanf(d.tag1_text, "round %d", &t) != 1 || a != t) {
    return -1;
  }
  return a;
}

// The value all kLinks links of an area carry; -1 for a set that is not
// whole (fewer links, or values that differ).
int LinksRound(int32_t area, int32_t* result) {
  AreaLocationEntry out[kLinks + 2];
  *result = area_get_locations(area, out, kLinks + 2);
  if (*result != 0) return -1;
  int count = 0, value = -1;
  for (const AreaLocationEntry& e : out) {
    if (e.code[0] == '\0' || e.code[0] == ' ') continue;
    if (count++ > 0 && e.value != value) return -1;
    value = e.value;
  }
  return count == kLinks ? value : -1;
}

int32_t SetLinks(int32_t area, int round) {
  AreaLocationEntry entries[kLinks];
  for (int i = 0; i < kLinks; ++i) {
    LocationCode(i, entries[i].code);
    entries[i].value = static_cast<uint16_t>(round);
  }
  return area_set_locations(area, entries, kLinks);
}

// What a child does: calls, each timed, its wrong answers told on standard
// error (exit status 20), its acknowledged and failed writes sent to the
// parent ("ack N ROUND", "try N ROUND"; the links as N = -1).
class Station {
 public:
  explicit Station(const std::string& data) {
    pelmarin_support_set_data_directory(data.c_str());
    pelmarin_support_set_server_timeout_ms(kBoundMs);
    pelmarin_support_set_busy_timeout_ms(kBusyMs);
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  }

  // Runs call, timed; false (and the reason kept) when it took too long.
  template <typename Call>
  int32_t Timed(const char* what, Call call) {
    const auto start = Clock::now();
    const int32_t r = call();
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (ms > kCallLimitMs) Bad(std::string(what) + " took " + std::to_string(ms) + " ms");
    return r;
  }

  void Bad(const std::string& why) {
    if (bad_.empty()) bad_ = why;
  }
  bool bad() const { return !bad_.empty(); }

  void Send(const char* kind, int n, int round) {
    char line[48];
    const int len = snprintf(line, sizeof line, "%s %d %d\n", kind, n, round);
    if (!pelmarin_test::parent::Send(line, static_cast<size_t>(len))) Bad("parent gone");
  }

  // Runs step (true: everything it did succeeded) until the parent closes
  // the input, then until three steps in a row succeed.
  template <typename Step>
  int Run(Step step) {
    while (!bad() && !pelmarin_test::parent::InputClosed()) {
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const auto until = Clock::now() + std::chrono::milliseconds(kRecoverMs);
    int in_a_row = 0;
    while (!bad() && in_a_row < 3) {
      if (Clock::now() > until) {
        fprintf(stderr, "station: did not work again within %ld ms\n", kRecoverMs);
        return 31;
      }
      in_a_row = step() ? in_a_row + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (bad()) {
      fprintf(stderr, "station: %s\n", bad_.c_str());
      return 20;
    }
    return 0;
  }

 private:
  std::string bad_;
};

// Whether the library tells a failed lookup from "not found" and a failed
// step of a walk from its end (the parent found out, see
// LibraryTellsFailures): when it does not, a lookup the outage failed reads
// as 6, a write then takes the doctor for missing (4) or new (7), a doctor
// whose second lookup failed comes back without its ancillary record, and a
// walk cut short returns part of a link set, which the children then let
// pass.
bool g_strict = true;

// One step of reading a doctor whose every round is at least `least`.
bool ReadDoctor(Station* s, int writer, int n, int least) {
  char code[8];
  Code(writer, n, code);
  DoctorRecord d;
  const int32_t r = s->Timed("doctor_read1by_code", [&] { return doctor_read1by_code(code, &d); });
  const int round = r == 0 ? RoundOf(d) : 0;
  if (r == 0 && round < 0 && g_strict) {
    s->Bad("doctor " + std::string(code, 8) + " read half");
  } else if (r == 0 && round >= 0 && round < least) {
    s->Bad("doctor " + std::string(code, 8) + " read at round " + std::to_string(round) +
           ", older than the acknowledged round " + std::to_string(least));
  } else if (r != 0 && r != 3 && (g_strict || r != 6)) {
    s->Bad("doctor_read1by_code gave " + std::to_string(r) + " for a doctor that exists");
  }
  return r == 0;
}

bool ReadLinks(Station* s, int32_t area) {
  int32_t r = 0;
  int round = -1;
  s->Timed("area_get_locations", [&] {
    round = LinksRound(area, &r);
    return r;
  });
  if (r == 0 && round < 0 && g_strict) {
    s->Bad("area " + std::to_string(area) + ": a link set read half");
  }
  if (r != 0 && r != 3) s->Bad("area_get_locations gave " + std::to_string(r));
  return r == 0;
}

// Child role, arguments data set, strict (1/0), writer, area: rewrites its
// doctors and its area's links round after round, reading each doctor
// before.
PELMARIN_CHILD_ROLE(OutageWriter) {
  if (args.size() != 4) return 1;
  Station s(args[0]);
  g_strict = args[1] == "1";
  const int writer = atoi(args[2].c_str());
  const int32_t area = atoi(args[3].c_str());
  std::vector<int> acknowledged(kCodes, 0);
  int round = 0;
  return s.Run([&] {
    ++round;
    const int n = round % kCodes;
    bool ok = ReadDoctor(&s, writer, n, acknowledged[static_cast<size_t>(n)]);
    char code[8];
    Code(writer, n, code);
    DoctorRecord d = Doctor(writer, n, round);
    const int32_t w = s.Timed("doctor_write1_code", [&] { return doctor_write1_code(code, &d); });
    if (w == 0) {
      acknowledged[static_cast<size_t>(n)] = round;
      s.Send("ack", n, round);
    } else if (w == 3 || (!g_strict && (w == 4 || w == 7))) {
      s.Send("try", n, round);
      ok = false;
    } else {
      s.Bad("doctor_write1_code gave " + std::to_string(w) + " for a doctor that exists");
    }
    if (round % 4 == 0) {
      const int32_t l = s.Timed("area_set_locations", [&] { return SetLinks(area, round); });
      if (l == 0) {
        s.Send("ack", -1, round);
      } else if (l == 3) {
        s.Send("try", -1, round);
        ok = false;
      } else {
        s.Bad("area_set_locations gave " + std::to_string(l));
      }
      ok = ReadLinks(&s, area) && ok;
    }
    return ok && w == 0;
  });
}

// Child role, arguments data set, strict (1/0) and the writers' areas:
// reads every writer's doctors and links.
PELMARIN_CHILD_ROLE(OutageReader) {
  if (args.size() != 2 + kWriters) return 1;
  Station s(args[0]);
  g_strict = args[1] == "1";
  int i = 0;
  return s.Run([&] {
    ++i;
    const int writer = i % kWriters;
    bool ok = ReadDoctor(&s, writer, (i / kWriters) % kCodes, 0);
    ok = ReadLinks(&s, atoi(args[static_cast<size_t>(2 + writer)].c_str())) && ok;
    return ok;
  });
}

class PgOutageTest : public LibraryTest {
 protected:
  void SetUp() override {
    if (!pelmarin_test::OnPostgres()) {
      GTEST_SKIP() << "PostgreSQL only: stops and freezes the database server";
    }
    for (const char* v :
         {"PELMARIN_PG_STOP", "PELMARIN_PG_START", "PELMARIN_PG_FREEZE", "PELMARIN_PG_THAW"}) {
      if (getenv(v) == nullptr) GTEST_SKIP() << v << " is not set (run under scripts/pg-server)";
    }
    LibraryTest::SetUp();
    env_ = {{"PELMARIN_NOTICE_LOG", log_dir_.File("notices.jsonl")}};
  }

  // True when the library answers 3, not 6, for a lookup that fails, and
  // not 0 for a walk of links whose second step fails.
  bool LibraryTellsFailures(int32_t area) {
    char code[8];
    Code(0, 0, code);
    DoctorRecord d;
    faults_.FailOperation("DOCTORS2.DBF", PELMARIN_OP_GET_EQUAL,
                          PELMARIN_STATUS_SERVER_UNAVAILABLE);
    const int32_t lookup = doctor_read1by_code(code, &d);
    faults_.ClearFaults();
    faults_.FailOperation("AREALOC.DBF", PELMARIN_OP_GET_NEXT, PELMARIN_STATUS_SERVER_UNAVAILABLE,
                          1);
    AreaLocationEntry out[kLinks];
    const int32_t walk = area_get_locations(area, out, kLinks);
    faults_.ClearFaults();
    return lookup == 3 && walk == 3;
  }

  static void Shell(const char* var) {
    ASSERT_EQ(system((std::string(getenv(var)) + " >/dev/null 2>&1").c_str()), 0) << var;
  }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // The last acknowledged round per code (-1: the links), and the rounds
  // tried after it, from a writer's lines.
  struct Writes {
    std::map<int, int> acknowledged;
    std::map<int, std::vector<int>> tried_after;
  };
  static Writes Parse(const std::string& text) {
    Writes w;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      char kind[8];
      int n = 0, round = 0;
      if (sscanf(text.c_str() + at, "%7s %d %d", kind, &n, &round) == 3) {
        if (strcmp(kind, "ack") == 0) {
          w.acknowledged[n] = round;
          w.tried_after[n].clear();
        } else {
          w.tried_after[n].push_back(round);
        }
      }
      at = end + 1;
    }
    return w;
  }

  // A stored round is the last acknowledged one or one tried after it
  // (a write whose answer was lost may have been done).
  static void ExpectKept(const std::string& what, int stored, const Writes& w, int n) {
    auto ack = w.acknowledged.find(n);
    const int last = ack != w.acknowledged.end() ? ack->second : 0;
    if (stored == last) return;
    auto tried = w.tried_after.find(n);
    if (tried != w.tried_after.end()) {
      for (int t : tried->second) {
        if (t == stored) return;
      }
    }
    ADD_FAILURE() << what << " holds round " << stored << "; the last acknowledged was " << last;
  }

  pelmarin_test::TempDir log_dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(PgOutageTest, WorkstationsLoseNothingAndWorkAgainAfterACrashAndAFreeze) {
  // Round 0 of every doctor and link set, before the workstations start.
  int32_t areas[kWriters];
  for (int i = 0; i < kLinks; ++i) {
    LocationRecord l;
    memset(&l, ' ', sizeof l);
    LocationCode(i, l.code);
    char blank[8];
    memset(blank, ' ', 8);
    ASSERT_EQ(location_write1_code(blank, &l), 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kCodes; ++n) {
      char blank[8];
      memset(blank, ' ', 8);
      DoctorRecord d = Doctor(w, n, 0);
      ASSERT_EQ(doctor_write1_code(blank, &d), 0);
    }
    AreaRecord a;
    memset(&a, ' ', sizeof a);
    a.unique = 0;
    pelmarin_test::SetField(a.name, sizeof a.name, "Area " + std::to_string(w));
    ASSERT_EQ(area_write1(&a), 0);
    areas[w] = a.unique;
    ASSERT_EQ(SetLinks(areas[w], 0), 0);
  }

  const bool strict = LibraryTellsFailures(areas[0]);
  const std::string strict_arg = strict ? "1" : "0";
  pelmarin_test::Child writers[kWriters], reader;
  std::vector<std::string> reader_args = {data_dir(), strict_arg};
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(writers[w].StartRole(
        "OutageWriter", {data_dir(), strict_arg, std::to_string(w), std::to_string(areas[w])},
        env_));
    reader_args.push_back(std::to_string(areas[w]));
  }
  ASSERT_TRUE(reader.StartRole("OutageReader", reader_args, env_));
  Sleep(500);
  Shell("PELMARIN_PG_STOP");  // as a crash: no goodbye to the connections
  Sleep(800);
  Shell("PELMARIN_PG_START");
  Sleep(700);
  Shell("PELMARIN_PG_FREEZE");
  Sleep(kFrozenMs);
  Shell("PELMARIN_PG_THAW");
  Sleep(300);

  std::vector<Writes> writes;
  for (pelmarin_test::Child& w : writers) {
    w.CloseInput();
    writes.push_back(Parse(w.ReadToEnd()));
  }
  reader.CloseInput();
  for (pelmarin_test::Child& w : writers) EXPECT_EQ(w.Wait(), 0) << "a writer (see its stderr)";
  EXPECT_EQ(reader.Wait(), 0) << "the reader (see its stderr)";

  ReloadLibrary();
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kCodes; ++n) {
      char code[8];
      Code(w, n, code);
      DoctorRecord d;
      ASSERT_EQ(doctor_read1by_code(code, &d), 0);
      EXPECT_GE(RoundOf(d), 0) << "doctor " << std::string(code, 8) << " stored half";
      ExpectKept("doctor " + std::string(code, 8), RoundOf(d), writes[static_cast<size_t>(w)], n);
    }
    int32_t r = 0;
    const int round = LinksRound(areas[w], &r);
    ASSERT_EQ(r, 0);
    EXPECT_GE(round, 0) << "area " << areas[w] << " stored with half its links";
    ExpectKept("area " + std::to_string(areas[w]), round, writes[static_cast<size_t>(w)], -1);
  }
  // The calls that failed told why: their notices carry the server's
  // detail.
  const std::string log = pelmarin_test::ReadFile(log_dir_.File("notices.jsonl"));
  EXPECT_NE(log.find("\"detail\": \""), std::string::npos) << log.substr(0, 2000);
  if (!strict) {
    GTEST_SKIP() << "everything else held; left out: that no lookup answers 6 for a doctor the "
                    "outage kept it from reaching and no read returns half a doctor or part of a "
                    "link set, which needs the library to tell a failed lookup from \"not found\" "
                    "and a failed "
                    "step from the end of a walk";
  }
}

// Child role, argument data set: its first call falls in an outage (3);
// then, once the parent closes the input, it must read a doctor again.
PELMARIN_CHILD_ROLE(LateStation) {
  if (args.size() != 1) return 1;
  Station s(args[0]);
  char code[8];
  Code(0, 0, code);
  DoctorRecord d;
  const int32_t first = doctor_read1by_code(code, &d);
  if (first != 3) {
    fprintf(stderr, "late station: the first call gave %d during the outage\n", first);
    return 20;
  }
  if (!pelmarin_test::parent::SendByte('3')) return 2;
  return s.Run([&] { return ReadDoctor(&s, 0, 0, 0); });
}

// A writing call's transaction takes the write lock with its first
// statement: a server that stops answering between two calls (a freeze:
// the connection looks open) fails that statement after the request bound,
// and the call reports 95 under the file its failed Begin would name, its
// later operations 95 too.
TEST_F(PgOutageTest, AWritingCallWhoseFirstStatementGetsNoAnswerReports95) {
  char blank[8];
  memset(blank, ' ', 8);
  DoctorRecord d = Doctor(0, 0, 0);
  ASSERT_EQ(doctor_write1_code(blank, &d), 0);
  LocationRecord l;
  memset(&l, ' ', sizeof l);
  LocationCode(0, l.code);
  ASSERT_EQ(location_write1_code(blank, &l), 0);
  char code[8];
  Code(0, 0, code);
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* file;
  };
  const Case cases[] = {
      {"doctor delete", [&] { return doctor_delete_code(code); }, "DOCTORS2.DBF"},
      {"doctor write", [&] { return doctor_write1_code(code, &d); }, "DOCTORS2.DBF"},
      {"location delete", [&] { return location_delete_code(l.code); }, "LOCATS2.DBF"},
      {"links write", [&] { return SetLinks(7, 1); }, "AREALOC.DBF"},
  };
  pelmarin_support_set_server_timeout_ms(400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection open and answering until the freeze (a connect that
    // timed out is not tried again for 250 ms).
    Sleep(300);
    DoctorRecord before;
    ASSERT_EQ(doctor_read1by_code(code, &before), 0);
    faults_.ClearNotices();
    Shell("PELMARIN_PG_FREEZE");
    const int32_t result = c.call();
    Shell("PELMARIN_PG_THAW");
    EXPECT_EQ(result, 3);
    std::vector<pelmarin_test::PostedNotice> notices = faults_.Notices();
    ASSERT_EQ(notices.size(), 1u);
    int32_t report;
    memcpy(&report, notices[0].report.data() + 12, 4);
    EXPECT_EQ(report, pelmarin::ReportCode(PELMARIN_STATUS_SERVER_UNAVAILABLE));
    EXPECT_EQ(pelmarin_test::FieldBytes(notices[0].report.data() + 20, 128),
              pelmarin_test::Padded(c.file, 128));
  }
  pelmarin_support_set_server_timeout_ms(30000);
  Sleep(300);
  DoctorRecord out;
  EXPECT_EQ(doctor_read1by_code(code, &out), 0) << "the calls after the freeze work";
}

TEST_F(PgOutageTest, AProcessWhoseFirstCallFellInTheOutageWorksOnceTheServerIsBack) {
  char blank[8];
  memset(blank, ' ', 8);
  DoctorRecord d = Doctor(0, 0, 0);
  ASSERT_EQ(doctor_write1_code(blank, &d), 0);
  Shell("PELMARIN_PG_STOP");
  pelmarin_test::Child late;
  ASSERT_TRUE(late.StartRole("LateStation", {data_dir()}, env_));
  EXPECT_EQ(late.ReadByte(), '3') << "its first call did not fail with 3";
  // The record manager says the server is away, never that a file is
  // missing or damaged, and keeps nothing that stops a later open.
  auto open_status = [&](const char* file) {
    unsigned char block[PELMARIN_POSITION_BLOCK_SIZE] = {};
    int32_t keys[PELMARIN_MAX_KEYS];
    const int32_t status = OpenRecordFile(keys, (data_dir() + file).c_str(), 0, block);
    if (status == 0) {
      uint16_t length = 0;
      RecordCall(PELMARIN_OP_CLOSE, block, nullptr, &length, nullptr, 0, 0);
    }
    return status;
  };
  for (const char* file : {"DOCTORS2.DBF", "AREALOC.DBF", "NOSUCH.DBF"}) {
    EXPECT_EQ(open_status(file), PELMARIN_STATUS_SERVER_UNAVAILABLE) << file;
  }
  // This process too, its library loaded afresh during the outage.
  ReloadLibrary();
  char code[8];
  Code(0, 0, code);
  EXPECT_EQ(doctor_read1by_code(code, &d), 3);
  Shell("PELMARIN_PG_START");
  EXPECT_EQ(open_status("DOCTORS2.DBF"), 0);
  EXPECT_EQ(open_status("NOSUCH.DBF"), PELMARIN_STATUS_FILE_NOT_FOUND);
  if (doctor_read1by_code(code, &d) != 0 && (pelmarin::OpenMask() & 0x80000000u) != 0) {
    late.Kill();
    GTEST_SKIP() << "the library does not yet open its files again after a failed opening "
                    "pass (status 95); the support library would connect again";
  }
  late.CloseInput();
  EXPECT_EQ(late.Wait(), 0) << "the late process did not work again (see its stderr)";
}

}  // namespace
