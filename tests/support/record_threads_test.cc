// Several threads, each with its own position block on one file.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pelmarin_recordmgr.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;
using support_test::ScratchDir;

constexpr uint16_t kLength = 24;

std::string Record(int thread, int i) {
  std::string r(kLength, ' ');
  std::string code = "t" + std::to_string(thread) + "-" + std::to_string(i);
  memcpy(&r[0], code.data(), code.size());
  int32_t group = thread;
  memcpy(&r[12], &group, 4);
  return r;
}

TEST(RecordManagerThreadsTest, ThreadsWithOwnBlocksReadAndWriteOneFile) {
  ScratchDir dir;
  const std::string path = dir.File("THREADS.DBF");
  ASSERT_EQ(
      support_test::CreateFile(
          path, MakeDefinition(kLength, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}},
                                         KeySpec{true, {{12, 4, PELMARIN_SEGMENT_SIGNED, 0}}}})),
      0);
  constexpr int kThreads = 4, kPerThread = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RecordFile f;
      if (f.Open(path) != 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kPerThread; ++i) {
        std::string r = Record(t, i), kb;
        if (f.Call(PELMARIN_OP_INSERT, &r, &kb, 0) != 0) ++failures;
        // Read back along the group key: the records of this thread so far.
        std::string out(kLength, '\0');
        kb.assign(reinterpret_cast<const char*>(&r[12]), 4);
        int seen = 0;
        for (int32_t s = f.Call(PELMARIN_OP_GET_EQUAL, &out, &kb, 1); s == 0;
             s = f.Call(PELMARIN_OP_GET_NEXT, &out, &kb, 1)) {
          if (memcmp(&out[12], &r[12], 4) != 0) break;
          ++seen;
        }
        if (seen != i + 1) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  RecordFile f;
  ASSERT_EQ(f.Open(path), 0);
  std::string r(kLength, '\0'), kb;
  int count = 0;
  for (int32_t s = f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0); s == 0;
       s = f.Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0)) {
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(RecordManagerThreadsTest, OpeningAndClosingFromManyThreads) {
  ScratchDir dir;
  const std::string path = dir.File("OPENS.DBF");
  ASSERT_EQ(
      support_test::CreateFile(
          path, MakeDefinition(kLength, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}}})),
      0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        RecordFile f;
        if (f.Open(path) != 0) ++failures;
        std::string r(kLength, '\0'), kb;
        if (f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0) != PELMARIN_STATUS_END_OF_FILE) ++failures;
        if (f.Close() != 0) ++failures;
        // The closed block stays refused even while others reuse its slot.
        if (f.Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0) != PELMARIN_STATUS_FILE_NOT_OPEN) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A writer rewrites one record again and again, each time with a new value
// of the group key and the same byte through the rest of it; readers on
// their own blocks must always see one whole version, found under the key
// value it holds.
TEST(RecordManagerThreadsTest, ReadersSeeWholeWrites) {
  ScratchDir dir;
  const std::string path = dir.File("WHOLE.DBF");
  ASSERT_EQ(
      support_test::CreateFile(
          path, MakeDefinition(kLength, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}},
                                         KeySpec{true, {{12, 4, PELMARIN_SEGMENT_SIGNED, 0}}}})),
      0);
  auto version = [](int v) {
    std::string r(kLength, static_cast<char>('a' + v % 26));
    memcpy(&r[0], "the-one     ", 12);
    int32_t group = v;
    memcpy(&r[12], &group, 4);
    return r;
  };
  auto whole = [](const std::string& r) {
    for (size_t i = 17; i < r.size(); ++i) {
      if (r[i] != r[16]) return false;
    }
    int32_t group;
    memcpy(&group, &r[12], 4);
    return r[16] == static_cast<char>('a' + group % 26);
  };
  RecordFile writer;
  ASSERT_EQ(writer.Open(path), 0);
  std::string r = version(0), kb;
  ASSERT_EQ(writer.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  constexpr int kVersions = 300;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      RecordFile f;
      if (f.Open(path) != 0) {
        ++failures;
        return;
      }
      while (!done.load()) {
        std::string out(kLength, '\0'), key = "the-one     ";
        if (f.Call(PELMARIN_OP_GET_EQUAL, &out, &key, 0) != 0 || !whole(out)) ++failures;
        // Found again under the group it holds (unless rewritten meanwhile).
        std::string again(kLength, '\0');
        key.assign(&out[12], 4);
        int32_t s = f.Call(PELMARIN_OP_GET_EQUAL, &again, &key, 1);
        if (s == 0 ? (!whole(again) || memcmp(&again[12], &out[12], 4) != 0)
                   : s != PELMARIN_STATUS_KEY_NOT_FOUND) {
          ++failures;
        }
        ++reads;
      }
    });
  }
  // The opens of one data set share its connection, so readers and the
  // writer take turns: the writer goes on until the readers have read a
  // while too.
  for (int v = 1; v <= kVersions || (reads.load() < 100 && v < 100 * kVersions); ++v) {
    r = version(v);
    ASSERT_EQ(writer.Call(PELMARIN_OP_UPDATE, &r, &kb, 0), 0);
    if (v % 16 == 0) std::this_thread::yield();
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
