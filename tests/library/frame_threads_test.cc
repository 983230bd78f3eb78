// Many threads calling at once: while the files open, while the shared
// record buffer is in use, and while failure reports are posted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/library_fixture.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace {

using pelmarin_test::LibraryTest;
using pelmarin_test::Padded;
using pelmarin_test::PostedNotice;
using pelmarin_test::SetField;

// Kept even so that the t % 2 split in the last test gives both kinds of report the same number of
// threads.
constexpr int kThreads = 12;

// Runs body(thread index) on kThreads threads released together.
template <typename Body>
void RunTogether(Body body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the flags and body are captured
    // by reference, which holds because every thread is joined before this function returns.
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      body(t);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  // Set only once all the threads have counted themselves in, so none starts body while others are
  // still being created.
  go.store(true);
  for (std::thread& thread : threads) thread.join();
}

// Distinct for each pair of thread and index. The longest used here, such as "T11-24", is 6
// characters and fits the 8-byte code field.
std::string CodeOf(int thread, int i) {
  return "T" + std::to_string(thread) + "-" + std::to_string(i);
}

// Copied with memcpy because the bytes carry no alignment guarantee. The report must hold at least
// 16 bytes; the caller checks its size first.
uint32_t CodeIn(const std::vector<unsigned char>& report) {
  uint32_t code;
  std::memcpy(&code, report.data() + 12, 4);
  return code;
}

// The full 128-byte message with its padding, so expected text has to go through Padded.
std::string MessageIn(const std::vector<unsigned char>& report) {
  return std::string(report.begin() + 20, report.begin() + 148);
}

class FrameThreadsTest : public LibraryTest {};

TEST_F(FrameThreadsTest, BlankArgumentDoesNotTakeTheLock) {
  ASSERT_TRUE(pelmarin::AcquireFiles());
  // Another thread's blank lookup must come back while this thread holds the
  // module lock.
  auto blank = std::async(std::launch::async, [] {
    char key[8];
    std::memset(key, ' ', sizeof key);
    LocationRecord out;
    return location_read1by_code(key, &out);
  });
  // The bounded wait turns a blocked lookup into a failed expectation instead of a hung test.
  bool returned = blank.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before get(), which would otherwise wait forever on a lookup stuck behind this
  // thread's lock.
  pelmarin::ReleaseFiles();
  EXPECT_TRUE(returned) << "the blank lookup waited for the module lock";
  EXPECT_EQ(blank.get(), 4);
}

TEST_F(FrameThreadsTest, ConcurrentFirstCallsOpenTheFilesOnce) {
  std::atomic<int> wrong{0};
  RunTogether([&](int) {
    for (int i = 0; i < 20; ++i) {
      char key[8];
      SetField(key, 8, "NONE");
      LocationRecord out;
      // 6 is the result for a code that no record has.
      if (location_read1by_code(key, &out) != 6) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // 240 lookups from 12 threads still add up to five opens, matching the five bits set in the
  // mask.
  EXPECT_EQ(faults_.Opens().size(), 5u);
  EXPECT_EQ(pelmarin::OpenMask(), 0x1Fu);
  EXPECT_TRUE(faults_.Notices().empty());
}

TEST_F(FrameThreadsTest, ConcurrentCallsAfterAFailedOpenReportOnce) {
  faults_.FailOpen("LOCATS2.DBF", 12);
  std::atomic<int> wrong{0};
  RunTogether([&](int) {
    for (int i = 0; i < 20; ++i) {
      char key[8];
      SetField(key, 8, "NONE");
      LocationRecord out;
      if (location_read1by_code(key, &out) != 3) wrong.fetch_add(1);
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  // The same count as when every open succeeds: later calls fail with 3 without trying the files
  // again or posting another notice.
  EXPECT_EQ(faults_.Opens().size(), 5u);
  EXPECT_EQ(faults_.Notices().size(), 1u);
}

TEST_F(FrameThreadsTest, ConcurrentWritesAndReadsKeepTheirOwnRecords) {
  constexpr int kPerThread = 15;
  std::atomic<int> wrong{0};
  RunTogether([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      LocationRecord record;
      SetField(record.code, 8, CodeOf(t, i));
      // i stays below 100, so the value is unique to the pair: thread 11, index 14 gives 1114.
      record.flags = static_cast<uint16_t>(t * 100 + i);
      SetField(record.text, 30, "text of " + CodeOf(t, i));
      char blank[8];
      SetField(blank, 8, "");
      if (location_write1_code(blank, &record) != 0) wrong.fetch_add(1);
      char key[8];
      SetField(key, 8, CodeOf(t, i));
      LocationRecord out;
      // Read back at once while other threads use the same buffer; another call's record would
      // differ in text or flags.
      if (location_read1by_code(key, &out) != 0 ||
          std::string(out.text, 30) != Padded("text of " + CodeOf(t, i), 30) ||
          out.flags != record.flags) {
        wrong.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FrameThreadsTest, ConcurrentReportsArePostedWhole) {
  constexpr int kPerThread = 25;
  faults_.FailOperation("LOCATS2.DBF", pelmarin::kOpInsert, 80);
  std::atomic<int> wrong{0};
  RunTogether([&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (t % 2 == 0) {
        // A refused insert: reported after the module lock is released.
        LocationRecord record;
        SetField(record.code, 8, CodeOf(t, i));
        record.flags = 0;
        SetField(record.text, 30, "x");
        char blank[8];
        SetField(blank, 8, "");
        if (location_write1_code(blank, &record) != 3) wrong.fetch_add(1);
      } else {
        // A report whose message names its own code, 128 characters long so
        // that a mix of two reports shows.
        int32_t code = t * 1000 + i;
        // Thread 3, index 7 gives 120 times 'd' followed by "3007".
        std::string message = std::string(120, static_cast<char>('a' + t)) + std::to_string(code);
        pelmarin::ReportFailure("Threaded", code, message.c_str());
      }
    }
  });
  EXPECT_EQ(wrong.load(), 0);

  std::vector<PostedNotice> notices = faults_.Notices();
  // Each iteration posts one report on either branch: 12 * 25 = 300, none lost or doubled.
  ASSERT_EQ(notices.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // 40080 with the top bit set, 0x80009C90. The threads' own codes end at 11024, so the two kinds
  // cannot be confused.
  const uint32_t refused = (80u + 40000u) | 0x80000000u;
  for (const PostedNotice& notice : notices) {
    // Stops here on a wrong size, since the reads below use fixed offsets.
    ASSERT_EQ(notice.report.size(), 148u);
    const std::vector<unsigned char>& r = notice.report;
    EXPECT_EQ(r[0], 5);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 20), "    ");
    uint32_t code = CodeIn(r);
    std::string source(r.begin() + 2, r.begin() + 10);
    if (code == refused) {
      EXPECT_EQ(source, "Pelmarin");
      EXPECT_EQ(MessageIn(r), Padded("LOCATS2.DBF", 128));
    } else {
      // Undoes t * 1000 + i, as i is below 1000. The message is rebuilt from the code in the same
      // report, so a header from one call with text from another fails.
      int t = static_cast<int>(code / 1000);
      EXPECT_EQ(source, "Threaded");
      EXPECT_EQ(MessageIn(r),
                Padded(std::string(120, static_cast<char>('a' + t)) + std::to_string(code), 128));
    }
  }
}

}  // namespace
