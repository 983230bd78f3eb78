// Little-endian loads and stores on byte buffers. Record buffers and caller
// structures are byte layouts; reading their integers through these keeps the
// code free of unaligned or aliasing accesses and correct on any host.
#ifndef PELMARIN_SRC_FRAME_BYTES_H_
#define PELMARIN_SRC_FRAME_BYTES_H_

#include <stdint.h>

namespace pelmarin {

inline uint16_t LoadU16(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline int16_t LoadI16(const void* p) { return static_cast<int16_t>(LoadU16(p)); }

inline uint32_t LoadU32(const void* p) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline int32_t LoadI32(const void* p) { return static_cast<int32_t>(LoadU32(p)); }

inline void StoreU16(void* p, uint16_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}

inline void StoreI16(void* p, int16_t v) { StoreU16(p, static_cast<uint16_t>(v)); }

inline void StoreU32(void* p, uint32_t v) {
  unsigned char* b = static_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

inline void StoreI32(void* p, int32_t v) { StoreU32(p, static_cast<uint32_t>(v)); }

}  // namespace pelmarin

#endif  // PELMARIN_SRC_FRAME_BYTES_H_
