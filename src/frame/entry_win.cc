// The Windows dynamic-library entry point: the loader's notifications go
// straight to LibraryEntry (POSIX builds use a load constructor and an unload
// destructor beside LibraryEntry instead).
#if defined(_WIN32)

#include <windows.h>

#include "frame/frame.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  return pelmarin::LibraryEntry(module, static_cast<uint32_t>(reason), reserved) != 0 ? TRUE
                                                                                      : FALSE;
}

#endif
