# Shared part of the MinGW-w64 cross toolchains: the triple's -posix
# compilers (the -win32 thread model has no std::mutex), the triple's sysroot
# for find_* calls, and Wine as the emulator that runs the test programs.
# Included by the per-architecture files, which set PELMARIN_MINGW_TRIPLE,
# PELMARIN_WINE_NAMES and CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PELMARIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMARIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMARIN_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${PELMARIN_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMARIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PELMARIN_WINE NAMES ${PELMARIN_WINE_NAMES}
  PATHS /usr/lib/wine /usr/lib/wine-stable NO_CMAKE_FIND_ROOT_PATH)
if(PELMARIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELMARIN_WINE})
endif()
