# Installation, in five components: "libs" (the two shared libraries),
# "postgresql" (the PostgreSQL backend's module libpelmarin_pg.so.1, beside
# them; the support library loads it when a server data set is named),
# "dev" (headers, the unversioned library links, a pkg-config file and a CMake
# package: find_package(Pelmarin) gives Pelmarin::pelmarin and
# Pelmarin::pelmarin_support), "cli" (the pelmarin command, its manual page
# and its bash completion) and "python" (the Python module, not on Windows).
include(CMakePackageConfigHelpers)

set(PELMARIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pelmarin)

# Under /usr the libraries sit where the dynamic linker looks, and installed
# files carry no run path. Under any other prefix the command and the library
# find their libraries relative to themselves ($ORIGIN), so that the tree
# works wherever `cmake --install --prefix` put it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(PELMARIN_RELATIVE_RPATH_DEFAULT OFF)
else()
  set(PELMARIN_RELATIVE_RPATH_DEFAULT ON)
endif()
option(PELMARIN_RELATIVE_RPATH "Installed files find their libraries relative to themselves"
  ${PELMARIN_RELATIVE_RPATH_DEFAULT})
if(PELMARIN_RELATIVE_RPATH)
  file(RELATIVE_PATH PELMARIN_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR}
    /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(pelmarin PROPERTIES INSTALL_RPATH "\$ORIGIN")
  set_target_properties(pelmarin_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/${PELMARIN_BIN_TO_LIB}")
endif()

install(TARGETS pelmarin pelmarin_support EXPORT PelmarinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libs
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS pelmarin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
# The module is loaded by path, never linked: no unversioned link, no part of
# the CMake package or the pkg-config file.
if(TARGET pelmarin_pg)
  install(TARGETS pelmarin_pg LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT postgresql
    NAMELINK_SKIP)
endif()

file(GLOB PELMARIN_SUPPORT_HEADERS ${CMAKE_SOURCE_DIR}/support/include/*.h)
install(FILES ${CMAKE_SOURCE_DIR}/include/pelmarin.h ${PELMARIN_SUPPORT_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT PelmarinTargets NAMESPACE Pelmarin:: DESTINATION ${PELMARIN_CMAKE_DIR}
  COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PelmarinConfig.cmake.in
  ${CMAKE_BINARY_DIR}/PelmarinConfig.cmake INSTALL_DESTINATION ${PELMARIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PelmarinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/PelmarinConfig.cmake
  ${CMAKE_BINARY_DIR}/PelmarinConfigVersion.cmake DESTINATION ${PELMARIN_CMAKE_DIR}
  COMPONENT dev)

# The pkg-config file finds its prefix from its own place, so that it stays
# right wherever `cmake --install --prefix` puts the tree.
file(RELATIVE_PATH PELMARIN_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PELMARIN_PC_TO_PREFIX "${PELMARIN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelmarin.pc.in ${CMAKE_BINARY_DIR}/pelmarin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pelmarin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The manual page, made from the command's own --help and --version, with a
# section per command from the table that drives each command's --help.
find_program(PELMARIN_HELP2MAN help2man)
if(PELMARIN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pelmarin.1.gz
    COMMAND $<TARGET_FILE:pelmarin_cli> --manual-sections > ${CMAKE_BINARY_DIR}/pelmarin.h2m
    COMMAND ${PELMARIN_HELP2MAN} --no-info --no-discard-stderr --section 1
      --name "reference data of a medical practice: doctors, locations, areas"
      --include ${CMAKE_BINARY_DIR}/pelmarin.h2m
      --output ${CMAKE_BINARY_DIR}/pelmarin.1 $<TARGET_FILE:pelmarin_cli>
    COMMAND gzip -n -9 -f ${CMAKE_BINARY_DIR}/pelmarin.1
    DEPENDS pelmarin_cli
    COMMENT "Making the manual page of pelmarin")
  add_custom_target(pelmarin_man ALL DEPENDS ${CMAKE_BINARY_DIR}/pelmarin.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/pelmarin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT cli)
else()
  message(STATUS "help2man not found: no manual page of pelmarin")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/tools/cli/pelmarin.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pelmarin
  COMPONENT cli)

# The Python module, in lib/python3/dist-packages (where Debian's Python
# looks under /usr; elsewhere PYTHONPATH names it). Under a prefix other than
# /usr it finds the library relative to itself, as the command does;
# _install.py tells it where.
if(NOT WIN32)
  set(PELMARIN_PYTHON_DIR lib/python3/dist-packages CACHE STRING
    "Where the Python module is installed, under the prefix")
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/python/pelmarin DESTINATION ${PELMARIN_PYTHON_DIR}
    COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  if(PELMARIN_RELATIVE_RPATH)
    file(RELATIVE_PATH PELMARIN_PYTHON_TO_LIB /prefix/${PELMARIN_PYTHON_DIR}/pelmarin
      /prefix/${CMAKE_INSTALL_LIBDIR})
    set(PELMARIN_PYTHON_LIBRARY_DIR "\"${PELMARIN_PYTHON_TO_LIB}\"")
  else()
    set(PELMARIN_PYTHON_LIBRARY_DIR None)
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/python/_install.py
    "# Written by the installation: the library's directory, relative to the module\n"
    "# (None: the system's loader finds it).\n"
    "LIBRARY_DIR = ${PELMARIN_PYTHON_LIBRARY_DIR}\n")
  install(FILES ${CMAKE_BINARY_DIR}/python/_install.py
    DESTINATION ${PELMARIN_PYTHON_DIR}/pelmarin COMPONENT python)
endif()
