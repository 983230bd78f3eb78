// The tag table, the copy of a doctor's two record buffers into a
// DoctorRecord, and the lookups by code and by id.
#include <string.h>

#include "doctors/doctor_record.h"
#include "doctors/tag_area.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace pelmarin {

const DoctorTagField DoctorTagTable[kDoctorTagFieldCount] = {
    {1, offsetof(DoctorRecord, tag1_text), sizeof(DoctorRecord::tag1_text)},
    {2, offsetof(DoctorRecord, tag2_text), sizeof(DoctorRecord::tag2_text)},
    {3, offsetof(DoctorRecord, tag3_text), sizeof(DoctorRecord::tag3_text)},
    {4, offsetof(DoctorRecord, tag4_text), sizeof(DoctorRecord::tag4_text)},
    {5, offsetof(DoctorRecord, tag5_text), sizeof(DoctorRecord::tag5_text)},
    {8, offsetof(DoctorRecord, tag8_text), sizeof(DoctorRecord::tag8_text)},
    {7, offsetof(DoctorRecord, tag7_text), sizeof(DoctorRecord::tag7_text)},
};

namespace {

// Reads the first entry of the row's tag into its field; a field without
// entry keeps the zeros the caller put there.
void ReadTaggedField(const DoctorTagField& field, const unsigned char* area, int16_t* used,
                     DoctorRecord* record) {
  int32_t offset = TagFind(area, AncillaryFileRecord::kTagAreaCapacity, used, field.tag);
  if (offset < 0) return;
  TagRead(area, AncillaryFileRecord::kTagAreaCapacity, used, offset, field.width,
          reinterpret_cast<unsigned char*>(record) + field.offset);
}

}  // namespace

void CopyDoctorToCaller(DoctorRecord* record) {
  const unsigned char* main = RecordBuffer(kDoctorsFile);
  unsigned char* ancillary = RecordBuffer(kAncillaryFile);

  record->flags = LoadU16(main + DoctorFileRecord::kFlags);
  memcpy(record->code, main + DoctorFileRecord::kCode, sizeof record->code);
  memcpy(record->id, ancillary + AncillaryFileRecord::kId, sizeof record->id);
  memcpy(record->text_a, main + DoctorFileRecord::kTextA, sizeof record->text_a);
  memcpy(record->text_b, main + DoctorFileRecord::kTextB, sizeof record->text_b);
  memcpy(record->text_c, main + DoctorFileRecord::kTextC, sizeof record->text_c);
  memcpy(record->text_d, main + DoctorFileRecord::kTextD, sizeof record->text_d);
  memcpy(record->text_e, main + DoctorFileRecord::kTextE, sizeof record->text_e);
  record->mark = static_cast<char>(main[DoctorFileRecord::kMark]);

  // The used-length word sits unaligned in the buffer: work on a copy and
  // store back what the chain checks made of it.
  const unsigned char* area = ancillary + AncillaryFileRecord::kTagArea;
  int16_t used = LoadI16(ancillary + AncillaryFileRecord::kTagUsed);
  for (int i = 0; i < kDoctorTagFieldCount - 1; ++i) {
    ReadTaggedField(DoctorTagTable[i], area, &used, record);
  }
  memset(record->reserved, ' ', sizeof record->reserved);
  ReadTaggedField(DoctorTagTable[kDoctorTagFieldCount - 1], area, &used, record);
  StoreI16(ancillary + AncillaryFileRecord::kTagUsed, used);
}

}  // namespace pelmarin

using namespace pelmarin;

extern "C" PELMARIN_API int32_t doctor_read1by_code(char* code, DoctorRecord* record) {
  if (record != nullptr) memset(record, 0, sizeof *record);
  if (record == nullptr || TrimmedLength(code, DoctorFileRecord::kCodeWidth) == 0) {
    return kResultBadArgument;
  }
  if (!AcquireFiles()) return kResultUnavailable;
  // Both records from one snapshot: never a main record of one write beside
  // the ancillary record of another.
  const int32_t begin_status = BeginCall(kReadingCall);
  if (begin_status != 0) return FailCall(begin_status, kDoctorsFile);
  int32_t status = FileCall(kDoctorsFile, kOpGetEqual, code, DoctorFileRecord::kCodeKey);
  if (status != 0) {
    if (!NoRecord(status)) return FailCall(status, kDoctorsFile);
    EndCall();
    ReleaseFiles();
    return kResultNotFound;
  }
  // A failed Get leaves the buffer as it is: cleared, a missing ancillary
  // record reads as a zero id and an empty area. An ancillary record that
  // cannot be read is no missing one: the doctor is not given in half.
  memset(RecordBuffer(kAncillaryFile), 0, AncillaryFileRecord::kSize);
  status = FileCall(kAncillaryFile, kOpGetEqual, code, AncillaryFileRecord::kCodeKey);
  if (status != 0 && !NoRecord(status)) return FailCall(status, kAncillaryFile);
  EndCall();
  CopyDoctorToCaller(record);
  ReleaseFiles();
  return kResultOk;
}

extern "C" PELMARIN_API int32_t doctor_read1by_ID(char* id, DoctorRecord* record) {
  if (record != nullptr) memset(record, 0, sizeof *record);
  if (record == nullptr || TrimmedLength(id, AncillaryFileRecord::kIdWidth) == 0) {
    return kResultBadArgument;
  }
  if (!AcquireFiles()) return kResultUnavailable;
  const int32_t begin_status = BeginCall(kReadingCall);
  if (begin_status != 0) return FailCall(begin_status, kDoctorsFile);
  int32_t status = FileCall(kAncillaryFile, kOpGetEqual, id, AncillaryFileRecord::kIdKey);
  if (status != 0) {
    if (!NoRecord(status)) return FailCall(status, kAncillaryFile);
    EndCall();
    ReleaseFiles();
    return kResultNotFound;
  }
  // The ancillary record's code, at the start of its buffer, is the key.
  unsigned char* ancillary_code = RecordBuffer(kAncillaryFile) + AncillaryFileRecord::kCode;
  status = FileCall(kDoctorsFile, kOpGetEqual, ancillary_code, DoctorFileRecord::kCodeKey);
  if (status != 0 && !NoRecord(status)) return FailCall(status, kDoctorsFile);
  EndCall();
  if (status != 0) {
    ReleaseFiles();
    return kResultNotFound;
  }
  CopyDoctorToCaller(record);
  ReleaseFiles();
  return kResultOk;
}
