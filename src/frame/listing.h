// ListRecords: the listing procedure shared by doctor_list2, location_list1
// and area_list1.
#ifndef PELMARIN_SRC_FRAME_LISTING_H_
#define PELMARIN_SRC_FRAME_LISTING_H_

#include <stdint.h>

#include "frame/frame.h"

namespace pelmarin {

// What one listing function supplies.
struct ListingSpec {
  FileId file;            // the listed file
  int32_t alternate_key;  // key walked when alt_order is non-zero; -1: none
  bool filter;            // whether the flag filter on bytes 8-9 applies
  int32_t entry_size;     // bytes of one caller entry
  // Copies the record in the file's record buffer into one caller entry.
  void (*copy_entry)(void* entry);
};

// Fills out[0..count-1] (cleared first) from the file in key order, starting
// by mode (0 first, 1 last, 2 after start_key, else before start_key; the
// start key is always a key-0 value). Returns 0, or 3 when the files are
// unavailable.
int32_t ListRecords(const ListingSpec& listing, int32_t must_set, int32_t must_clear, int32_t mode,
                    void* start_key, int32_t alt_order, void* out, int32_t count);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_FRAME_LISTING_H_
