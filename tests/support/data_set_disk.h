// Helpers of the tests of the SQLite data set on disk: a data set of two
// record files, its WAL's size and journal mode, the writer queue's
// tickets, and a child role that holds a transaction open.
#ifndef PELMARIN_TESTS_SUPPORT_DATA_SET_DISK_H_
#define PELMARIN_TESTS_SUPPORT_DATA_SET_DISK_H_

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/process.h"
#include "pelmarin_recordmgr.h"
#include "pelmarin_support.h"
#include "platform/platform.h"
#include "support_test_util.h"

namespace data_set_disk {

using support_test::KeySpec;
using support_test::MakeDefinition;
using support_test::RecordFile;
using support_test::ScratchDir;

constexpr uint16_t kLength = 1000;
constexpr char kFile[] = "STORE.DBF";
constexpr char kPair[] = "PAIR.DBF";
// The WAL's bound (journal_size_limit) and the slack of a commit past it.
constexpr int64_t kWalBound = 4LL * 1024 * 1024 + 64 * 1024;

inline pelmarin_file_definition Definition(uint16_t length = kLength) {
  return MakeDefinition(length, {KeySpec{false, {{0, 12, PELMARIN_SEGMENT_STRING, 0}}}});
}

inline std::string Record(const std::string& code, char fill = '.', uint16_t length = kLength) {
  std::string r(length, fill);
  std::string c = code;
  c.resize(12, ' ');
  memcpy(&r[0], c.data(), 12);
  return r;
}

inline std::string Prefix(const std::string& dir) { return dir + "/"; }

inline int32_t CreateDataSet(const std::string& dir, uint16_t length = kLength) {
  pelmarin_file_definition def = Definition(length);
  const char* names[] = {kFile, kPair};
  const pelmarin_file_definition* defs[] = {&def, &def};
  return pelmarin_support_create_record_files(Prefix(dir).c_str(), 2, names, defs);
}

inline int64_t WalSize(const std::string& dir) {
  return pelmarin_support::platform::FileSize(dir + "/" PELMARIN_SQLITE_DATABASE "-wal");
}

// The journal mode the database file's header records: 2 for the WAL, 1 for
// the rollback journal.
inline int HeaderJournal(const std::string& dir) {
  const std::string header = support_test::ReadWholeFile(dir + "/" PELMARIN_SQLITE_DATABASE);
  return header.size() >= 100 ? header[18] : -1;
}

inline void Send(pelmarin_test::Child* child, char c) { ASSERT_TRUE(child->WriteByte(c)); }

inline int32_t Receive(pelmarin_test::Child* child) {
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
inline uint64_t Tickets(const std::string& dir) {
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
inline bool WaitForTicket(const std::string& dir, uint64_t than) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (Tickets(dir) > than) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace data_set_disk

#endif  // PELMARIN_TESTS_SUPPORT_DATA_SET_DISK_H_
