// Settings shared by the record manager and the host services.
#ifndef PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_
#define PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_

#include <stdint.h>

#include <string>

namespace pelmarin_support {

// PRAGMA application_id of a record file of the older format (one SQLite
// file per record file), which is refused with its own status.
constexpr int32_t kApplicationId = 0x504D5246;  // "PMRF"
// Bit of key_segment.flags that marks a key allowing duplicates (the low
// bits are the segment flags).
constexpr int kStoredDuplicatesFlag = 0x100;

// True when writes are to be synced for power-loss durability: the value set
// through pelmarin_support_set_full_sync, else unless PELMARIN_SYNC=normal.
bool FullSyncEnabled();

// How long a writer waits for another connection's lock, in milliseconds.
int BusyTimeoutMs();

// How long one request to a database server may take, in milliseconds: the
// value set through pelmarin_support_set_server_timeout_ms, else
// PELMARIN_SERVER_TIMEOUT_MS, else 30000.
int ServerTimeoutMs();

// Says something about a data set that its users should know, as one line
// where notices go without a handler (PELMARIN_NOTICE_LOG as a JSON line
// with kind 1 and source "support", else standard error). Not a failure
// report: a registered notice handler does not get it.
void PostSupportNotice(const std::string& message);

}  // namespace pelmarin_support

#endif  // PELMARIN_SUPPORT_SUPPORT_INTERNAL_H_
