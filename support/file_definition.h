// The in-memory form of a record file's definition, its checks, and the
// memcmp-ordered encoding of key values.
#ifndef PELMARIN_SUPPORT_FILE_DEFINITION_H_
#define PELMARIN_SUPPORT_FILE_DEFINITION_H_

#include <stddef.h>
#include <stdint.h>

#include "pelmarin_recordmgr.h"

namespace pelmarin_support {

struct Segment {
  int offset;
  int length;
  int type;   // PELMARIN_SEGMENT_*
  int flags;  // PELMARIN_SEGMENT_*
};

struct KeyDef {
  int segment_count;
  bool duplicates;
  bool autoincrement;  // the key's one segment is an autoincrement segment
  int length;          // sum of the segment lengths
  Segment segments[PELMARIN_MAX_SEGMENTS];
};

struct FileDef {
  int record_length;
  int key_count;
  KeyDef keys[PELMARIN_MAX_KEYS];
};

// Reads the packed little-endian definition of the Create operation. Returns
// 0 or a status (22 buffer too short, 30 not a definition, or the status of
// CheckDefinition).
int32_t ParseDefinition(const unsigned char* data, size_t length, FileDef* def);

// Checks the limits: 1..PELMARIN_MAX_KEYS keys (26), record length (28),
// segments inside the record (27), segment counts, lengths, types and flags,
// key length at most PELMARIN_MAX_KEY_LENGTH (29). Fills the derived fields
// (length, autoincrement). Returns 0 or the status.
int32_t CheckDefinition(FileDef* def);

// The key table entry of a key.
int32_t KeyTableEntry(const KeyDef& key);

// Encodes a key value (segments concatenated, as in a key buffer) so that
// memcmp order is key order. out has room for PELMARIN_MAX_KEY_LENGTH bytes;
// the encoding is key.length bytes long.
void EncodeKeyValue(const KeyDef& key, const unsigned char* value, unsigned char* out);

// Encodes the key of a record.
void EncodeRecordKey(const KeyDef& key, const unsigned char* record, unsigned char* out);

// Copies the record's key value (segments concatenated) into out. out should
// lie outside the record; where it is the key's own field, the copy is a
// harmless move onto itself.
void ExtractKeyValue(const KeyDef& key, const unsigned char* record, unsigned char* out);

// Writes def in the packed little-endian form of pelmarin_file_definition
// (PELMARIN_FILE_DEFINITION_SIZE(key_count) bytes; out has room for them).
void SerializeDefinition(const FileDef& def, unsigned char* out);

// Little-endian unsigned integer of n bytes (n <= 8).
uint64_t LoadLittle(const unsigned char* p, int n);
void StoreLittle(uint64_t v, unsigned char* p, int n);

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_FILE_DEFINITION_H_
