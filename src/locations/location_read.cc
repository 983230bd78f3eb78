// location_read1by_code and the copy of a LOCATS2.DBF record to the caller.
#include <string.h>

#include "frame/bytes.h"
#include "frame/frame.h"
#include "locations/location_record.h"
#include "pelmarin.h"

namespace pelmarin {

void CopyLocationToCaller(LocationRecord* out) {
  const unsigned char* record = RecordBuffer(kLocationsFile);
  out->flags = LoadU16(record + kLocationFlagsOffset);
  memcpy(out->code, record + kLocationCodeOffset, sizeof out->code);
  memcpy(out->text, record + kLocationTextOffset, sizeof out->text);
}

}  // namespace pelmarin

using namespace pelmarin;

int32_t location_read1by_code(char* code, LocationRecord* out) {
  if (out != nullptr) memset(out, 0, sizeof *out);
  if (out == nullptr || TrimmedLength(code, 8) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  // The caller's field is the key buffer: the stored key comes back in it.
  const int32_t status = FileCall(kLocationsFile, kOpGetEqual, code, 0);
  if (status != 0) {
    if (!NoRecord(status)) return FailCall(status, kLocationsFile);
    ReleaseFiles();
    return kResultNotFound;
  }
  CopyLocationToCaller(out);
  ReleaseFiles();
  return kResultOk;
}
