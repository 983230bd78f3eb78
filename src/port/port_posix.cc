#include "port/port.h"

#if !defined(_WIN32)

namespace pelmarin {
namespace port {

void InitializeCriticalSection(CriticalSection* cs) { pthread_mutex_init(&cs->native, nullptr); }

void EnterCriticalSection(CriticalSection* cs) { pthread_mutex_lock(&cs->native); }

void LeaveCriticalSection(CriticalSection* cs) { pthread_mutex_unlock(&cs->native); }

void DeleteCriticalSection(CriticalSection* cs) { pthread_mutex_destroy(&cs->native); }

}  // namespace port
}  // namespace pelmarin

#endif
