// Several processes (as many workstations) on one data set at once, on the
// backend the tests run on: doctor writes that change the main and the
// ancillary record together, readers beside them that must never see one
// changed without the other, and on PostgreSQL a server restarted in the
// middle of the writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/library_fixture.h"
#include "pelmarin.h"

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

class WorkstationsTest : public LibraryTest {
 protected:
  // A child process: the library loaded afresh (no connection shared with
  // the parent) on the same data set.
  pid_t Child(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      ReloadLibrary();
      _exit(body());
    }
    return pid;
  }

  // Writer: rounds over its codes; each acknowledged (code, round) goes to
  // fd as "n round\n". Returns when `rounds` writes were acknowledged, or
  // after `give_up` failures in a row; counts failures (result 3).
  static int Writer(int writer, int rounds, int fd, int give_up) {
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
        if (write(fd, line, static_cast<size_t>(len)) != len) return 2;
        ++done;
        in_a_row = 0;
      } else if (r == 3) {
        ++failures;
        if (++in_a_row >= give_up) return 4;
        usleep(20000);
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

  // Last acknowledged round per code, from a writer's lines.
  static std::map<int, int> Acknowledged(int fd) {
    std::map<int, int> last;
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      int n = 0, round = 0;
      if (sscanf(text.c_str() + at, "%d %d", &n, &round) == 2) last[n] = round;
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
  int fds[kWriters][2];
  std::vector<pid_t> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(pipe(fds[w]), 0);
    writers.push_back(Child([&, w] {
      close(fds[w][0]);
      return Writer(w, kRounds, fds[w][1], 1);
    }));
    close(fds[w][1]);
  }
  for (int r = 0; r < kReaders; ++r) {
    // Exit status: 0, or 1 when a doctor read half written.
    readers.push_back(Child([&, r] {
      for (int i = 0; i < 400; ++i) {
        char code[8];
        Code(i % kWriters, (i / kWriters) % kCodesPerWriter, code);
        DoctorRecord d;
        if (doctor_read1by_code(code, &d) == 0 && RoundOf(d) < 0) return 1;
      }
      return 0;
    }));
  }
  std::vector<std::map<int, int>> last(kWriters);
  for (int w = 0; w < kWriters; ++w) last[static_cast<size_t>(w)] = Acknowledged(fds[w][0]);
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  for (pid_t pid : readers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a reader saw a half-done doctor write (status " << status << ")";
  }
  for (int w = 0; w < kWriters; ++w) ExpectStored(w, last[static_cast<size_t>(w)]);
}

TEST_F(WorkstationsTest, AServerRestartedMidwayFailsCallsWith3AndLosesNothing) {
  if (!pelmarin_test::OnPostgres()) GTEST_SKIP() << "PostgreSQL only: restarts the server";
  const char* stop = getenv("PELMARIN_PG_STOP");
  const char* start = getenv("PELMARIN_PG_START");
  if (stop == nullptr || start == nullptr) GTEST_SKIP() << "PELMARIN_PG_STOP/START are not set";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int notices[2];
  ASSERT_EQ(pipe(notices), 0);
  const pid_t writer = Child([&] {
    close(fds[0]);
    close(notices[0]);
    const int status = Writer(0, 3000, fds[1], 1000);
    // Failed writes post a notice each: tell the parent how many.
    const std::string n = std::to_string(faults_.Notices().size());
    if (write(notices[1], n.data(), n.size()) < 0) return 2;
    return status;
  });
  close(fds[1]);
  close(notices[1]);
  usleep(150000);
  ASSERT_EQ(system((std::string(stop) + " >/dev/null").c_str()), 0);
  usleep(300000);
  ASSERT_EQ(system((std::string(start) + " >/dev/null").c_str()), 0);
  const std::map<int, int> last = Acknowledged(fds[0]);
  char buf[32] = {0};
  ASSERT_GE(read(notices[0], buf, sizeof buf - 1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_GT(atoi(buf), 0) << "no write failed (with a notice) while the server was down";
  ReloadLibrary();
  ExpectStored(0, last);
}

}  // namespace
