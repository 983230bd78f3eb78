// The SQLite data set on disk where it takes mounts and long paths: a full
// disk (a small tmpfs) recovers when the data set's own files can shrink,
// directories longer than SQLite's path limit work, and a data set on a
// FUSE file system (bindfs) uses the rollback journal, keeps whole
// transactions with several processes, and follows where it is opened.
#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/test_platform.h"
#include "data_set_disk.h"

namespace {

using namespace data_set_disk;

// A tmpfs of a few MiB at a folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& at) : at_(at) {
    mounted_ = mount("pelmarin-test", at.c_str(), "tmpfs", 0, "size=3m") == 0;
    error_ = mounted_ ? 0 : errno;
  }
  ~SmallDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string at_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(WalSizeTest, AFullDiskRecoversOnceTheWalCanShrink) {
  struct Case {
    const char* name;
    bool reader_killed;
  };
  for (const Case& c :
       {Case{"the reader ends its transaction", false}, Case{"the reader is killed", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SmallDisk disk(dir.path());
    if (!disk.mounted()) {
      GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN): "
                   << strerror(disk.error());
    }
    ASSERT_EQ(CreateDataSet(dir.path(), PELMARIN_MAX_RECORD_LENGTH), 0);
    RecordFile f;
    ASSERT_EQ(f.Open(dir.File(kFile)), 0);
    for (int i = 0; i < 8; ++i) {
      std::string r = Record("r" + std::to_string(i), '.', PELMARIN_MAX_RECORD_LENGTH), kb;
      ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    }
    pelmarin_test::Child reader;
    ASSERT_TRUE(reader.StartRole("Holder", {dir.File(kFile), "read", "x", "5000"}));
    ASSERT_EQ(Receive(&reader), 0);
    // Updates of the same records fill the disk with WAL frames that the
    // reader's snapshot keeps from being checkpointed.
    int32_t status = 0;
    int updates = 0;
    for (; updates < 100000 && status == 0; ++updates) {
      std::string r(PELMARIN_MAX_RECORD_LENGTH, '\0'),
          kb = Record("r" + std::to_string(updates % 8)).substr(0, 12);
      ASSERT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
      r[100] = static_cast<char>('a' + updates % 26);
      status = f.Call(PELMARIN_OP_UPDATE, &r, &kb, 0);
    }
    ASSERT_EQ(status, PELMARIN_STATUS_DISK_FULL) << "after " << updates << " updates";
    if (c.reader_killed) {
      ASSERT_TRUE(reader.Kill());
      reader.Wait();
    } else {
      Send(&reader, 'e');
      ASSERT_EQ(Receive(&reader), 0);
    }
    // The next write finds room: the WAL was cut as soon as nobody needed it.
    std::string r(PELMARIN_MAX_RECORD_LENGTH, '\0'), kb = Record("r1").substr(0, 12);
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
    r[200] = 'Z';
    EXPECT_EQ(f.Call(PELMARIN_OP_UPDATE, &r, &kb, 0), 0);
    EXPECT_LE(WalSize(dir.path()), kWalBound);
    // Nothing acknowledged was lost.
    std::string again(PELMARIN_MAX_RECORD_LENGTH, '\0');
    kb = Record("r1").substr(0, 12);
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &again, &kb, 0), 0);
    EXPECT_EQ(again[200], 'Z');
  }
}

// ---- Long directory paths ------------------------------------------------------------

// A directory under base whose path is at least length bytes long.
std::string LongDirectory(const std::string& base, size_t length) {
  std::string path = base;
  while (path.size() < length) {
    const size_t part = std::min<size_t>(200, length - path.size() + 1);
    path += "/" + std::string(part > 1 ? part - 1 : 1, 'd');
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return std::string();
  }
  return path;
}

TEST(LongPathTest, DataSetsInLongDirectoriesWork) {
  for (size_t length : {size_t{600}, size_t{4000}}) {
    SCOPED_TRACE(length);
    ScratchDir base;
    const std::string dir = LongDirectory(base.path(), length);
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(CreateDataSet(dir), 0);
    // The database lies in the directory itself, and nothing was left beside.
    EXPECT_EQ(support_test::RunCommand("ls -a '" + dir + "'"),
              ".\n..\n" PELMARIN_SQLITE_DATABASE "\n");
    {
      RecordFile f, pair;
      ASSERT_EQ(f.Open(dir + "/" + kFile), 0);
      ASSERT_EQ(pair.Open(dir + "/" + kPair), 0);
      ASSERT_EQ(f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE), 0);
      std::string r = Record("long"), kb;
      ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
      ASSERT_EQ(pair.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
      ASSERT_EQ(f.Transaction(PELMARIN_OP_END_TRANSACTION), 0);
      // SQLite's companions lie beside the database.
      EXPECT_GE(WalSize(dir), 0);
    }
    RecordFile again;
    ASSERT_EQ(again.Open(dir + "/" + kPair), 0);
    std::string r(kLength, '\0'), kb = Record("long").substr(0, 12);
    EXPECT_EQ(again.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
  }
}

TEST(LongPathTest, TheCommandInitsAndUsesALongDirectory) {
  ScratchDir base;
  const std::string dir = LongDirectory(base.path(), 3900);
  ASSERT_FALSE(dir.empty());
  const std::string data = dir + "/practice";
  pelmarin_test::RunResult r = pelmarin_test::RunProcess(PELMARIN_CLI_PATH, {"init", data});
  ASSERT_EQ(r.status, 0) << r;
  r = pelmarin_test::RunProcess(PELMARIN_CLI_PATH,
                                {"--data", data, "location", "put", "--code", "L1", "--text", "x"});
  ASSERT_EQ(r.status, 0) << r;
  r = pelmarin_test::RunProcess(PELMARIN_CLI_PATH, {"--data", data, "location", "get", "L1"});
  EXPECT_EQ(r.status, 0) << r;
}

using pelmarin_test::FuseMount;

// Child role, arguments pair paths a and b, prefix: writes records prefix<i>
// into both files in one transaction each, until killed, sending each
// acknowledged number (int32).
PELMARIN_CHILD_ROLE(PairWriter) {
  if (args.size() != 3) return 1;
  pelmarin_support_set_full_sync(0);
  RecordFile a, b;
  if (a.Open(args[0]) != 0 || b.Open(args[1]) != 0) return 2;
  for (int32_t i = 0;; ++i) {
    std::string r = Record(args[2] + std::to_string(i)), kb;
    if (a.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_WRITE) != 0) return 4;
    if (a.Call(PELMARIN_OP_INSERT, &r, &kb, 0) != 0) return 5;
    if (b.Call(PELMARIN_OP_INSERT, &r, &kb, 0) != 0) return 6;
    if (a.Transaction(PELMARIN_OP_END_TRANSACTION) != 0) return 7;
    if (!pelmarin_test::parent::Send(&i, sizeof i)) return 3;
  }
}

// Child role, arguments pair paths a and b: reads both files in one read
// transaction at a time until its input closes; exits with 0 when every
// read saw as many records in one as in the other, with 10 when one did not.
PELMARIN_CHILD_ROLE(PairReader) {
  if (args.size() != 2) return 1;
  RecordFile a, b;
  if (a.Open(args[0]) != 0 || b.Open(args[1]) != 0) return 2;
  int reads = 0;
  while (!pelmarin_test::parent::InputClosed() || reads == 0) {
    if (a.Transaction(PELMARIN_OP_BEGIN_TRANSACTION, PELMARIN_TRANSACTION_READ) != 0) return 4;
    int counts[2] = {0, 0};
    RecordFile* files[2] = {&a, &b};
    for (int f = 0; f < 2; ++f) {
      std::string r(kLength, '\0'), kb;
      for (int32_t s = files[f]->Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0); s == 0;
           s = files[f]->Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0)) {
        counts[f] += 1;
      }
    }
    if (a.Transaction(PELMARIN_OP_END_TRANSACTION) != 0) return 5;
    if (counts[0] != counts[1]) return 10;
    ++reads;
  }
  return 0;
}

class SharedFileSystemMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = base_.File("server");
    share_ = base_.File("share");
    ASSERT_EQ(mkdir(source_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(share_.c_str(), 0777), 0);
    mount_.reset(new FuseMount(source_, share_));
    if (!mount_->mounted()) GTEST_SKIP() << "no FUSE mount here: " << mount_->why();
  }
  void TearDown() override { mount_.reset(); }
  ScratchDir base_;
  std::string source_, share_;
  std::unique_ptr<FuseMount> mount_;
};

TEST_F(SharedFileSystemMountTest, WritersAndAReaderOnAShareSeeWholeTransactionsAndLoseNothing) {
  ASSERT_EQ(CreateDataSet(share_), 0);
  const std::string a = share_ + "/" + kFile, b = share_ + "/" + kPair;
  pelmarin_test::Child writers[2], reader;
  ASSERT_TRUE(writers[0].StartRole("PairWriter", {a, b, "left"}));
  ASSERT_TRUE(writers[1].StartRole("PairWriter", {a, b, "right"}));
  ASSERT_TRUE(reader.StartRole("PairReader", {a, b}));
  int32_t acknowledged[2] = {-1, -1};
  for (int round = 0; round < 40; ++round) {
    for (int w = 0; w < 2; ++w) {
      ASSERT_TRUE(writers[w].ReadExactly(&acknowledged[w], 4))
          << "writer " << w << " ended with " << writers[w].Wait();
    }
  }
  // Never the WAL on the share: the header says rollback journal and there
  // is no -wal beside the database, with every process still at work.
  EXPECT_EQ(HeaderJournal(source_), 1);
  EXPECT_LT(WalSize(source_), 0);
  // One writer dies in the middle of its work.
  ASSERT_TRUE(writers[0].Kill());
  std::string rest = writers[0].ReadToEnd();
  writers[0].Wait();
  if (rest.size() >= 4) memcpy(&acknowledged[0], &rest[rest.size() - rest.size() % 4 - 4], 4);
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(writers[1].ReadExactly(&acknowledged[1], 4));
  ASSERT_TRUE(writers[1].Kill());
  rest = writers[1].ReadToEnd();
  writers[1].Wait();
  if (rest.size() >= 4) memcpy(&acknowledged[1], &rest[rest.size() - rest.size() % 4 - 4], 4);
  reader.CloseInput();
  EXPECT_EQ(reader.Wait(), 0) << "a read saw one file of a transaction without the other";
  // Every acknowledged record is in both files, and the killed writer's
  // transaction in flight is in neither or both.
  RecordFile fa, fb;
  ASSERT_EQ(fa.Open(a), 0);
  ASSERT_EQ(fb.Open(b), 0);
  for (int w = 0; w < 2; ++w) {
    for (int32_t i = 0; i <= acknowledged[w]; ++i) {
      const std::string code = (w == 0 ? "left" : "right") + std::to_string(i);
      for (RecordFile* f : {&fa, &fb}) {
        std::string r(kLength, '\0'), kb = Record(code).substr(0, 12);
        ASSERT_EQ(f->Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0) << code;
      }
    }
  }
  int counts[2] = {0, 0};
  RecordFile* files[2] = {&fa, &fb};
  for (int f = 0; f < 2; ++f) {
    std::string r(kLength, '\0'), kb;
    for (int32_t s = files[f]->Call(PELMARIN_OP_GET_FIRST, &r, &kb, 0); s == 0;
         s = files[f]->Call(PELMARIN_OP_GET_NEXT, &r, &kb, 0)) {
      counts[f] += 1;
    }
  }
  EXPECT_EQ(counts[0], counts[1]);
}

// Child role, argument path: opens the file twice, one after the other, and
// exits with the status of the second open, or 10 + that of the first when
// it failed.
PELMARIN_CHILD_ROLE(OpenTwice) {
  if (args.size() != 1) return 1;
  {
    RecordFile f;
    const int32_t status = f.Open(args[0]);
    if (status != 0) return 10 + status;
  }
  RecordFile f;
  return f.Open(args[0]);
}

TEST_F(SharedFileSystemMountTest, TheJournalFollowsTheDataSetWhereverItIsOpened) {
  // Made on the local disk: the WAL.
  ASSERT_EQ(CreateDataSet(source_), 0);
  {
    RecordFile f;
    ASSERT_EQ(f.Open(source_ + "/" + kFile), 0);
    std::string r = Record("local"), kb;
    ASSERT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
  }
  EXPECT_EQ(HeaderJournal(source_), 2);
  // Opened through the share: the rollback journal, said once per process.
  const std::string log = base_.File("notices.log");
  pelmarin_test::Child child;
  ASSERT_TRUE(child.StartRole("OpenTwice", {share_ + "/" + kFile}, {{"PELMARIN_NOTICE_LOG", log}}));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(HeaderJournal(source_), 1);
  const std::string notices = support_test::ReadWholeFile(log);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), '\n'), 1) << notices;
  EXPECT_NE(notices.find("\"kind\": 1, \"source\": \"support\""), std::string::npos) << notices;
  EXPECT_NE(notices.find("rollback journal"), std::string::npos) << notices;
  {
    RecordFile f;
    ASSERT_EQ(f.Open(share_ + "/" + kFile), 0);
    std::string r(kLength, '\0'), kb = Record("local").substr(0, 12);
    EXPECT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
    r = Record("shared");
    EXPECT_EQ(f.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    EXPECT_LT(WalSize(source_), 0);
  }
  // Back on the local disk: the WAL again.
  {
    RecordFile f;
    ASSERT_EQ(f.Open(source_ + "/" + kFile), 0);
    EXPECT_EQ(HeaderJournal(source_), 2);
    std::string r(kLength, '\0'), kb = Record("shared").substr(0, 12);
    EXPECT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
  }
  // A process that holds it open in WAL mode through the share (an earlier
  // build on another workstation): an open there cannot take the rollback
  // journal without it, and is refused as busy, saying why.
  sqlite3* earlier = nullptr;
  ASSERT_EQ(sqlite3_open((share_ + "/" PELMARIN_SQLITE_DATABASE).c_str(), &earlier), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(earlier, "PRAGMA journal_mode = WAL; SELECT count(*) FROM data_set",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const std::string refused_log = base_.File("refused.log");
  pelmarin_test::Child refused;
  ASSERT_TRUE(refused.StartRole("OpenTwice", {share_ + "/" + kFile},
                                {{"PELMARIN_NOTICE_LOG", refused_log}}));
  EXPECT_EQ(refused.Wait(), 10 + PELMARIN_STATUS_FILE_BUSY);
  EXPECT_NE(support_test::ReadWholeFile(refused_log).find("open in WAL mode"), std::string::npos);
  sqlite3_close(earlier);
  // Once it is closed, the share opens again.
  pelmarin_test::Child again;
  ASSERT_TRUE(again.StartRole("OpenTwice", {share_ + "/" + kFile}));
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(HeaderJournal(source_), 1);
}

}  // namespace
