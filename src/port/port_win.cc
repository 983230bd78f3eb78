#include "port/port.h"

#if defined(_WIN32)

// Declared as imported so that its address is the support library's own
// function (read from the import table), not the library's import stub: it
// names the module to look the optional function up in.
extern "C" __declspec(dllimport) int32_t
    RecordCall(int32_t operation, void* position_block, void* data_buffer, uint16_t* data_length,
               void* key_buffer, int32_t key_number, int32_t key_table_entry);

namespace pelmarin {
namespace port {

void InitializeCriticalSection(CriticalSection* cs) { ::InitializeCriticalSection(&cs->native); }

void EnterCriticalSection(CriticalSection* cs) { ::EnterCriticalSection(&cs->native); }

void LeaveCriticalSection(CriticalSection* cs) { ::LeaveCriticalSection(&cs->native); }

void DeleteCriticalSection(CriticalSection* cs) { ::DeleteCriticalSection(&cs->native); }

// The library imports only the five functions it always needs; the optional
// one is asked of the module that holds RecordCall, so that a support DLL
// without it loads all the same.
SupportExpectFunction FindSupportExpect() {
  HMODULE support = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&RecordCall)), &support)) {
    return nullptr;
  }
  const FARPROC found = GetProcAddress(support, "pelmarin_support_expect");
  return reinterpret_cast<SupportExpectFunction>(reinterpret_cast<void (*)(void)>(found));
}

}  // namespace port
}  // namespace pelmarin

#endif
