// Placeholder until the SQLite record manager lands.
#include "pelmarin_recordmgr.h"

extern "C" {
// The parameters here and below are unnamed because nothing is read or written through them; the
// caller's buffers stay unchanged.
int32_t RecordCall(int32_t, void*, void*, uint16_t*, void*, int32_t, int32_t) { return 1; }
int32_t OpenRecordFile(int32_t*, const char*, int32_t, void*) { return 12; }
const char* DataDirectory(void) { return nullptr; }
const char* SenderIdentity(void) { return nullptr; }
int32_t PostNotice(void*) { return 0; }
}
