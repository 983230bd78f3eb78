// The AREA.DBF record (84 bytes) and its copy into an AreaRecord.
#ifndef PELMARIN_SRC_AREAS_AREA_RECORD_H_
#define PELMARIN_SRC_AREAS_AREA_RECORD_H_

#include "pelmarin.h"

namespace pelmarin {

// Byte offsets in the AREA.DBF record buffer.
enum : int {
  kAreaNameOffset = 0,     // 20 bytes, key 0
  kAreaTextOffset = 20,    // 60 bytes
  kAreaUniqueOffset = 80,  // int32, key 1 (autoincrement)
};

// Fills all 84 bytes of out from the record in the AREA.DBF record buffer.
// Call with the module lock held.
void CopyAreaToCaller(AreaRecord* out);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_AREAS_AREA_RECORD_H_
