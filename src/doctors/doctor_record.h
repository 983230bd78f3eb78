// The two records of a doctor, DOCTORS2.DBF (main) and DOCANCIL.DBF
// (ancillary), the tagged fields of a DoctorRecord, and the copy of both
// record buffers into a DoctorRecord.
#ifndef PELMARIN_SRC_DOCTORS_DOCTOR_RECORD_H_
#define PELMARIN_SRC_DOCTORS_DOCTOR_RECORD_H_

#include <stdint.h>

#include "pelmarin.h"

namespace pelmarin {

// Byte offsets and widths in the DOCTORS2.DBF record buffer (195 bytes).
struct DoctorFileRecord {
  enum : int {
    kCode = 0,       // 8 bytes, key 0
    kFlags = 8,      // uint16
    kTextA = 10,     // 30 bytes
    kTextB = 40,     // 30 bytes
    kTextC = 70,     // 30 bytes
    kTextD = 100,    // 10 bytes
    kTextE = 110,    // 20 bytes
    kMark = 130,     // 1 byte
    kSpare64 = 131,  // 64 bytes: kept as stored on update, zero on insert
    kSize = 195,
  };
  enum : int {
    kCodeWidth = 8,
    kTextAWidth = 30,
    kTextBWidth = 30,
    kTextCWidth = 30,
    kTextDWidth = 10,
    kTextEWidth = 20,
    kSpare64Width = 64,
  };
  // Key numbers.
  enum : int32_t {
    kCodeKey = 0,
    kAlternateKey = 1,
  };
};

// Byte offsets and widths in the DOCANCIL.DBF record buffer (286 bytes).
struct AncillaryFileRecord {
  enum : int {
    kCode = 0,      // 8 bytes, key 0
    kId = 8,        // 20 bytes, key 1
    kTagUsed = 28,  // int16, used length of the tagged area (unaligned)
    kTagArea = 30,  // 256 bytes
    kSize = 286,
  };
  enum : int {
    kCodeWidth = 8,
    kIdWidth = 20,
    kTagAreaCapacity = 256,
  };
  enum : int32_t {
    kCodeKey = 0,
    kIdKey = 1,
  };
};

static_assert(DoctorFileRecord::kSpare64 + DoctorFileRecord::kSpare64Width ==
                  DoctorFileRecord::kSize,
              "DOCTORS2.DBF record layout");
static_assert(AncillaryFileRecord::kTagArea + AncillaryFileRecord::kTagAreaCapacity ==
                  AncillaryFileRecord::kSize,
              "DOCANCIL.DBF record layout");

// One tagged field of a DoctorRecord: its tag in the ancillary area, and its
// place in the DoctorRecord.
struct DoctorTagField {
  uint8_t tag;
  int32_t offset;
  int32_t width;
};

// The tagged fields, in the order in which reads and writes handle them.
constexpr int kDoctorTagFieldCount = 7;
extern const DoctorTagField DoctorTagTable[kDoctorTagFieldCount];

// Fills *record from the DOCTORS2.DBF and DOCANCIL.DBF record buffers as they
// stand. *record must be all zero beforehand. Call with the module lock held.
// The chain check may shorten tag_used in the ancillary buffer.
void CopyDoctorToCaller(DoctorRecord* record);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_DOCTORS_DOCTOR_RECORD_H_
