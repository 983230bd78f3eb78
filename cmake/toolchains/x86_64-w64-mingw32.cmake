# 64-bit Windows (x86-64) with MinGW-w64; tests run under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(PELMARIN_MINGW_TRIPLE x86_64-w64-mingw32)
set(PELMARIN_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
