/*
 * Converts record file definitions between their packed bytes and FileDef, and turns key values
 * into bytes that memcmp can order. ParseDefinition unpacks the fields and passes the result to
 * CheckDefinition, which applies the limits and fills in the derived length and autoincrement
 * fields that KeyTableEntry reads. SerializeDefinition goes the other way. Both key encoders work
 * through EncodeSegment, so a key from a key buffer and the same key inside a record give
 * identical bytes. Nothing here keeps state between calls, and callers supply the buffers.
 */
#include "file_definition.h"

#include <string.h>

namespace pelmarin_support {

// Starts at the highest byte and shifts it up: 34 12 gives 0x12, then 0x1234. Reading by bytes
// needs no alignment and does not depend on the host's byte order.
uint64_t LoadLittle(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Bits above n bytes are dropped: 0x12345 with n = 2 is written as 45 23.
void StoreLittle(uint64_t v, unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) {
    p[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// The fixed part is 12 bytes: magic at 0, version at 4, record length at 6 and key count at 8.
// After an error def may be partly filled and must not be used.
int32_t ParseDefinition(const unsigned char* data, size_t length, FileDef* def) {
  if (data == nullptr || length < 12) return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  if (LoadLittle(data, 4) != PELMARIN_FILE_DEFINITION_MAGIC ||
      LoadLittle(data + 4, 2) != PELMARIN_FILE_DEFINITION_VERSION) {
    return PELMARIN_STATUS_NOT_A_RECORD_FILE;
  }
  memset(def, 0, sizeof *def);
  def->record_length = static_cast<int>(LoadLittle(data + 6, 2));
  unsigned key_count = static_cast<unsigned>(LoadLittle(data + 8, 2));
  // Checked before the count is used to size the input and to index def->keys.
  if (key_count == 0 || key_count > PELMARIN_MAX_KEYS) return PELMARIN_STATUS_INVALID_KEY_COUNT;
  // From here on the reads for every key stay within length.
  if (length < PELMARIN_FILE_DEFINITION_SIZE(key_count)) {
    return PELMARIN_STATUS_DATA_BUFFER_TOO_SHORT;
  }
  def->key_count = static_cast<int>(key_count);
  for (unsigned k = 0; k < key_count; ++k) {
    const unsigned char* kp = data + 12 + k * sizeof(pelmarin_key_definition);
    KeyDef& key = def->keys[k];
    key.segment_count = kp[0];
    // CheckDefinition tests this again, but the loop below already indexes key.segments with it.
    if (key.segment_count < 1 || key.segment_count > PELMARIN_MAX_SEGMENTS) {
      return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
    }
    // Unknown flag bits are refused rather than ignored.
    if ((kp[1] & ~PELMARIN_KEY_DUPLICATES) != 0) return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
    key.duplicates = (kp[1] & PELMARIN_KEY_DUPLICATES) != 0;
    for (int s = 0; s < key.segment_count; ++s) {
      // Segments follow the key's 4-byte head, of which only the first two bytes are read.
      const unsigned char* sp = kp + 4 + s * sizeof(pelmarin_key_segment);
      Segment& seg = key.segments[s];
      seg.offset = static_cast<int>(LoadLittle(sp, 2));
      seg.length = static_cast<int>(LoadLittle(sp + 2, 2));
      seg.type = sp[4];
      seg.flags = sp[5];
    }
  }
  return CheckDefinition(def);
}

void SerializeDefinition(const FileDef& def, unsigned char* out) {
  // Clears the bytes that are not written below, such as those of unused segment slots, so equal
  // definitions give equal output.
  memset(out, 0, PELMARIN_FILE_DEFINITION_SIZE(def.key_count));
  StoreLittle(PELMARIN_FILE_DEFINITION_MAGIC, out, 4);
  StoreLittle(PELMARIN_FILE_DEFINITION_VERSION, out + 4, 2);
  StoreLittle(static_cast<uint64_t>(def.record_length), out + 6, 2);
  StoreLittle(static_cast<uint64_t>(def.key_count), out + 8, 2);
  for (int k = 0; k < def.key_count; ++k) {
    unsigned char* kp = out + 12 + k * sizeof(pelmarin_key_definition);
    const KeyDef& key = def.keys[k];
    kp[0] = static_cast<unsigned char>(key.segment_count);
    kp[1] = key.duplicates ? PELMARIN_KEY_DUPLICATES : 0;
    for (int s = 0; s < key.segment_count; ++s) {
      unsigned char* sp = kp + 4 + s * sizeof(pelmarin_key_segment);
      const Segment& seg = key.segments[s];
      StoreLittle(static_cast<uint64_t>(seg.offset), sp, 2);
      StoreLittle(static_cast<uint64_t>(seg.length), sp + 2, 2);
      sp[4] = static_cast<unsigned char>(seg.type);
      sp[5] = static_cast<unsigned char>(seg.flags);
    }
  }
}

// Repeats the count checks of ParseDefinition, so it does not depend on how def was filled. The
// derived fields are complete only when it returns PELMARIN_STATUS_OK.
int32_t CheckDefinition(FileDef* def) {
  if (def->key_count < 1 || def->key_count > PELMARIN_MAX_KEYS) {
    return PELMARIN_STATUS_INVALID_KEY_COUNT;
  }
  if (def->record_length < 1 || def->record_length > PELMARIN_MAX_RECORD_LENGTH) {
    return PELMARIN_STATUS_INVALID_RECORD_LENGTH;
  }
  for (int k = 0; k < def->key_count; ++k) {
    KeyDef& key = def->keys[k];
    if (key.segment_count < 1 || key.segment_count > PELMARIN_MAX_SEGMENTS) {
      return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
    }
    key.length = 0;
    key.autoincrement = false;
    for (int s = 0; s < key.segment_count; ++s) {
      const Segment& seg = key.segments[s];
      // Offsets count from 0 and a segment may end exactly at the record's end: in a 100-byte
      // record, offset 96 with length 4 fits and offset 97 does not.
      if (seg.length < 1 || seg.offset < 0 || seg.offset + seg.length > def->record_length) {
        return seg.length < 1 ? PELMARIN_STATUS_INVALID_KEY_DEFINITION
                              : PELMARIN_STATUS_INVALID_KEY_POSITION;
      }
      if ((seg.flags & ~PELMARIN_SEGMENT_CASE_INSENSITIVE) != 0) {
        return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
      }
      switch (seg.type) {
        case PELMARIN_SEGMENT_STRING:
          break;
        case PELMARIN_SEGMENT_SIGNED:
        case PELMARIN_SEGMENT_UNSIGNED:
          if (seg.length != 1 && seg.length != 2 && seg.length != 4 && seg.length != 8) {
            return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
          }
          break;
        case PELMARIN_SEGMENT_AUTOINCREMENT:
          // An autoincrement segment must be the key's only one, without duplicates, and unlike
          // other integers may not be 1 byte long.
          if ((seg.length != 2 && seg.length != 4 && seg.length != 8) || key.segment_count != 1 ||
              key.duplicates) {
            return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
          }
          key.autoincrement = true;
          break;
        default:
          return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
      }
      key.length += seg.length;
    }
    if (key.length > PELMARIN_MAX_KEY_LENGTH) return PELMARIN_STATUS_INVALID_KEY_DEFINITION;
  }
  return PELMARIN_STATUS_OK;
}

// Packs the key into one integer: length in the low bits, segment count from bit 8, duplicates
// flag from bit 16, case-insensitive at bit 24, autoincrement at bit 25. Length 10 with two
// segments, one of them a case-insensitive string, and no duplicates gives 0x0100020A. A length
// above 255 would run into the segment count.
int32_t KeyTableEntry(const KeyDef& key) {
  int32_t entry = key.length | (key.segment_count << 8) |
                  ((key.duplicates ? PELMARIN_KEY_DUPLICATES : 0) << 16);
  for (int s = 0; s < key.segment_count; ++s) {
    if (key.segments[s].type == PELMARIN_SEGMENT_STRING &&
        (key.segments[s].flags & PELMARIN_SEGMENT_CASE_INSENSITIVE) != 0) {
      entry |= 1 << 24;
    }
  }
  if (key.autoincrement) entry |= 1 << 25;
  return entry;
}

namespace {

// src and out must not overlap, since bytes are reversed or copied with memcpy.
void EncodeSegment(const Segment& seg, const unsigned char* src, unsigned char* out) {
  const int n = seg.length;
  switch (seg.type) {
    case PELMARIN_SEGMENT_STRING:
      if ((seg.flags & PELMARIN_SEGMENT_CASE_INSENSITIVE) != 0) {
        // Folds only ASCII letters, independent of the locale: "Ab" and "aB" both become "AB", and
        // bytes from 0x80 up stay as they are.
        for (int i = 0; i < n; ++i) {
          unsigned char c = src[i];
          out[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
        }
      } else {
        memcpy(out, src, static_cast<size_t>(n));
      }
      break;
    case PELMARIN_SEGMENT_SIGNED:
      // Puts the high byte first, then flips the sign bit so that negative values sort below
      // positive ones. In 2 bytes, -1 (FF FF) becomes 7F FF and 1 (01 00) becomes 80 01.
      for (int i = 0; i < n; ++i) out[i] = src[n - 1 - i];
      out[0] ^= 0x80;
      break;
    default:  // unsigned, autoincrement: big-endian
      // Little-endian 256 (00 01) becomes 01 00 and 1 becomes 00 01, so memcmp sees 1 as smaller.
      for (int i = 0; i < n; ++i) out[i] = src[n - 1 - i];
      break;
  }
}

}  // namespace

// Segments lie back to back in value and keep their lengths when encoded, so one position serves
// both buffers.
void EncodeKeyValue(const KeyDef& key, const unsigned char* value, unsigned char* out) {
  int at = 0;
  for (int s = 0; s < key.segment_count; ++s) {
    EncodeSegment(key.segments[s], value + at, out + at);
    at += key.segments[s].length;
  }
}

// Gathers segments from their places in the record in key order: one at offset 20 with length 4,
// then one at offset 0 with length 2, fill out bytes 0 to 3 and 4 to 5.
void EncodeRecordKey(const KeyDef& key, const unsigned char* record, unsigned char* out) {
  int at = 0;
  for (int s = 0; s < key.segment_count; ++s) {
    const Segment& seg = key.segments[s];
    EncodeSegment(seg, record + seg.offset, out + at);
    at += seg.length;
  }
}

// Copies the bytes unencoded, so case and byte order stay as in the record. Passing the result to
// EncodeKeyValue gives the same bytes as EncodeRecordKey on that record.
void ExtractKeyValue(const KeyDef& key, const unsigned char* record, unsigned char* out) {
  int at = 0;
  for (int s = 0; s < key.segment_count; ++s) {
    const Segment& seg = key.segments[s];
    memmove(out + at, record + seg.offset, static_cast<size_t>(seg.length));
    at += seg.length;
  }
}

}  // namespace pelmarin_support
