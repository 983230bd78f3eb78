// The platform layer: the module lock and report lock as critical sections
// held in static storage. POSIX builds use a pthread mutex; a Windows build
// supplies port_win.cc with the native critical-section calls.
#ifndef PELMARIN_SRC_PORT_PORT_H_
#define PELMARIN_SRC_PORT_PORT_H_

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

}  // namespace port
}  // namespace pelmarin

#endif  // PELMARIN_SRC_PORT_PORT_H_
