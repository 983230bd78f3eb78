# Windows builds (MinGW-w64), second part: included after the targets exist.
#
# build-win*/ holds pelmarin.dll and pelmarin_support.dll (no "lib" prefix),
# pelmarin.exe, the MinGW import libraries libpelmarin.dll.a and
# libpelmarin_support.dll.a, and pelmarin.lib, an MSVC-style import library
# made from src/pelmarin.def. The .def gives the seventeen functions their
# plain names and the export numbers 1 to 17; without it the linker would
# number them alphabetically.
set_target_properties(pelmarin pelmarin_support PROPERTIES
  PREFIX "" IMPORT_PREFIX "lib" ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_sources(pelmarin PRIVATE ${CMAKE_SOURCE_DIR}/src/pelmarin.def)
set_property(TARGET pelmarin APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/pelmarin.def)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(PELMARIN_DLLTOOL_MACHINE i386)
else()
  set(PELMARIN_DLLTOOL_MACHINE i386:x86-64)
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pelmarin.lib
  COMMAND ${CMAKE_DLLTOOL} -m ${PELMARIN_DLLTOOL_MACHINE} -d ${CMAKE_SOURCE_DIR}/src/pelmarin.def
          -D pelmarin.dll -l ${CMAKE_BINARY_DIR}/pelmarin.lib
  DEPENDS ${CMAKE_SOURCE_DIR}/src/pelmarin.def
  COMMENT "MSVC-style import library pelmarin.lib from pelmarin.def")
add_custom_target(pelmarin_msvc_import_lib ALL DEPENDS ${CMAKE_BINARY_DIR}/pelmarin.lib)

# The command reads its UTF-16 command line with CommandLineToArgvW.
target_link_libraries(pelmarin_cli PRIVATE shell32)

# ---- The zip per architecture (cpack in the build tree) ----------------------
# cmake/install.cmake installs the DLLs (bin/), the MinGW import libraries
# (lib/), the command and the headers; the zip adds the MSVC-style import
# library, the example host and a short README.
install(FILES ${CMAKE_BINARY_DIR}/pelmarin.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/host.c DESTINATION examples)
install(FILES ${CMAKE_SOURCE_DIR}/examples/README-Windows.md DESTINATION .)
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
