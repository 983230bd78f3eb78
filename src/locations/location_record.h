// The LOCATS2.DBF record (68 bytes) and its copy into a LocationRecord.
#ifndef PELMARIN_SRC_LOCATIONS_LOCATION_RECORD_H_
#define PELMARIN_SRC_LOCATIONS_LOCATION_RECORD_H_

#include "pelmarin.h"

namespace pelmarin {

// Byte offsets in the LOCATS2.DBF record buffer.
enum : int {
  kLocationCodeOffset = 0,      // 8 bytes, key 0
  kLocationFlagsOffset = 8,     // uint16
  kLocationSpare8Offset = 10,   // 8 bytes, spaces on every write
  kLocationTextOffset = 18,     // 30 bytes, key 2
  kLocationSpare20Offset = 48,  // 20 bytes, carried over on update
};

// Fills all 40 bytes of out from the record in the LOCATS2.DBF record buffer.
// Call with the module lock held.
void CopyLocationToCaller(LocationRecord* out);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_LOCATIONS_LOCATION_RECORD_H_
