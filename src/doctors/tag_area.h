// The tagged-field area: a chain of (tag, length, data) entries laid back to
// back in a fixed-size byte area. Each entry is a tag byte, a signed 16-bit
// little-endian data length L and L data bytes; the next entry starts L + 3
// bytes later. The used length, a signed 16-bit word kept by the caller outside
// the area, is the offset just past the last entry.
//
// Every operation takes the area, its capacity and a pointer to the used
// length, and works in place. Whatever the area holds, no operation reads or
// writes outside it, loops without end or copies a negative count: a chain
// that does not fit (an entry that runs past the capacity, an entry with a
// negative length, a used length that no entry boundary reaches) is cut at
// the first entry that does not fit. A capacity below 3 holds no entry; one
// above 32767 (more than the used-length word can address) is treated as
// 32767.
#ifndef PELMARIN_SRC_DOCTORS_TAG_AREA_H_
#define PELMARIN_SRC_DOCTORS_TAG_AREA_H_

#include <stdint.h>

namespace pelmarin {

// Size of an entry header (tag byte and length word).
constexpr int32_t kTagHeaderSize = 3;

// Walks the chain from offset 0 and, where an entry does not fit, sets the
// used length to that entry's start. A sound chain is left as it is.
void TagCheckChain(const unsigned char* area, int32_t capacity, int16_t* used);

// Checks the chain, then returns the offset of the first entry with this tag,
// or -1.
int32_t TagFind(const unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag);

// Checks the chain, then returns position if an entry starts exactly there,
// else -1 (the used length itself is no entry).
int32_t TagEntryAt(const unsigned char* area, int32_t capacity, int16_t* used, int32_t position);

// Removes every entry with this tag; the entries after each one move down to
// close the gap. Always returns 1.
int32_t TagRemoveAll(unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag);

// Appends an entry of length bytes from source at the used length. Returns 1,
// or 0 (nothing changed) when it does not fit in the capacity, when length is
// negative, or when the used length is negative. Does not check the chain:
// call it on a used length that a chain check has just passed.
int32_t TagAppend(unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag, int32_t length,
                  const void* source);

// Clears destination_length bytes of destination, then, if an entry starts at
// position, copies min(L, destination_length) bytes of its data there.
// Always returns 1.
int32_t TagRead(const unsigned char* area, int32_t capacity, int16_t* used, int32_t position,
                int32_t destination_length, void* destination);

}  // namespace pelmarin

#endif  // PELMARIN_SRC_DOCTORS_TAG_AREA_H_
