// The SQLite data set on disk: writers of several processes take their
// turns in the order they asked, the WAL returns to a bounded size once no
// reader holds it, and which file systems count as shared (the Linux types,
// and the Windows decision with drive types the test gives).
#include "data_set_disk.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using namespace data_set_disk;

// ---- Writers' turns -------------------------------------------------------------

class WriterTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateDataSet(dir_.path()), 0);
    path_ = dir_.File(kFile);
  }
  // Starts a writer that begins a write transaction and waits until it
  // holds its turn or has queued for it.
  void StartWriter(pelmarin_test::Child* child, const std::string& code, int busy_ms = 20000) {
    const uint64_t before = Tickets(dir_.path());
    ASSERT_TRUE(child->StartRole("Holder", {path_, "write", code, std::to_string(busy_ms)}));
    ASSERT_TRUE(WaitForTicket(dir_.path(), before)) << code << " never queued";
  }
  ScratchDir dir_;
  std::string path_;
};

TEST_F(WriterTurnsTest, WritersGetTheirTurnsInTheOrderTheyAsked) {
  pelmarin_test::Child writers[4];
  StartWriter(&writers[0], "first");
  ASSERT_EQ(Receive(&writers[0]), 0);
  for (int i = 1; i < 4; ++i) StartWriter(&writers[i], "w" + std::to_string(i));
  // Each ends its transaction only when told: a writer served out of order
  // would hold its turn while the one before it waits past its timeout.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      ASSERT_EQ(Receive(&writers[i]), 0) << "writer " << i;
    }
    Send(&writers[i], 'e');
    ASSERT_EQ(Receive(&writers[i]), 0) << "end of writer " << i;
  }
  // Their records went in in that order (positions follow insertion).
  RecordFile f;
  ASSERT_EQ(f.Open(path_), 0);
  std::vector<std::string> order;
  std::string r(kLength, '\0'), kb;
  for (int i = 0; i < 4; ++i) {
    kb = Record(i == 0 ? "first" : "w" + std::to_string(i)).substr(0, 12);
    ASSERT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0), 0);
    std::string pos(4, '\0');
    uint16_t len = 4;
    ASSERT_EQ(RecordCall(PELMARIN_OP_GET_POSITION, f.block(), &pos[0], &len, nullptr, 0, 0), 0);
    order.push_back(pos);
  }
  for (int i = 1; i < 4; ++i) {
    uint32_t a, b;
    memcpy(&a, order[i - 1].data(), 4);
    memcpy(&b, order[i].data(), 4);
    EXPECT_LT(a, b) << "writer " << i;
  }
}

TEST_F(WriterTurnsTest, AKilledHolderOrAWaiterThatGaveUpDoesNotStopTheQueue) {
  pelmarin_test::Child holder, patient, impatient, last;
  StartWriter(&holder, "holder");
  ASSERT_EQ(Receive(&holder), 0);
  // A waiter with a short timeout gives up with 85 and leaves the queue.
  StartWriter(&impatient, "impatient", 200);
  EXPECT_EQ(Receive(&impatient), PELMARIN_STATUS_FILE_BUSY);
  StartWriter(&patient, "patient");
  // The holder dies holding its turn and SQLite's write lock: the next one
  // in the queue gets both.
  ASSERT_TRUE(holder.Kill());
  holder.Wait();
  ASSERT_EQ(Receive(&patient), 0);
  StartWriter(&last, "last");
  Send(&patient, 'e');
  EXPECT_EQ(Receive(&patient), 0);
  EXPECT_EQ(Receive(&last), 0);
  Send(&last, 'e');
  EXPECT_EQ(Receive(&last), 0);
  // The killed holder's record is not there; the others' are.
  RecordFile f;
  ASSERT_EQ(f.Open(path_), 0);
  for (const char* code : {"holder", "impatient", "patient", "last"}) {
    std::string r(kLength, '\0'), kb = Record(code).substr(0, 12);
    const bool expected = strcmp(code, "patient") == 0 || strcmp(code, "last") == 0;
    EXPECT_EQ(f.Call(PELMARIN_OP_GET_EQUAL, &r, &kb, 0) == 0, expected) << code;
  }
}

TEST_F(WriterTurnsTest, TheLockFileGoesWithTheLastUser) {
  const std::string lock = dir_.File(PELMARIN_SQLITE_DATABASE "-lock");
  {
    RecordFile a;
    ASSERT_EQ(a.Open(path_), 0);
    std::string r = Record("one"), kb;
    ASSERT_EQ(a.Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0);
    EXPECT_TRUE(pelmarin_support::platform::NameExists(lock));
    pelmarin_test::Child other;
    StartWriter(&other, "other");
    ASSERT_EQ(Receive(&other), 0);
    Send(&other, 'e');
    ASSERT_EQ(Receive(&other), 0);
    Send(&other, 'q');
    other.Wait();
    // Still there: this process has the data set open.
    EXPECT_TRUE(pelmarin_support::platform::NameExists(lock));
  }
  EXPECT_FALSE(pelmarin_support::platform::NameExists(lock));
}

// ---- The WAL's size ---------------------------------------------------------------

// Writes records code<i> for i in [from, to) through f, each a write of its
// own, of the longest record length (a few WAL frames each).
void Burst(RecordFile* f, const std::string& code, int from, int to) {
  for (int i = from; i < to; ++i) {
    std::string r = Record(code + std::to_string(i), '.', PELMARIN_MAX_RECORD_LENGTH), kb;
    ASSERT_EQ(f->Call(PELMARIN_OP_INSERT, &r, &kb, 0), 0) << i;
  }
}

TEST(WalSizeTest, TheWalShrinksOnceTheReaderThatHeldItGoes) {
  pelmarin_support_set_full_sync(0);
  struct Case {
    const char* name;
    bool reader_killed;  // else it ends its transaction
  };
  for (const Case& c :
       {Case{"the reader ends its transaction", false}, Case{"the reader is killed", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(CreateDataSet(dir.path(), PELMARIN_MAX_RECORD_LENGTH), 0);
    RecordFile f;
    ASSERT_EQ(f.Open(dir.File(kFile)), 0);
    Burst(&f, "before", 0, 10);
    pelmarin_test::Child reader;
    ASSERT_TRUE(reader.StartRole("Holder", {dir.File(kFile), "read", "x", "5000"}));
    ASSERT_EQ(Receive(&reader), 0);
    // The reader's snapshot keeps every frame of the burst in the WAL.
    Burst(&f, "burst", 0, 600);
    ASSERT_GT(WalSize(dir.path()), kWalBound);
    if (c.reader_killed) {
      ASSERT_TRUE(reader.Kill());
      reader.Wait();
      // The next commit finds the WAL large and nobody in the way.
      Burst(&f, "after", 0, 1);
    } else {
      Send(&reader, 'e');
      ASSERT_EQ(Receive(&reader), 0);
    }
    // Both processes still have the data set open.
    EXPECT_LE(WalSize(dir.path()), kWalBound);
    Burst(&f, "more", 0, 10);
    EXPECT_LE(WalSize(dir.path()), kWalBound);
  }
  pelmarin_support_set_full_sync(1);
}

// ---- Shared file systems ---------------------------------------------------------------

TEST(SharedFileSystemTest, LinuxTypesOfNetworkAndUserSpaceFileSystemsAreShared) {
  struct Case {
    uint64_t type;
    const char* name;  // null: local
  };
  const Case cases[] = {
      {0x6969, "nfs"},
      {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},
      {0x517B, "smb"},
      {0x65735546, "fuse"},
      {0x01021997, "9p"},
      {0x6B414653, "afs"},
      {0xEF53, nullptr},
      {0x01021994, nullptr} /* tmpfs */,
      {0x58465342, nullptr} /* xfs */,
      {0x9123683E, nullptr} /* btrfs */,
  };
  for (const Case& c : cases) {
    const char* got = pelmarin_support::platform::SharedFileSystemName(c.type);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr) << std::hex << c.type;
    } else {
      ASSERT_NE(got, nullptr) << std::hex << c.type;
      EXPECT_STREQ(got, c.name);
    }
  }
}

// Drive types as GetDriveTypeW gives them.
unsigned g_drive_type = 0;
std::string g_root_asked;
unsigned GivenDriveType(const std::string& root) {
  g_root_asked = root;
  return g_drive_type;
}

TEST(SharedFileSystemTest, WindowsPathsOnUncSharesAndRemoteDrivesAreShared) {
  constexpr unsigned kFixed = 3, kRemote = 4, kRemovable = 2;
  struct Case {
    const char* path;
    unsigned drive_type;
    bool shared;
    const char* root;  // asked for, "" when no drive is asked
    const char* kind;
  };
  const Case cases[] = {
      {"\\\\server\\share\\practice\\", kFixed, true, "", "UNC path"},
      {"//server/share/practice/", kFixed, true, "", "UNC path"},
      {"\\\\?\\UNC\\server\\share\\x\\", kFixed, true, "", "UNC path"},
      {"Z:\\practice\\", kRemote, true, "Z:\\", "remote drive"},
      {"z:/practice/", kRemote, true, "z:\\", "remote drive"},
      {"\\\\?\\Z:\\practice\\", kRemote, true, "Z:\\", "remote drive"},
      {"C:\\practice\\", kFixed, false, "C:\\", ""},
      {"E:\\practice\\", kRemovable, false, "E:\\", ""},
      {"\\\\?\\C:\\practice\\", kFixed, false, "C:\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_drive_type = c.drive_type;
    g_root_asked.clear();
    std::string kind;
    EXPECT_EQ(pelmarin_support::platform::WindowsPathOnNetwork(c.path, &GivenDriveType, &kind),
              c.shared);
    EXPECT_EQ(g_root_asked, c.root);
    EXPECT_EQ(kind, c.kind);
  }
}

// A bindfs mount of a folder (a FUSE file system), unmounted at the end. Its
// file locks reach the folder's files, as a network file system's reach the
}  // namespace
