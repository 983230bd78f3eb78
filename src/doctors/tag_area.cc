#include "doctors/tag_area.h"

#include <string.h>

#include "frame/bytes.h"

namespace pelmarin {
namespace {

// The largest area the 16-bit used length can describe.
constexpr int32_t kMaxCapacity = 32767;

int32_t EffectiveCapacity(int32_t capacity) {
  return capacity > kMaxCapacity ? kMaxCapacity : capacity;
}

// Data length of the entry at offset (its header lies inside the area).
int32_t EntryLength(const unsigned char* area, int32_t offset) {
  return LoadI16(area + offset + 1);
}

// Offset just past the entry at offset, or -1 when the entry does not fit
// below capacity (no room for its header, a negative length, or data that
// runs past the end).
int32_t EntryEnd(const unsigned char* area, int32_t capacity, int32_t offset) {
  // offset lies in [0, 32767]: neither sum below can overflow.
  if (offset + kTagHeaderSize > capacity) return -1;
  int32_t length = EntryLength(area, offset);
  if (length < 0) return -1;
  int32_t end = offset + kTagHeaderSize + length;  // at most 32767 + 3 + 32767
  if (end > capacity) return -1;
  return end;
}

}  // namespace

void TagCheckChain(const unsigned char* area, int32_t capacity, int16_t* used) {
  capacity = EffectiveCapacity(capacity);
  int32_t walk = 0;
  for (;;) {
    if (walk == *used) return;
    int32_t end = EntryEnd(area, capacity, walk);
    if (end < 0) {
      // walk never exceeds capacity, so it fits the 16-bit word.
      *used = static_cast<int16_t>(walk);
      return;
    }
    walk = end;  // each step moves on by at least 3 bytes
  }
}

int32_t TagFind(const unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag) {
  TagCheckChain(area, capacity, used);
  capacity = EffectiveCapacity(capacity);
  int32_t offset = 0;
  while (offset != *used) {
    if (area[offset] == tag) return offset;
    // The chain was just checked; the bound guards the walk all the same.
    offset = EntryEnd(area, capacity, offset);
    if (offset < 0) break;
  }
  return -1;
}

int32_t TagEntryAt(const unsigned char* area, int32_t capacity, int16_t* used, int32_t position) {
  TagCheckChain(area, capacity, used);
  capacity = EffectiveCapacity(capacity);
  int32_t offset = 0;
  while (offset != *used) {
    if (offset == position) return offset;
    offset = EntryEnd(area, capacity, offset);
    if (offset < 0) break;
  }
  return -1;
}

int32_t TagRemoveAll(unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag) {
  for (;;) {
    int32_t offset = TagFind(area, capacity, used, tag);
    if (offset < 0) return 1;
    int32_t size = EntryLength(area, offset) + kTagHeaderSize;
    int32_t tail = *used - offset - size;
    if (tail < 0) return 1;  // cannot happen after the chain check
    memmove(area + offset, area + offset + size, static_cast<size_t>(tail));
    *used = static_cast<int16_t>(*used - size);
  }
}

int32_t TagAppend(unsigned char* area, int32_t capacity, int16_t* used, uint8_t tag, int32_t length,
                  const void* source) {
  capacity = EffectiveCapacity(capacity);
  int32_t start = *used;
  if (length < 0 || start < 0) return 0;
  // 64-bit sum: length may be as large as INT32_MAX.
  int64_t end = static_cast<int64_t>(start) + length + kTagHeaderSize;
  if (end > capacity) return 0;
  area[start] = tag;
  StoreI16(area + start + 1, static_cast<int16_t>(length));
  if (length > 0) memcpy(area + start + kTagHeaderSize, source, static_cast<size_t>(length));
  *used = static_cast<int16_t>(end);
  return 1;
}

int32_t TagRead(const unsigned char* area, int32_t capacity, int16_t* used, int32_t position,
                int32_t destination_length, void* destination) {
  if (destination_length > 0) memset(destination, 0, static_cast<size_t>(destination_length));
  if (TagEntryAt(area, capacity, used, position) < 0) return 1;
  int32_t length = EntryLength(area, position);
  int32_t count = length < destination_length ? length : destination_length;
  if (count > 0) {
    memcpy(destination, area + position + kTagHeaderSize, static_cast<size_t>(count));
  }
  return 1;
}

}  // namespace pelmarin
