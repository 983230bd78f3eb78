# 32-bit Windows (i686) with MinGW-w64; tests run under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PELMARIN_MINGW_TRIPLE i686-w64-mingw32)
set(PELMARIN_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
