// Settings shared by the record manager and the host services.
#ifndef PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_
#define PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_

#include <errno.h>
#include <stdint.h>

#include <string>

namespace pelmarin_support {

// PRAGMA application_id of a record file, and the version of its tables.
constexpr int32_t kApplicationId = 0x504D5246;  // "PMRF"
constexpr int kFormatVersion = 1;
// Bit of key_segment.flags that marks a key allowing duplicates (the low
// bits are the segment flags).
constexpr int kStoredDuplicatesFlag = 0x100;

// The Create operation: a new record file from a packed definition.
int32_t CreateRecordFile(const void* data_buffer, const uint16_t* data_length,
                         const void* key_buffer, int32_t key_number);

// True when writes are to be synced for power-loss durability: the value set
// through pelmarin_support_set_full_sync, else PELMARIN_SYNC=full.
bool FullSyncEnabled();

// How long a writer waits for another connection's lock, in milliseconds.
int BusyTimeoutMs();

// The record-manager status for a failed system call's errno.
int32_t ErrnoStatus(int err);

// The file name to hand to sqlite3_open_v2 for path. SQLite may be built to
// read names that start with "file:" as URIs (with parameters such as
// mode=rwc) and takes ":memory:" for no file at all; a relative path is given
// a leading "./" so that every name is the plain path of a file.
inline std::string SqliteFileName(const char* path) {
  std::string name = path[0] == '/' ? std::string() : std::string("./");
  name += path;
  return name;
}

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_
