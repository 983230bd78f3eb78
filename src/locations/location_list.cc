// location_list1: locations in code order or in the order of their text
// (key 2), with the flag filter.
#include "frame/listing.h"
#include "locations/location_record.h"
#include "pelmarin.h"

namespace pelmarin {
namespace {

void CopyLocationEntry(void* entry) { CopyLocationToCaller(static_cast<LocationRecord*>(entry)); }

const ListingSpec kLocationListing = {kLocationsFile, 2, true, sizeof(LocationRecord),
                                      &CopyLocationEntry};

}  // namespace
}  // namespace pelmarin

extern "C" int32_t location_list1(int32_t must_set, int32_t must_clear, int32_t mode,
                                  char* start_key, int32_t alt_order, LocationRecord* out,
                                  int32_t count) {
  return pelmarin::ListRecords(pelmarin::kLocationListing, must_set, must_clear, mode, start_key,
                               alt_order, out, count);
}
