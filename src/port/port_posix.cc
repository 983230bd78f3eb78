#include "port/port.h"

#if !defined(_WIN32)

// A weak reference: the dynamic linker resolves it to null when the support
// library in the process does not define the function, and loading goes on.
extern "C" __attribute__((weak)) int32_t pelmarin_support_expect(void* position_block, int32_t how);

namespace pelmarin {
namespace port {

void InitializeCriticalSection(CriticalSection* cs) { pthread_mutex_init(&cs->native, nullptr); }

void EnterCriticalSection(CriticalSection* cs) { pthread_mutex_lock(&cs->native); }

void LeaveCriticalSection(CriticalSection* cs) { pthread_mutex_unlock(&cs->native); }

void DeleteCriticalSection(CriticalSection* cs) { pthread_mutex_destroy(&cs->native); }

SupportExpectFunction FindSupportExpect() { return &pelmarin_support_expect; }

}  // namespace port
}  // namespace pelmarin

#endif
