// The SQLite data set on disk: writers of several processes take their turns
// in the order they asked, the WAL returns to a bounded size once no reader
// holds it, a full disk recovers when the data set's own files can shrink,
// long directory paths work, and a data set on a shared file system uses
// the rollback journal.
#include <errno.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform/platform.h"
#include "support_test_util.h"

namespace {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;
using support_test::ScratchDir;

constexpr uint16_t kLength = 1000;
constexpr char kFile[] = "STORE.DBF";
constexpr char kPair[] = "PAIR.DBF";
// The WAL's bound (journal_size_limit) and the slack of a commit past it.
constexpr int64_t kWalBound = 4LL * 1024 * 1024 + 64 * 1024;

pelmarin_file_definition Definition(uint16_t length = kLength) {
  return MakeDefinition(length, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}}});
}

std::string Record(const std::string& code, char fill = '.', uint16_t length = kLength) {
  std::string r(length, fill);
  std::string c = code;
  c.resize(12, ' ');
  memcpy(&r[0], c.data(), 12);
  return r;
}

std::string Prefix(const std::string& dir) { return dir + "/"; }

int32_t CreateDataSet(const std::string& dir, uint16_t length = kLength) {
  pelmarin_file_definition def = Definition(length);
  const char* names[] = {kFile, kPair};
  const pelmarin_file_definition* defs[] = {&def, &def};
  return pelmarin_support_create_record_files(Prefix(dir).c_str(), 2, names, defs);
}

int64_t WalSize(const std::string& dir) {
  return pelmarin_support::platform::FileSize(dir + "/" PELMARIN_SQLITE_DATABASE "-wal");
}

// The journal mode the database file's header records: 2 for the WAL, 1 for
// the rollback journal.
int HeaderJournal(const std::string& dir) {
  const std::string header = support_test::ReadWholeFile(dir + "/" PELMARIN_SQLITE_DATABASE);
  return header.size() >= 100 ? header[18] : -1;
}

void Send(pelmarin_test::Child* child, char c) { ASSERT_TRUE(child->WriteByte(c)); }

int32_t Receive(pelmarin_test::Child* child) {
  int32_t status = -1;
  if (!child->ReadExactly(&status, sizeof status)) return -1;
  return status;
}

// Child role, arguments path, kind (read or write), code, busy timeout in ms:
// opens the file, begins a transaction of that kind (a write inserts the
// record code; a read reads the first record) and sends Begin's status
// (int32). Then on each byte from the parent: 'e' ends the transaction, 'w'
// inserts the record code anew (a write of its own), 'q' quits; each sends
// its status.
PELMARIN_CHILD_ROLE(Holder) {
  if (args.size() != 4) return 1;
  pelmarin_support_set_busy_timeout_ms(std::atoi(args[3].c_str()));
  pelmarin_support_set_full_sync(0);
  RecordFile f;
  if (f.Open(args[0]) != 0) return 2;
  const bool write = args[1] == "write";
  int32_t status = f.Transaction(PELMARIN_OP_BEGIN_TRANSACTION,
                                 write ? PELMARIN_TRANSACTION_WRITE : PELMARIN_TRANSACTION_READ);
  std::string r = Record(args[2]), kb, read(PELMARIN_MAX_RECORD_LENGTH, '\0');
  if (status == 0) {
    status = write ? f.Call(PELMARIN_OP_INSERT, &r, &kb, 0)
                   : f.Call(PELMARIN_OP_GET_FIRST, &read, &kb, 0);
  }
  if (!pelmarin_test::parent::Send(&status, sizeof status)) return 3;
  for (;;) {
    unsigned char c = 0;
    if (!pelmarin_test::parent::Receive(&c, 1)) return 0;
    if (c == 'q') return 0;
    if (c == 'e') {
      status = f.Transaction(PELMARIN_OP_END_TRANSACTION);
    } else {
      r = Record(args[2] + "+");
      status = f.Call(PELMARIN_OP_INSERT, &r, &kb, 0);
    }
    if (!pelmarin_test::parent::Send(&status, sizeof status)) return 3;
  }
}

// The number of tickets the data set's writer queue has given.
uint64_t Tickets(const std::string& dir) {
  pelmarin_support::platform::LockFile lock;
  if (pelmarin_support::platform::OpenLockFile(dir + "/" PELMARIN_SQLITE_DATABASE "-lock", &lock) !=
      0) {
    return 0;
  }
  const uint64_t n = pelmarin_support::platform::ReadLockCounter(&lock);
  pelmarin_support::platform::CloseLockFile(&lock);
  return n;
}

// Waits until the queue has given more than `than` tickets.
bool WaitForTicket(const std::string& dir, uint64_t than) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (Tickets(dir) > than) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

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

// Writes records code<i> for i in [from, to) through f, each a write of its own.
void Burst(RecordFile* f, const std::string& code, int from, int to) {
  for (int i = from; i < to; ++i) {
    std::string r = Record(code + std::to_string(i)), kb;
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
    ASSERT_EQ(CreateDataSet(dir.path()), 0);
    RecordFile f;
    ASSERT_EQ(f.Open(dir.File(kFile)), 0);
    Burst(&f, "before", 0, 10);
    pelmarin_test::Child reader;
    ASSERT_TRUE(reader.StartRole("Holder", {dir.File(kFile), "read", "x", "5000"}));
    ASSERT_EQ(Receive(&reader), 0);
    // The reader's snapshot keeps every frame of the burst in the WAL.
    Burst(&f, "burst", 0, 2500);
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
// server's.
class FuseMount {
 public:
  FuseMount(const std::string& source, const std::string& at) : at_(at) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "no usable /dev/fuse";
    } else if (system("command -v bindfs >/dev/null 2>&1") != 0) {
      why_ = "bindfs is not installed (Debian package bindfs)";
    } else if (system(("bindfs '" + source + "' '" + at + "' 2>/dev/null").c_str()) != 0) {
      why_ = "bindfs could not mount (FUSE needs root or the fuse group)";
    } else {
      mounted_ = true;
    }
  }
  ~FuseMount() {
    if (mounted_) {
      const std::string cmd = "fusermount -u '" + at_ + "' 2>/dev/null || umount -l '" + at_ + "'";
      if (system(cmd.c_str()) != 0) umount2(at_.c_str(), MNT_DETACH);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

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
