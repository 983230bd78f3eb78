// The platform layer: the module lock and report lock as critical sections
// held in static storage, and the lookup of the support library's optional
// function. POSIX builds use a pthread mutex and a weak reference; a Windows
// build supplies port_win.cc with the native critical-section calls and
// GetProcAddress.
#ifndef PELMARIN_SRC_PORT_PORT_H_
#define PELMARIN_SRC_PORT_PORT_H_

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace pelmarin {
namespace port {

// The longest file path of the platform, terminating zero included.
#if defined(_WIN32)
constexpr int kPathLimit = 260;
#else
constexpr int kPathLimit = 4096;
#endif

struct CriticalSection {
#if defined(_WIN32)
  CRITICAL_SECTION native;
#else
  pthread_mutex_t native;
#endif
};

void InitializeCriticalSection(CriticalSection* cs);
void EnterCriticalSection(CriticalSection* cs);
void LeaveCriticalSection(CriticalSection* cs);
void DeleteCriticalSection(CriticalSection* cs);

// The support library's pelmarin_support_expect(position_block, how), or
// null when the support library loaded in this process has none: the
// library never requires it.
using SupportExpectFunction = int32_t (*)(void* position_block, int32_t how);
SupportExpectFunction FindSupportExpect();

}  // namespace port
}  // namespace pelmarin

#endif  // PELMARIN_SRC_PORT_PORT_H_
