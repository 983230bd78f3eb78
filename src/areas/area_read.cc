// Area lookups by number and by name, and the copy of an AREA.DBF record into
// the caller's AreaRecord.
#include <string.h>

#include "areas/area_record.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace pelmarin {

namespace {

constexpr int32_t kNameWidth = 20;
constexpr int32_t kNameKey = 0;
constexpr int32_t kUniqueKey = 1;

}  // namespace

void CopyAreaToCaller(AreaRecord* out) {
  const unsigned char* record = RecordBuffer(kAreasFile);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out);
  memcpy(bytes + offsetof(AreaRecord, unique), record + kAreaUniqueOffset, 4);
  memcpy(bytes + offsetof(AreaRecord, name), record + kAreaNameOffset, 20);
  memcpy(bytes + offsetof(AreaRecord, text), record + kAreaTextOffset, 60);
}

}  // namespace pelmarin

using namespace pelmarin;

extern "C" {

int32_t area_read1by_unique(int32_t unique, AreaRecord* out) {
  if (out != nullptr) memset(out, 0, sizeof(AreaRecord));
  if (out == nullptr || unique == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  // Our own copy of the number: the caller's variable is never written.
  unsigned char key[4];
  StoreI32(key, unique);
  const int32_t status = FileCall(kAreasFile, kOpGetEqual, key, kUniqueKey);
  if (status != 0) {
    if (!NoRecord(status)) return FailCall(status, kAreasFile);
    ReleaseFiles();
    return kResultNotFound;
  }
  CopyAreaToCaller(out);
  ReleaseFiles();
  return kResultOk;
}

int32_t area_read1by_name(char* name, AreaRecord* out) {
  if (out != nullptr) memset(out, 0, sizeof(AreaRecord));
  if (out == nullptr || TrimmedLength(name, kNameWidth) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  // The caller's field is the key buffer: the stored key value comes back in it.
  const int32_t status = FileCall(kAreasFile, kOpGetEqual, name, kNameKey);
  if (status != 0) {
    if (!NoRecord(status)) return FailCall(status, kAreasFile);
    ReleaseFiles();
    return kResultNotFound;
  }
  CopyAreaToCaller(out);
  ReleaseFiles();
  return kResultOk;
}

}  // extern "C"
