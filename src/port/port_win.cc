#include "port/port.h"

#if defined(_WIN32)

namespace pelmarin {
namespace port {

void InitializeCriticalSection(CriticalSection* cs) { ::InitializeCriticalSection(&cs->native); }

void EnterCriticalSection(CriticalSection* cs) { ::EnterCriticalSection(&cs->native); }

void LeaveCriticalSection(CriticalSection* cs) { ::LeaveCriticalSection(&cs->native); }

void DeleteCriticalSection(CriticalSection* cs) { ::DeleteCriticalSection(&cs->native); }

}  // namespace port
}  // namespace pelmarin

#endif
