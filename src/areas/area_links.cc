// The links between an area and location codes (AREALOC.DBF), and the removal
// of an area together with its links.
//
// AREALOC.DBF record, 14 bytes: area number (int32) at 0, location code (8
// bytes) at 4, value (uint16) at 12. Key 0 is the first 12 bytes, so the links
// of one area follow one another in code order, and the area number followed
// by eight zero bytes sorts at or before the area's first link.
#include <string.h>

#include "areas/area_record.h"
#include "frame/bytes.h"
#include "frame/frame.h"
#include "pelmarin.h"

namespace pelmarin {
namespace {

enum : int {
  kLinkAreaOffset = 0,
  kLinkCodeOffset = 4,
  kLinkValueOffset = 12,
};

constexpr int32_t kCodeWidth = 8;
constexpr int32_t kLinkKey = 0;
constexpr int32_t kAreaUniqueKey = 1;

// The one key buffer of AREALOC.DBF: every operation on the file uses it, so
// no caller memory is ever handed to the record manager for this file. Only
// used with the module lock held.
unsigned char g_area_link_key[12];

// Points the link key at the first possible link of the area.
void SetAreaStartKey(int32_t area) {
  StoreI32(g_area_link_key, area);
  memset(g_area_link_key + 4, 0, 8);
}

int32_t LinkArea() { return LoadI32(RecordBuffer(kAreaLinksFile) + kLinkAreaOffset); }

// Deletes the links of the area. Each removal seeks the area's first link
// afresh, so a Delete never depends on a scan position. Returns 0 once no
// link of the area is left (the seek reached another area or the end of the
// file), else the status of the failed seek or Delete: the caller undoes its
// call rather than leave old links beside new ones. later: the caller
// reports a failed Delete as it reports the seeks after it and its End (on
// AREALOC.DBF), so the Deletes' answers may come with those.
int32_t RemoveAreaLinks(int32_t area, bool later) {
  for (;;) {
    SetAreaStartKey(area);
    int32_t status = FileCall(kAreaLinksFile, kOpGetGreaterOrEqual, g_area_link_key, kLinkKey);
    if (NoRecord(status)) return 0;
    if (status != 0) return status;
    if (LinkArea() != area) return 0;
    status = FileCall(kAreaLinksFile, kOpDelete, g_area_link_key, kLinkKey,
                      later ? kAnswerLater : kPlainWrite);
    if (status != 0) return status;
  }
}

}  // namespace
}  // namespace pelmarin

using namespace pelmarin;

extern "C" {

int32_t area_get_locations(int32_t unique, AreaLocationEntry* entries, int32_t count) {
  // A negative count lists nothing; there is nothing to clear either.
  if (count > 0 && entries != nullptr) {
    memset(entries, 0, static_cast<size_t>(count) * sizeof(AreaLocationEntry));
  }
  if (unique == 0 || (entries == nullptr && count > 0)) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;
  // One snapshot: the links of one area_set_locations, never a mix.
  const int32_t begin_status = BeginCall(kReadingCall);
  if (begin_status != 0) return FailCall(begin_status, kAreaLinksFile);

  SetAreaStartKey(unique);
  int32_t filled = 0;
  int32_t status = FileCall(kAreaLinksFile, kOpGetGreaterOrEqual, g_area_link_key, kLinkKey);
  while (status == 0 && LinkArea() == unique && filled < count) {
    const unsigned char* record = RecordBuffer(kAreaLinksFile);
    unsigned char* entry = reinterpret_cast<unsigned char*>(entries + filled);
    memcpy(entry + offsetof(AreaLocationEntry, code), record + kLinkCodeOffset, 8);
    memcpy(entry + offsetof(AreaLocationEntry, value), record + kLinkValueOffset, 2);
    ++filled;
    status = FileCall(kAreaLinksFile, kOpGetNext, g_area_link_key, kLinkKey);
  }
  // A read that fails is no end of the links: no part of them is given.
  if (status != 0 && !NoRecord(status)) {
    if (count > 0) memset(entries, 0, static_cast<size_t>(count) * sizeof(AreaLocationEntry));
    return FailCall(status, kAreaLinksFile);
  }
  EndCall();
  ReleaseFiles();
  return kResultOk;
}

int32_t area_set_locations(int32_t unique, const AreaLocationEntry* entries, int32_t count) {
  if (unique == 0 || (entries == nullptr && count > 0)) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  // The old links go and the new ones come in one transaction: a reader sees
  // the old set or the new one, and a failure leaves the old one.
  int32_t status = BeginCall(kWritingCall);
  if (status == 0) status = RemoveAreaLinks(unique, true);
  for (int32_t i = 0; status == 0 && i < count; ++i) {
    const unsigned char* entry = reinterpret_cast<const unsigned char*>(entries + i);
    if (TrimmedLength(entry + offsetof(AreaLocationEntry, code), kCodeWidth) == 0) continue;
    unsigned char* record = RecordBuffer(kAreaLinksFile);
    StoreI32(record + kLinkAreaOffset, unique);
    memcpy(record + kLinkCodeOffset, entry + offsetof(AreaLocationEntry, code), 8);
    memcpy(record + kLinkValueOffset, entry + offsetof(AreaLocationEntry, value), 2);
    // A failed Insert is reported as End's failure would be: its answer
    // may come with End.
    status = FileCall(kAreaLinksFile, kOpInsert, g_area_link_key, kLinkKey, kAnswerLater);
  }
  if (status != 0) {
    AbortCall();
  } else {
    status = EndCall();
  }
  ReleaseFiles();

  if (status != 0) {
    ReportWriteFailure(status, "AREALOC.DBF");
    return kResultUnavailable;
  }
  return kResultOk;
}

int32_t area_check_location(int32_t unique, const char* code) {
  if (unique == 0) return kResultBadArgument;
  if (TrimmedLength(code, kCodeWidth) == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  StoreI32(g_area_link_key, unique);
  memcpy(g_area_link_key + 4, code, 8);
  const int32_t status = FileCall(kAreaLinksFile, kOpGetEqual, g_area_link_key, kLinkKey);
  if (status != 0 && !NoRecord(status)) return FailCall(status, kAreaLinksFile);
  ReleaseFiles();
  return status != 0 ? kResultNotFound : kResultOk;
}

int32_t area_delete_unique(int32_t unique) {
  if (unique == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  const int32_t begin_status = BeginCall(kWritingCall);
  if (begin_status != 0) return FailCall(begin_status, kAreasFile);
  // Links first: they go even when no area holds the number. An area whose
  // links cannot all be removed stays, with all of its links.
  // A failed link removal is reported under AREALOC.DBF, the area's lookup
  // under AREA.DBF: the removals are answered before the lookup.
  const int32_t links_status = RemoveAreaLinks(unique, false);
  if (links_status != 0) return FailCall(links_status, kAreaLinksFile);

  unsigned char key[4];
  StoreI32(key, unique);
  // An area that is not there counts as removed; one that cannot be read is
  // no removed area.
  int32_t status = FileCall(kAreasFile, kOpGetEqual, key, kAreaUniqueKey);
  if (status == 0) {
    // The last write: reported as End's failure is, and answered with it.
    status = FileCall(kAreasFile, kOpDelete, key, kAreaUniqueKey, kAnswerLater);
  } else if (NoRecord(status)) {
    status = 0;
  }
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
