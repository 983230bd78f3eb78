// area_write1: creates an area (the record manager numbers it) or replaces the
// name and text of an existing one.
#include <string.h>

#include "areas/area_record.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

using namespace pelmarin;

extern "C" {

int32_t area_write1(AreaRecord* area) {
  if (area == nullptr || TrimmedLength(area->name, 20) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  constexpr int32_t kUniqueKey = 1;
  unsigned char* caller = reinterpret_cast<unsigned char*>(area);
  // A change reads the area and writes it back: one transaction. A new area
  // is one Insert, which is whole by itself.
  const bool change = LoadI32(caller + offsetof(AreaRecord, unique)) != 0;
  if (change) {
    const int32_t begin_status = BeginCall(kWritingCall);
    if (begin_status != 0) return FailCall(begin_status, kAreasFile);
    // The whole structure is the key buffer of key 1: its first four bytes
    // are the number, and the number the record manager returns lands there.
    const int32_t status = FileCall(kAreasFile, kOpGetEqual, area, kUniqueKey);
    if (status != 0) {
      if (!NoRecord(status)) return FailCall(status, kAreasFile);
      AbortCall();
      ReleaseFiles();
      return kResultBadArgument;
    }
  }

  unsigned char* record = RecordBuffer(kAreasFile);
  memcpy(record + kAreaNameOffset, caller + offsetof(AreaRecord, name), 20);
  memcpy(record + kAreaTextOffset, caller + offsetof(AreaRecord, text), 60);
  memcpy(record + kAreaUniqueOffset, caller + offsetof(AreaRecord, unique), 4);

  // An existing area is positioned by the GetEqual above; a new one goes in
  // with number 0 and receives its number from the record manager.
  // The Update is reported as End's failure is: its answer may come with
  // End. The Insert is answered at once: it brings the new number.
  int32_t status = change ? FileCall(kAreasFile, kOpUpdate, area, kUniqueKey, kAnswerLater)
                          : FileCall(kAreasFile, kOpInsert, area, kUniqueKey);
  if (status != 0) {
    AbortCall();
  } else {
    status = EndCall();
  }
  ReleaseFiles();

  if (status != 0) {
    ReportWriteFailure(status, "AREA.DBF");
    return kResultUnavailable;
  }
  return kResultOk;
}

}  // extern "C"
