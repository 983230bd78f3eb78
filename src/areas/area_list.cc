// area_list1: areas in name order.
#include "areas/area_record.h"
#include "frame/listing.h"
#include "pelmarin.h"

namespace pelmarin {
namespace {

void CopyAreaEntry(void* entry) { CopyAreaToCaller(static_cast<AreaRecord*>(entry)); }

// No flag filter and no alternate order: every walk is on key 0, the name.
const ListingSpec kAreaListing = {kAreasFile, -1, false, sizeof(AreaRecord), &CopyAreaEntry};

}  // namespace
}  // namespace pelmarin

extern "C" int32_t area_list1(int32_t mode, char* start_name, AreaRecord* out, int32_t count) {
  return pelmarin::ListRecords(pelmarin::kAreaListing, 0, 0, mode, start_name, 0, out, count);
}
