// doctor_list2: doctors in code order or in the order of text_a (key 1), with
// the flag filter. A list entry is the first 130 bytes of the DOCTORS2.DBF
// record (code, flags, text_a to text_e at the same offsets); the id, the
// mark and the ancillary record are not part of it.
#include <string.h>

#include "doctors/doctor_record.h"
#include "frame/frame.h"
#include "frame/listing.h"
#include "pelmarin.h"

namespace pelmarin {

static_assert(sizeof(DoctorListEntry) == DoctorFileRecord::kMark,
              "a list entry is the record up to the mark byte");

// Fills one list entry from the record in the DOCTORS2.DBF record buffer.
// Call with the module lock held.
void CopyDoctorToListEntry(DoctorListEntry* out) {
  memcpy(out, RecordBuffer(kDoctorsFile), sizeof(DoctorListEntry));
}

namespace {

void CopyDoctorEntry(void* entry) { CopyDoctorToListEntry(static_cast<DoctorListEntry*>(entry)); }

const ListingSpec kDoctorListing = {kDoctorsFile, DoctorFileRecord::kAlternateKey, true,
                                    sizeof(DoctorListEntry), &CopyDoctorEntry};

}  // namespace
}  // namespace pelmarin

extern "C" int32_t doctor_list2(int32_t must_set, int32_t must_clear, int32_t mode, char* start_key,
                                int32_t alt_order, DoctorListEntry* out, int32_t count) {
  return pelmarin::ListRecords(pelmarin::kDoctorListing, must_set, must_clear, mode, start_key,
                               alt_order, out, count);
}
