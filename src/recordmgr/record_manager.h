// The record manager and host services as the library uses them.
//
// The host's support library supplies five C functions (declared below with
// the names it exports), and may supply a sixth that the library finds at
// run time and never requires: the mark of a write (pelmarin_support_expect,
// RecordManagerOps::expect here). A support library that has it also takes
// Stat and the transactions; one without it gets the record operations only. The library never calls them directly:
// every call goes through the RecordManagerOps table returned by Ops(),
// which points at the support library unless a test has installed a wrapper
// (a fault-injecting record manager, for example). Nothing here knows how
// records are stored.
#ifndef PELMARIN_SRC_RECORDMGR_RECORD_MANAGER_H_
#define PELMARIN_SRC_RECORDMGR_RECORD_MANAGER_H_

#include <stdint.h>

extern "C" {

// Runs one record-manager operation (see the operation numbers below) on the
// file whose 128-byte position block is given. data_length is read as the size
// of the data buffer and may be changed by the call. key_table_entry is the
// file's key table value for key_number, 0 where no key is used.
int32_t RecordCall(int32_t operation, void* position_block, void* data_buffer,
                   uint16_t* data_length, void* key_buffer, int32_t key_number,
                   int32_t key_table_entry);

// Opens the record file at path (a zero-terminated string), sets up the
// 128-byte position block and writes one 32-bit entry per key of the file into
// key_table. mode is always 0. Returns 0 or a nonzero status.
int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode, void* position_block);

// The directory prefix of the data files (a zero-terminated string that
// normally ends in a separator), or null when none is configured.
const char* DataDirectory(void);

// The 8-byte identity of the sending process, or null.
const char* SenderIdentity(void);

// Posts a 452-byte notice request; the result is informational only.
int32_t PostNotice(void* request);

}  // extern "C"

namespace pelmarin {

// Operation numbers of RecordCall.
enum : int32_t {
  kOpClose = 1,
  kOpInsert = 2,
  kOpUpdate = 3,
  kOpDelete = 4,
  kOpGetEqual = 5,
  kOpGetNext = 6,
  kOpGetPrevious = 7,
  kOpGetGreaterOrEqual = 9,
  kOpGetFirst = 12,
  kOpGetLast = 13,
  kOpCreate = 14,
  kOpStat = 15,
  kOpBeginTransaction = 19,
  kOpEndTransaction = 20,
  kOpAbortTransaction = 21,
  kOpGetPosition = 22,
  kOpGetDirect = 23,
};

// How a call uses a write's answer, told to the support library out of band
// (RecordManagerOps::expect) just before the write's own RecordCall, whose
// arguments stay those of the plain write.
enum WriteMark : int32_t {
  kPlainWrite = 0,
  // The call needs the write's status only at its End or its next lookup:
  // a data set on a server then need not wait for the answer (a refusal
  // comes back, with its status, from the next operation that waits, or
  // from End).
  kAnswerLater = 1,
  // The call's last write: the call ends with End after it succeeds and
  // with Abort after it fails, so a data set on a server may commit with it.
  kEndsCall = 2,
};

// Key numbers of Begin Transaction. The nested ones begin a transaction, or
// a nested level inside the one this thread has open (a host transaction).
enum : int32_t {
  kTransactionRead = 0,
  kTransactionWrite = 1,
  kTransactionNestedRead = 2,
  kTransactionNestedWrite = 3,
};

// Size of a position block.
constexpr int kPositionBlockSize = 128;

// Most keys OpenRecordFile writes into a key table; a file with more keys is
// not a record file (the support library refuses it), so a key table of this
// many entries is never written past.
constexpr int kMaxKeys = 8;

struct RecordManagerOps {
  int32_t (*record_call)(int32_t operation, void* position_block, void* data_buffer,
                         uint16_t* data_length, void* key_buffer, int32_t key_number,
                         int32_t key_table_entry);
  int32_t (*open_record_file)(int32_t* key_table, const char* path, int32_t mode,
                              void* position_block);
  const char* (*data_directory)();
  const char* (*sender_identity)();
  int32_t (*post_notice)(void* request);
  // Marks the next Insert, Update or Delete on the position block (a
  // WriteMark); null where the support library has no such function. Its
  // status is only informational: the write follows either way.
  int32_t (*expect)(void* position_block, int32_t how);
  // True for a support library that takes only the record operations (no
  // Stat, no transactions): a host's own, made to the five functions above.
  // The library then makes exactly the operations of its procedures, and a
  // call's operations each stand by themselves. The library's own support
  // library is told apart by its optional function.
  bool record_operations_only = false;
};

// The support library's functions, the optional one as found when the
// library was loaded (AttachSupportLibrary).
const RecordManagerOps& SupportLibraryOps();

// Looks the support library's optional functions up. Called at load, before
// any exported call runs.
void AttachSupportLibrary();

// The table in use: the support library's unless one was installed.
const RecordManagerOps& Ops();

// Installs another table (tests); null restores the support library's. The
// table must outlive its use. Not synchronized: install it while no exported
// call runs.
void InstallRecordManagerOps(const RecordManagerOps* ops);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_RECORDMGR_RECORD_MANAGER_H_
