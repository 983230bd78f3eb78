// doctor_write1_code: insert or update a doctor's main and ancillary records,
// possibly giving the doctor a new code.
#include <string.h>

#include "doctors/doctor_record.h"
#include "doctors/tag_area.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

using namespace pelmarin;

namespace {

constexpr char kDoctorsMessage[] = "DOCTORS2.DBF";
constexpr char kAncillaryMessage[] = "DOCANCIL.DBF";

// Copies the caller's fields into both record buffers; spare64 and the
// ancillary area are left as they are.
void CopyCallerToBuffers(const DoctorRecord* record, unsigned char* main,
                         unsigned char* ancillary) {
  memcpy(main + DoctorFileRecord::kCode, record->code, sizeof record->code);
  memcpy(ancillary + AncillaryFileRecord::kCode, record->code, sizeof record->code);
  StoreU16(main + DoctorFileRecord::kFlags, record->flags);
  memcpy(ancillary + AncillaryFileRecord::kId, record->id, sizeof record->id);
  memcpy(main + DoctorFileRecord::kTextA, record->text_a, sizeof record->text_a);
  memcpy(main + DoctorFileRecord::kTextB, record->text_b, sizeof record->text_b);
  memcpy(main + DoctorFileRecord::kTextC, record->text_c, sizeof record->text_c);
  memcpy(main + DoctorFileRecord::kTextD, record->text_d, sizeof record->text_d);
  memcpy(main + DoctorFileRecord::kTextE, record->text_e, sizeof record->text_e);
  main[DoctorFileRecord::kMark] = static_cast<unsigned char>(record->mark);
}

// Replaces the entries of the seven tagged fields by the caller's values,
// without trailing spaces; a blank field gets no entry. A field that does not
// fit beside the entries of other tags is left out. Entries of other tags
// stay in their order.
void StoreTaggedFields(const DoctorRecord* record, unsigned char* ancillary) {
  unsigned char* area = ancillary + AncillaryFileRecord::kTagArea;
  const int32_t capacity = AncillaryFileRecord::kTagAreaCapacity;
  int16_t used = LoadI16(ancillary + AncillaryFileRecord::kTagUsed);
  const unsigned char* fields = reinterpret_cast<const unsigned char*>(record);
  for (const DoctorTagField& field : DoctorTagTable) {
    TagRemoveAll(area, capacity, &used, field.tag);
    const int32_t length = TrimmedLength(fields + field.offset, field.width);
    if (length != 0) TagAppend(area, capacity, &used, field.tag, length, fields + field.offset);
  }
  StoreI16(ancillary + AncillaryFileRecord::kTagUsed, used);
}

}  // namespace

extern "C" PELMARIN_API int32_t doctor_write1_code(char* old_code, DoctorRecord* record) {
  if (record == nullptr || TrimmedLength(record->code, DoctorFileRecord::kCodeWidth) == 0) {
    return kResultBadArgument;
  }
  // A missing old code means a new doctor, like a blank one.
  char no_code[DoctorFileRecord::kCodeWidth] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (old_code == nullptr) old_code = no_code;
  const bool has_old = TrimmedLength(old_code, DoctorFileRecord::kCodeWidth) != 0;

  if (!AcquireFiles()) return kResultUnavailable;
  // One transaction with the write lock from the start: the duplicate lookup
  // and the writes see no other writer in between, and a failure leaves the
  // files as they were.
  const int32_t begin_status = BeginCall(kWritingCall);
  if (begin_status != 0) return FailCall(begin_status, kDoctorsFile);
  unsigned char* main = RecordBuffer(kDoctorsFile);
  unsigned char* ancillary = RecordBuffer(kAncillaryFile);

  // The duplicate lookup comes before the old record's, so that the old
  // record is current (and in the buffer) when it is updated. A lookup that
  // fails (rather than finding nothing) decides nothing: the call fails.
  const bool code_changes = !SameCode(old_code, record->code);
  int32_t duplicate_status = 1;
  if (code_changes) {
    duplicate_status = FileCall(kDoctorsFile, kOpGetEqual, record, DoctorFileRecord::kCodeKey);
    if (duplicate_status != 0 && !NoRecord(duplicate_status)) {
      return FailCall(duplicate_status, kDoctorsFile);
    }
  }
  if (has_old) {
    const int32_t old_status =
        FileCall(kDoctorsFile, kOpGetEqual, old_code, DoctorFileRecord::kCodeKey);
    if (old_status != 0) {
      if (!NoRecord(old_status)) return FailCall(old_status, kDoctorsFile);
      AbortCall();
      ReleaseFiles();
      return kResultBadArgument;
    }
  } else {
    memset(main, 0, DoctorFileRecord::kSize);
  }
  if (code_changes && duplicate_status == 0) {
    AbortCall();
    ReleaseFiles();
    return kResultDuplicate;
  }

  // An ancillary record left under the new code without a main record goes.
  // Its lookup runs on a copy of the new code: the record manager writes the
  // stored key back into the key buffer, and the leftover's letter case must
  // not become the doctor's code.
  if (code_changes) {
    char new_code[DoctorFileRecord::kCodeWidth];
    memcpy(new_code, record->code, sizeof new_code);
    const int32_t status =
        FileCall(kAncillaryFile, kOpGetEqual, new_code, AncillaryFileRecord::kCodeKey);
    if (status == 0) {
      FileCall(kAncillaryFile, kOpDelete, new_code, AncillaryFileRecord::kCodeKey);
    } else if (!NoRecord(status)) {
      return FailCall(status, kAncillaryFile);
    }
  }

  memset(ancillary, 0, AncillaryFileRecord::kSize);
  int32_t ancillary_status = 1;
  if (has_old) {
    ancillary_status =
        FileCall(kAncillaryFile, kOpGetEqual, old_code, AncillaryFileRecord::kCodeKey);
    if (ancillary_status != 0 && !NoRecord(ancillary_status)) {
      return FailCall(ancillary_status, kAncillaryFile);
    }
  }

  CopyCallerToBuffers(record, main, ancillary);
  StoreTaggedFields(record, ancillary);

  const int32_t main_status =
      FileCall(kDoctorsFile, has_old ? kOpUpdate : kOpInsert, main, DoctorFileRecord::kCodeKey);
  // Without its main record written, the ancillary record stays as it is:
  // moved alone it would sit under a code that no main record carries.
  int32_t ancillary_write_status = 0;
  if (main_status == 0) {
    // The call's last write: End follows when it succeeds, Abort when not.
    ancillary_write_status = FileCall(kAncillaryFile, ancillary_status == 0 ? kOpUpdate : kOpInsert,
                                      ancillary, AncillaryFileRecord::kCodeKey, kEndsCall);
  }
  if (main_status == kStatusDuplicateKey) {
    // The write itself found the new code taken: the same answer as the
    // lookup's, and nothing was changed.
    AbortCall();
    ReleaseFiles();
    return kResultDuplicate;
  }
  // Both records or neither: a failed write undoes the call.
  int32_t end_status = 0;
  if (main_status != 0 || ancillary_write_status != 0) {
    AbortCall();
  } else {
    end_status = EndCall();
  }
  ReleaseFiles();
  if (end_status != 0) {
    ReportWriteFailure(end_status, kDoctorsMessage);
    return kResultUnavailable;
  }
  if (main_status != 0) {
    ReportWriteFailure(main_status, kDoctorsMessage);
    return kResultUnavailable;
  }
  if (ancillary_write_status != 0) {
    ReportWriteFailure(ancillary_write_status, kAncillaryMessage);
    return kResultUnavailable;
  }
  return kResultOk;
}
