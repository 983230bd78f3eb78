// The module frame: the five record files, the module lock, open on first
// use, close on unload, the per-file gateway FileCall, TrimmedLength, result
// codes and failure reports. Every exported function runs in this frame:
//
//   1. clear the caller's output;
//   2. a blank key field or an area number of 0 returns 4 (no lock, no file);
//   3. AcquireFiles(), false returns 3;
//   4. record-manager work through FileCall();
//   5. ReleaseFiles(), exactly once on every path after a successful
//      AcquireFiles();
//   6. a failed write or delete that decides the result: ReportWriteFailure()
//      after ReleaseFiles(), result 3;
//   7. return the result code.
//
// All state lives in static storage; nothing here allocates.
#ifndef PELMARIN_SRC_FRAME_FRAME_H_
#define PELMARIN_SRC_FRAME_FRAME_H_

#include <stdint.h>

#include "recordmgr/record_manager.h"

namespace pelmarin {

// Result codes of the exported functions.
enum : int32_t {
  kResultOk = 0,
  kResultUnavailable = 3,
  kResultBadArgument = 4,
  kResultNotFound = 6,
  kResultDuplicate = 7,
};

// Record-manager statuses the library tells apart.
enum : int32_t {
  kStatusInvalidOperation = 1,
  kStatusKeyNotFound = 4,
  kStatusDuplicateKey = 5,
  kStatusInvalidKeyNumber = 6,
  kStatusEndOfFile = 9,
  kStatusAccessDenied = 46,
  kStatusRecordBusy = 84,
  kStatusFileBusy = 85,
  kStatusServerUnavailable = 95,
};

// True when a Get's nonzero status answers "no such record" (key value not
// found) or "no further record" (end of file). Every other nonzero status
// is a failure: the data set is unreachable, damaged or busy, or the call's
// transaction is gone. A call never reads a failure as a missing record or
// as the end of a walk: it fails with 3 and a report (FailCall).
bool NoRecord(int32_t status);

// The five files, in opening and closing order.
enum FileId : int {
  kDoctorsFile = 0,    // DOCTORS2.DBF, 195 bytes
  kAncillaryFile = 1,  // DOCANCIL.DBF, 286 bytes
  kLocationsFile = 2,  // LOCATS2.DBF, 68 bytes
  kAreasFile = 3,      // AREA.DBF, 84 bytes
  kAreaLinksFile = 4,  // AREALOC.DBF, 14 bytes
  kFileCount = 5,
};

// The file's name ("DOCTORS2.DBF"), record length and open bit.
const char* FileName(FileId file);
uint16_t RecordLength(FileId file);
uint32_t OpenBit(FileId file);

// The file's record buffer (RecordLength(file) bytes): the one buffer through
// which every record of the file is read and written. Use only between
// AcquireFiles() and ReleaseFiles().
unsigned char* RecordBuffer(FileId file);

// Takes the module lock and, on the first call since load, opens the five
// files. True: all five are open and the caller holds the lock. False: the
// files are unavailable and the lock is not held.
bool AcquireFiles();

// Leaves the module lock.
void ReleaseFiles();

// Every exported call that makes more than one record-manager call runs
// them as one transaction of the record manager, begun after AcquireFiles()
// and ended or aborted before ReleaseFiles(), so that no other process or
// thread sees half of the call and a crash leaves none of it.
enum CallKind { kReadingCall, kWritingCall };

// Begins the call's transaction (a writing call holds the write lock from
// here). Inside a transaction the calling thread opened itself (a host
// transaction), the call is a nested level of it: its End merges into that
// transaction, its Abort undoes only the call.
//
// When a writing call cannot have the write lock (another process holds it
// past the busy timeout, or the data set may only be read), the call still
// runs, in a read transaction: its lookups give their answers, and its first
// Insert, Update or Delete fails with the status of the refused lock, so
// that a call with nothing to write gives its result and one that would
// write fails with 3 as before.
//
// Returns the record manager's status; on failure no transaction is open and
// the record files are unavailable to the call: it ends with FailCall.
int32_t BeginCall(CallKind kind);

// Ends the call's transaction, if one is open: its changes take effect.
// Returns the status (0 when none was open); a failure leaves no change.
int32_t EndCall();

// Aborts the call's transaction, if one is open: none of its changes stay.
void AbortCall();

// Ends a call whose record-manager work failed with status on file: aborts
// the call's transaction, releases the files, posts the failure report with
// the file's name and returns 3.
int32_t FailCall(int32_t status, FileId file);

// Runs one record-manager operation on the file with its position block and
// record buffer (for kOpGetPosition: the 4-byte position goes into
// key_buffer). Returns the record manager's status unchanged.
int32_t FileCall(FileId file, int32_t operation, void* key_buffer, int32_t key_number);

// The same for an Insert, Update or Delete of the call's transaction that
// the call marks: the support library, where it takes marks, is told just
// before the write's RecordCall, whose arguments are those of the plain
// write. Without a mark, or outside a transaction, it is the plain write.
int32_t FileCall(FileId file, int32_t operation, void* key_buffer, int32_t key_number,
                 WriteMark mark);

// Length of a character field up to its last non-space byte, stopping at the
// first zero byte; 0 means blank. A width of 0 or less gives 0.
int32_t TrimmedLength(const void* field, int32_t width);

// True when two 8-byte codes are equal byte for byte, ignoring the case of the
// letters A to Z (spaces and zero bytes take part).
bool SameCode(const void* a, const void* b);

// ---- Failure reports ----------------------------------------------------

// The report code for a record-manager status: (status + 40000) with bit 31
// set, in 32-bit arithmetic.
int32_t ReportCode(int32_t status);

// Fills the library-wide report block and posts it. source: first 8
// characters of a source name; message: zero-terminated or null. Returns
// PostNotice's result. Each report is filled and posted whole under a report
// lock, so concurrent reports never mix.
int32_t ReportFailure(const char* source, int32_t code, const char* message);

// Posts the report block as it stands (call with the report lock held, as
// ReportFailure does).
int32_t SendReport();

// Left-justifies a character field and fills the rest with spaces.
void PadField(char* field, int32_t width);

// ReportFailure("Pelmarin", ReportCode(status), message): the report of a
// failed write or delete, posted after ReleaseFiles().
void ReportWriteFailure(int32_t status, const char* message);

// ---- Load and unload ----------------------------------------------------

enum : uint32_t {
  kProcessDetach = 0,
  kProcessAttach = 1,
  kThreadAttach = 2,
  kThreadDetach = 3,
};

// The library entry: attach creates the lock, detach closes every file that
// was opened (in order) and destroys the lock. Always returns 1. On POSIX a
// load constructor and an unload destructor call it; tests call it to unload
// and load again in one process.
int LibraryEntry(void* module, uint32_t reason, void* reserved);

// ---- Inspection (tests) -------------------------------------------------

uint32_t OpenMask();
int32_t LastOpenStatus();
// The 148-byte report block.
const unsigned char* ReportBlockBytes();

}  // namespace pelmarin

#endif  // PELMARIN_SRC_FRAME_FRAME_H_
