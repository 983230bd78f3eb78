// location_write1_code and location_delete_code.
#include <string.h>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "locations/location_record.h"
#include "pelmarin.h"

using namespace pelmarin;

namespace {

constexpr char kLocationsMessage[] = "LOCATS2.DBF";

}  // namespace

int32_t location_write1_code(char* old_code, LocationRecord* record) {
  if (record == nullptr || TrimmedLength(record->code, 8) == 0) return kResultBadArgument;
  // A missing old code means a new location, like a blank one.
  char no_code[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (old_code == nullptr) old_code = no_code;
  const bool has_old = TrimmedLength(old_code, 8) != 0;

  if (!AcquireFiles()) return kResultUnavailable;
  const int32_t begin_status = BeginCall(kWritingCall);
  if (begin_status != 0) return FailCall(begin_status, kLocationsFile);
  unsigned char* buffer = RecordBuffer(kLocationsFile);

  // The duplicate lookup runs first: it moves the position block, and the
  // Update must apply to the location that old_code names. A lookup that
  // fails (rather than finding nothing) decides nothing: the call fails.
  const bool code_changes = !SameCode(old_code, record->code);
  int32_t new_code_status = 1;
  if (code_changes) {
    new_code_status = FileCall(kLocationsFile, kOpGetEqual, record, 0);
    if (new_code_status != 0 && !NoRecord(new_code_status)) {
      return FailCall(new_code_status, kLocationsFile);
    }
  }

  if (has_old) {
    const int32_t old_status = FileCall(kLocationsFile, kOpGetEqual, old_code, 0);
    if (old_status != 0) {
      if (!NoRecord(old_status)) return FailCall(old_status, kLocationsFile);
      AbortCall();
      ReleaseFiles();
      return kResultBadArgument;
    }
  } else {
    memset(buffer, 0, RecordLength(kLocationsFile));
  }
  if (code_changes && new_code_status == 0) {
    AbortCall();
    ReleaseFiles();
    return kResultDuplicate;
  }

  // Bytes 48-67 stay as read (update) or zero (insert).
  memcpy(buffer + kLocationCodeOffset, record->code, sizeof record->code);
  StoreU16(buffer + kLocationFlagsOffset, record->flags);
  memset(buffer + kLocationSpare8Offset, ' ', 8);
  memcpy(buffer + kLocationTextOffset, record->text, sizeof record->text);
  // The call's last write: End follows when it succeeds, Abort when not.
  int32_t status = FileCall(kLocationsFile, has_old ? kOpUpdate : kOpInsert,
                            buffer + kLocationCodeOffset, 0, kEndsCall);
  if (status == kStatusDuplicateKey) {
    // The write itself found the new code taken: the lookup's answer.
    AbortCall();
    ReleaseFiles();
    return kResultDuplicate;
  }
  if (status != 0) {
    AbortCall();
  } else {
    status = EndCall();
  }
  ReleaseFiles();

  if (status != 0) {
    ReportWriteFailure(status, kLocationsMessage);
    return kResultUnavailable;
  }
  return kResultOk;
}

int32_t location_delete_code(char* code) {
  if (TrimmedLength(code, 8) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  int32_t status = BeginCall(kWritingCall);
  if (status == 0) {
    // A location that is not there counts as deleted; one that cannot be
    // read does not.
    status = FileCall(kLocationsFile, kOpGetEqual, code, 0);
    if (status == 0) {
      // Reported as End's failure is: its answer may come with End.
      status = FileCall(kLocationsFile, kOpDelete, code, 0, kAnswerLater);
    } else if (NoRecord(status)) {
      status = 0;
    }
  }
  if (status != 0) {
    AbortCall();
  } else {
    status = EndCall();
  }
  ReleaseFiles();
  if (status != 0) {
    ReportWriteFailure(status, kLocationsMessage);
    return kResultUnavailable;
  }
  return kResultOk;
}
