// Several processes (as many workstations) on one data set at once, on the
// backend the tests run on: doctor writes that change the main and the
// ancillary record together, readers beside them that must never see one
// changed without the other, and on PostgreSQL a server restarted in the
// middle of the writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/library_fixture.h"
#include "common/process.h"
#include "frame/frame.h"
#include "pelmarin.h"
#include "pelmarin_support.h"

namespace {

using pelmarin_test::LibraryTest;

constexpr int kCodesPerWriter = 5;

void Code(int writer, int n, char* out) {
  char buf[16];
  snprintf(buf, sizeof buf, "W%dC%05d", writer, n);
  memcpy(out, buf, 8);
}

// The doctor as written in round `round`: text_a and the tagged field
// tag1_text (in the ancillary record) both carry it.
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

// The round a doctor carries, -1 when main and ancillary records disagree.
int RoundOf(const DoctorRecord& d) {
  int a = -1, t = -1;
  if (sscanf(d.text_a, "round %d", &a) != 1 || sscanf(d.tag1_text, "round %d", &t) != 1 || a != t) {
    return -1;
  }
  return a;
}

// Writer: rounds over its codes; each acknowledged (code, round) goes to the
// parent as "n round\n". Returns when `rounds` writes were acknowledged, or
// after `give_up` failures in a row; counts failures (result 3).
int Writer(int writer, int rounds, int give_up) {
  char blank[8];
  memset(blank, ' ', 8);
  int failures = 0, in_a_row = 0;
  for (int i = 0, done = 0; done < rounds; ++i) {
    const int n = i % kCodesPerWriter;
    DoctorRecord d = Doctor(writer, n, i);
    char old_code[8];
    Code(writer, n, old_code);
    DoctorRecord found;
    const bool exists = doctor_read1by_code(old_code, &found) == 0;
    const int32_t r = doctor_write1_code(exists ? old_code : blank, &d);
    if (r == 0) {
      char line[32];
      const int len = snprintf(line, sizeof line, "%d %d\n", n, i);
      if (!pelmarin_test::parent::Send(line, static_cast<size_t>(len))) return 2;
      ++done;
      in_a_row = 0;
    } else if (r == 3) {
      ++failures;
      if (++in_a_row >= give_up) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if ((r == 7 && !exists) || (r == 4 && exists && give_up > 1)) {
      // The server went away between the lookup and the write: a lookup
      // that fails reads as "not there" in the library, so the write
      // took the doctor for new (7) or missing (4).
      if (++in_a_row >= give_up) return 5;
    } else {
      return 10 + r;
    }
  }
  return 0;
}

// A workstation: this test program started again, with the library loaded
// afresh (no connection shared with the parent) on the parent's data set
// and the fault-injecting record manager over the real one, as in the
// parent (no faults, the notices kept).
struct Workstation {
  explicit Workstation(const std::string& data) {
    pelmarin_support_set_data_directory(data.c_str());
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessDetach, nullptr);
    pelmarin::LibraryEntry(nullptr, pelmarin::kProcessAttach, nullptr);
  }
  pelmarin_test::FaultRecordManager faults;
};

// Child role, arguments data set, writer, rounds, give_up: Writer, then a
// line "notices N" with the number of notices the failed writes posted.
PELMARIN_CHILD_ROLE(WorkstationWriter) {
  if (args.size() != 4) return 1;
  Workstation station(args[0]);
  const int status = Writer(atoi(args[1].c_str()), atoi(args[2].c_str()), atoi(args[3].c_str()));
  const std::string n = "notices " + std::to_string(station.faults.Notices().size()) + "\n";
  if (!pelmarin_test::parent::Send(n.data(), n.size())) return 2;
  return status;
}

// Child role, argument data set: reads the writers' doctors; exit status 0,
// or 1 when a doctor read half written.
PELMARIN_CHILD_ROLE(WorkstationReader) {
  if (args.size() != 2) return 1;
  Workstation station(args[0]);
  const int writers = atoi(args[1].c_str());
  for (int i = 0; i < 400; ++i) {
    char code[8];
    Code(i % writers, (i / writers) % kCodesPerWriter, code);
    DoctorRecord d;
    if (doctor_read1by_code(code, &d) == 0 && RoundOf(d) < 0) return 1;
  }
  return 0;
}

class WorkstationsTest : public LibraryTest {
 protected:
  // Last acknowledged round per code, from a writer's lines; the number of
  // notices it posted into *notices.
  static std::map<int, int> Acknowledged(const std::string& text, int* notices = nullptr) {
    std::map<int, int> last;
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      int n = 0, round = 0;
      if (sscanf(text.c_str() + at, "%d %d", &n, &round) == 2) last[n] = round;
      if (notices != nullptr) sscanf(text.c_str() + at, "notices %d", notices);
      at = end + 1;
    }
    return last;
  }

  void ExpectStored(int writer, const std::map<int, int>& last) {
    for (const auto& entry : last) {
      char code[8];
      Code(writer, entry.first, code);
      DoctorRecord d;
      ASSERT_EQ(doctor_read1by_code(code, &d), 0);
      EXPECT_EQ(RoundOf(d), entry.second) << "writer " << writer << " code " << entry.first;
    }
  }
};

TEST_F(WorkstationsTest, WritersAndReadersAtOnceLoseNothingAndSeeNoHalfDoneCall) {
  constexpr int kWriters = 3, kReaders = 2, kRounds = 60;
  pelmarin_test::Child writers[kWriters], readers[kReaders];
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(writers[w].StartRole(
        "WorkstationWriter", {data_dir(), std::to_string(w), std::to_string(kRounds), "1"}));
  }
  for (pelmarin_test::Child& reader : readers) {
    ASSERT_TRUE(reader.StartRole("WorkstationReader", {data_dir(), std::to_string(kWriters)}));
  }
  std::vector<std::map<int, int>> last(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    last[static_cast<size_t>(w)] = Acknowledged(writers[w].ReadToEnd());
  }
  for (pelmarin_test::Child& writer : writers) EXPECT_EQ(writer.Wait(), 0) << "writer status";
  for (pelmarin_test::Child& reader : readers) {
    EXPECT_EQ(reader.Wait(), 0) << "a reader saw a half-done doctor write (or failed)";
  }
  for (int w = 0; w < kWriters; ++w) ExpectStored(w, last[static_cast<size_t>(w)]);
}

TEST_F(WorkstationsTest, AServerRestartedMidwayFailsCallsWith3AndLosesNothing) {
  if (!pelmarin_test::OnPostgres()) GTEST_SKIP() << "PostgreSQL only: restarts the server";
  const char* stop = getenv("PELMARIN_PG_STOP");
  const char* start = getenv("PELMARIN_PG_START");
  if (stop == nullptr || start == nullptr) GTEST_SKIP() << "PELMARIN_PG_STOP/START are not set";
  pelmarin_test::Child writer;
  ASSERT_TRUE(writer.StartRole("WorkstationWriter", {data_dir(), "0", "3000", "1000"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(system((std::string(stop) + " >/dev/null").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(system((std::string(start) + " >/dev/null").c_str()), 0);
  // Failed writes post a notice each: the writer says how many.
  int notices = 0;
  const std::map<int, int> last = Acknowledged(writer.ReadToEnd(), &notices);
  EXPECT_EQ(writer.Wait(), 0) << "writer status";
  EXPECT_GT(notices, 0) << "no write failed (with a notice) while the server was down";
  ReloadLibrary();
  ExpectStored(0, last);
}

}  // namespace
