// doctor_delete_code: removes a doctor's ancillary record, then its main
// record. A record that is not there counts as removed.
#include "doctors/doctor_record.h"
#include "frame/frame.h"
#include "pelmarin.h"

using namespace pelmarin;

namespace {

constexpr char kDoctorsMessage[] = "DOCTORS2.DBF";
constexpr char kAncillaryMessage[] = "DOCANCIL.DBF";

// Deletes the record with this code if the file has one; the Delete's
// status, 0 when there is none, or the status of a lookup that failed.
// mark: kAnswerLater where the Delete's answer may come with End.
int32_t DeleteByCode(FileId file, char* code, WriteMark mark) {
  const int32_t status = FileCall(file, kOpGetEqual, code, 0);
  if (status != 0) return NoRecord(status) ? 0 : status;
  return FileCall(file, kOpDelete, code, 0, mark);
}

}  // namespace

extern "C" PELMARIN_API int32_t doctor_delete_code(char* code) {
  if (TrimmedLength(code, DoctorFileRecord::kCodeWidth) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  const int32_t begin_status = BeginCall(kWritingCall);
  if (begin_status != 0) return FailCall(begin_status, kDoctorsFile);
  // The main record's delete is tried whatever became of the ancillary one,
  // so that the report names the main file when both fail; a failure of
  // either undoes both.
  // The main record's Delete, the call's last write, is reported as End's
  // failure is (DOCTORS2.DBF): its answer may come with End. The ancillary
  // one is answered before the main record is looked up.
  const int32_t ancillary_status = DeleteByCode(kAncillaryFile, code, kPlainWrite);
  const int32_t main_status = DeleteByCode(kDoctorsFile, code, kAnswerLater);
  int32_t end_status = 0;
  if (main_status != 0 || ancillary_status != 0) {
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
  if (ancillary_status != 0) {
    ReportWriteFailure(ancillary_status, kAncillaryMessage);
    return kResultUnavailable;
  }
  return kResultOk;
}
