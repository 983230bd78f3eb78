// A fault-injecting wrapper around the real (SQLite) record manager, in the
// way of a fault-injecting Env: it forwards every call of the library to the
// support library, except those that a test has chosen to fail, and records
// the sequence of calls made.
#ifndef PELMARIN_TESTS_COMMON_FAULT_RECORD_MANAGER_H_
#define PELMARIN_TESTS_COMMON_FAULT_RECORD_MANAGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recordmgr/record_manager.h"

namespace pelmarin_test {

// The file name under which Begin, End and Abort Transaction are recorded
// (and can be failed): they act on the data set, not on one file.
constexpr char kTransactionFile[] = "(transaction)";

// One RecordCall or OpenRecordFile the library made.
struct RecordedCall {
  std::string file;   // file name ("DOCTORS2.DBF"), "" when unknown
  int32_t operation;  // operation number; 0 for OpenRecordFile
  int32_t key_number;
  int32_t status;    // what the library got back
  bool injected;     // the status was injected, the real call not made
  int32_t mark = 0;  // the mark (pelmarin::WriteMark) given just before it
};

// One notice the library posted.
struct PostedNotice {
  std::vector<unsigned char> request;  // the 452-byte request
  std::vector<unsigned char> report;   // the 148-byte block its payload names
};

class FaultRecordManager {
 public:
  // Installs itself as the library's record manager (one at a time).
  FaultRecordManager();
  // Restores the support library's record manager.
  ~FaultRecordManager();
  FaultRecordManager(const FaultRecordManager&) = delete;
  FaultRecordManager& operator=(const FaultRecordManager&) = delete;

  // Operation `operation` on file `file` returns `status` without reaching
  // the record manager: every matching call when nth is 0, else only the
  // nth matching call (1-based).
  void FailOperation(const std::string& file, int32_t operation, int32_t status, int nth = 0);
  // OpenRecordFile of this file returns status without opening it.
  void FailOpen(const std::string& file, int32_t status);
  // The nth RecordCall from now on (1-based, any file and operation) returns
  // status without reaching the record manager.
  void FailNthCall(int nth, int32_t status);
  // Removes every fault.
  void ClearFaults();
  // Installs the table with or without its optional function (expect);
  // without it, as from a support library that has none, the library marks
  // no write. By default the table has it, records each mark with the call
  // it precedes and passes it on to the support library with that call (not
  // when the call's status is injected).
  void UseExpect(bool use);
  // Every call to the optional function, in order, with the file of its
  // position block.
  struct Expectation {
    std::string file;
    int32_t how;
  };
  std::vector<Expectation> Expectations() const;

  // What SenderIdentity returns to the library: 8 bytes, or none (null).
  void SetSender(const char* eight_bytes);
  void SetNoSender();
  // What DataDirectory returns; by default the support library's answer.
  void SetDataDirectory(const char* directory_or_null);

  std::vector<RecordedCall> Calls() const;
  // Calls of one file, in order.
  std::vector<RecordedCall> CallsOn(const std::string& file) const;
  // Clears the calls, opens, closes and expectations recorded.
  void ClearCalls();
  // Names of files opened (successfully or not) and closed, in order.
  std::vector<std::string> Opens() const;
  std::vector<std::string> Closes() const;
  // Notices posted, in order (not forwarded to the support library).
  std::vector<PostedNotice> Notices() const;
  void ClearNotices();

 private:
  struct Fault {
    std::string file;
    int32_t operation;
    int32_t status;
    int nth;  // 0: every
    int seen;
  };
  struct Slot {
    const void* position_block;
    std::string file;
  };

  static int32_t RecordCallHook(int32_t operation, void* position_block, void* data_buffer,
                                uint16_t* data_length, void* key_buffer, int32_t key_number,
                                int32_t key_table_entry);
  static int32_t OpenHook(int32_t* key_table, const char* path, int32_t mode, void* position_block);
  static const char* DataDirectoryHook();
  static const char* SenderHook();
  static int32_t PostNoticeHook(void* request);
  static int32_t ExpectHook(void* position_block, int32_t how);

  std::string FileOf(const void* position_block) const;

  mutable std::mutex mu_;
  pelmarin::RecordManagerOps ops_;
  std::vector<Fault> faults_;
  std::vector<Fault> open_faults_;
  int nth_call_ = 0;  // countdown of FailNthCall, 0 when none
  // The mark given for the next call, and its block.
  const void* marked_block_ = nullptr;
  int32_t mark_ = 0;
  std::vector<Expectation> expectations_;
  int32_t nth_status_ = 0;
  std::vector<Slot> slots_;
  std::vector<RecordedCall> calls_;
  std::vector<std::string> opens_;
  std::vector<std::string> closes_;
  std::vector<PostedNotice> notices_;
  bool sender_set_ = false;
  bool sender_null_ = false;
  char sender_[8] = {};
  bool directory_set_ = false;
  bool directory_null_ = false;
  std::string directory_;
};

}  // namespace pelmarin_test

#endif  // PELMARIN_TESTS_COMMON_FAULT_RECORD_MANAGER_H_
