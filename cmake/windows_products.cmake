# Windows builds (MinGW-w64), second part: included after the targets exist.
#
# build-win*/ holds pelmarin.dll and pelmarin_support.dll (no "lib" prefix),
# pelmarin.exe, the MinGW import libraries libpelmarin.dll.a and
# libpelmarin_support.dll.a, and the MSVC import libraries pelmarin.lib and
# pelmarin_support.lib. src/pelmarin.def gives the seventeen functions their
# plain names and the export numbers 1 to 17 (without it the linker would
# number them alphabetically); pelmarin_support.def is written by the linker
# from what the support library's headers mark for export.
set_target_properties(pelmarin pelmarin_support PROPERTIES
  PREFIX "" IMPORT_PREFIX "lib" ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_sources(pelmarin PRIVATE ${CMAKE_SOURCE_DIR}/src/pelmarin.def)
set_property(TARGET pelmarin APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/pelmarin.def)
set(PELMARIN_SUPPORT_DEF ${CMAKE_BINARY_DIR}/pelmarin_support.def)
target_link_options(pelmarin_support PRIVATE "LINKER:--output-def,${PELMARIN_SUPPORT_DEF}")

# The MSVC import libraries come from LLVM's dlltool: it writes the short
# import format, which MSVC-compatible linkers accept also under /SAFESEH on
# x86 (binutils' dlltool writes objects without the SEH marker, which such a
# linker refuses), and its members carry the DLL's name only, no path of the
# build machine.
find_program(PELMARIN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
  PATHS /usr/lib/llvm-14/bin NO_CMAKE_FIND_ROOT_PATH)
if(NOT PELMARIN_LLVM_DLLTOOL)
  message(FATAL_ERROR "A Windows build makes its MSVC import libraries with llvm-dlltool "
    "(Debian: llvm); scripts/build-windows installs it.")
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PELMARIN_DLLTOOL_MACHINE i386)
else()
  set(PELMARIN_DLLTOOL_MACHINE i386:x86-64)
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pelmarin.lib
  COMMAND ${PELMARIN_LLVM_DLLTOOL} -m ${PELMARIN_DLLTOOL_MACHINE}
          -d ${CMAKE_SOURCE_DIR}/src/pelmarin.def -D pelmarin.dll -l ${CMAKE_BINARY_DIR}/pelmarin.lib
  DEPENDS ${CMAKE_SOURCE_DIR}/src/pelmarin.def
  COMMENT "MSVC import library pelmarin.lib from pelmarin.def")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pelmarin_support.lib
  COMMAND ${PELMARIN_LLVM_DLLTOOL} -m ${PELMARIN_DLLTOOL_MACHINE} -d ${PELMARIN_SUPPORT_DEF}
          -D pelmarin_support.dll -l ${CMAKE_BINARY_DIR}/pelmarin_support.lib
  DEPENDS pelmarin_support
  COMMENT "MSVC import library pelmarin_support.lib from the support library's exports")
add_custom_target(pelmarin_msvc_import_lib ALL
  DEPENDS ${CMAKE_BINARY_DIR}/pelmarin.lib ${CMAKE_BINARY_DIR}/pelmarin_support.lib)

# The command reads its UTF-16 command line with CommandLineToArgvW.
target_link_libraries(pelmarin_cli PRIVATE shell32)

# ---- The zip per architecture (cpack in the build tree) ----------------------
# cmake/install.cmake installs the DLLs (bin/), the MinGW import libraries
# (lib/), the command and the headers; the zip adds the MSVC import libraries
# with the .def files they are made from, the example host, the README with
# the table of exports, the licence and the changelog.
install(FILES ${CMAKE_BINARY_DIR}/pelmarin.lib ${CMAKE_BINARY_DIR}/pelmarin_support.lib
  ${CMAKE_SOURCE_DIR}/src/pelmarin.def ${PELMARIN_SUPPORT_DEF}
  DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/host.c DESTINATION examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/README-Windows.md ${CMAKE_SOURCE_DIR}/LICENSE
  ${CMAKE_SOURCE_DIR}/CHANGELOG.md DESTINATION .)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PELMARIN_WINDOWS_ARCH win32)
else()
  set(PELMARIN_WINDOWS_ARCH win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pelmarin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME pelmarin-${PROJECT_VERSION}-${PELMARIN_WINDOWS_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Without their debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
