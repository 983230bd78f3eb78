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

// Deletes the links of the area as far as it gets. Each removal seeks the
// area's first link afresh, so a Delete never depends on a scan position. How
// it stopped is deliberately not returned: a link left behind decides nothing.
void RemoveAreaLinks(int32_t area) {
  for (;;) {
    SetAreaStartKey(area);
    if (FileCall(kAreaLinksFile, kOpGetGreaterOrEqual, g_area_link_key, kLinkKey) != 0) return;
    if (LinkArea() != area) return;
    if (FileCall(kAreaLinksFile, kOpDelete, g_area_link_key, kLinkKey) != 0) return;
  }
}

}  // namespace
}  // namespace pelmarin

using namespace pelmarin;

extern "C" {

int32_t area_get_locations(int32_t unique, AreaLocationEntry* entries, int32_t count) {
  // A negative count lists nothing; there is nothing to clear either.
  if (count > 0) memset(entries, 0, static_cast<size_t>(count) * sizeof(AreaLocationEntry));
  if (unique == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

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
  ReleaseFiles();
  return kResultOk;
}

int32_t area_set_locations(int32_t unique, const AreaLocationEntry* entries, int32_t count) {
  if (unique == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  RemoveAreaLinks(unique);

  int32_t status = 0;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char* entry = reinterpret_cast<const unsigned char*>(entries + i);
    if (TrimmedLength(entry + offsetof(AreaLocationEntry, code), kCodeWidth) == 0) continue;
    unsigned char* record = RecordBuffer(kAreaLinksFile);
    StoreI32(record + kLinkAreaOffset, unique);
    memcpy(record + kLinkCodeOffset, entry + offsetof(AreaLocationEntry, code), 8);
    memcpy(record + kLinkValueOffset, entry + offsetof(AreaLocationEntry, value), 2);
    status = FileCall(kAreaLinksFile, kOpInsert, g_area_link_key, kLinkKey);
    if (status != 0) break;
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
  ReleaseFiles();
  return status != 0 ? kResultNotFound : kResultOk;
}

int32_t area_delete_unique(int32_t unique) {
  if (unique == 0) return kResultBadArgument;
  if (!AcquireFiles()) return kResultUnavailable;

  // Links first: they go even when no area holds the number.
  RemoveAreaLinks(unique);

  unsigned char key[4];
  StoreI32(key, unique);
  int32_t status = 0;
  // An area that cannot be found counts as removed.
  if (FileCall(kAreasFile, kOpGetEqual, key, kAreaUniqueKey) == 0) {
    status = FileCall(kAreasFile, kOpDelete, key, kAreaUniqueKey);
  }
  ReleaseFiles();

  if (status != 0) {
    ReportWriteFailure(status, "AREA.DBF");
    return kResultUnavailable;
  }
  return kResultOk;
}

}  // extern "C"
