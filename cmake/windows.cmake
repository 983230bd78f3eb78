# Windows builds (MinGW-w64), first part: included before any target exists.
#
# SQLite: no MinGW package exists, so the amalgamation made from Debian's own
# sqlite3 source package (scripts/build-windows) is compiled into a static
# library here and stands in for SQLite::SQLite3.
#
# The C and C++ runtimes (libgcc, libstdc++, winpthread) are linked
# statically into every DLL and program, so that they import only system DLLs
# and each other.
set(PELMARIN_SQLITE_AMALGAMATION "" CACHE PATH
  "Directory holding sqlite3.c and sqlite3.h (made by scripts/build-windows)")
if(NOT EXISTS "${PELMARIN_SQLITE_AMALGAMATION}/sqlite3.c")
  message(FATAL_ERROR
    "A Windows build needs the SQLite amalgamation: set PELMARIN_SQLITE_AMALGAMATION to a "
    "directory holding sqlite3.c and sqlite3.h, or run scripts/build-windows, which makes "
    "them from Debian's sqlite3 source package.")
endif()

add_library(pelmarin_sqlite3 STATIC ${PELMARIN_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(pelmarin_sqlite3 SYSTEM PUBLIC ${PELMARIN_SQLITE_AMALGAMATION})
# The amalgamation is not ours to keep warning-free.
target_compile_options(pelmarin_sqlite3 PRIVATE -w)
target_compile_definitions(pelmarin_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION SQLITE_DEFAULT_FOREIGN_KEYS=0
  SQLITE_WIN32_NO_ANSI)
set_target_properties(pelmarin_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE OFF)
add_library(SQLite::SQLite3 ALIAS pelmarin_sqlite3)

add_link_options(-static)
# Windows headers: no min/max macros, Windows 7 and later APIs.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 UNICODE _UNICODE)

# GoogleTest has no MinGW package either: the tests build it from the
# sources that Debian's libgtest-dev ships, before the project's warning
# options apply.
if(PELMARIN_BUILD_TESTS)
  set(PELMARIN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PELMARIN_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
