# Installation: the two libraries, the public headers, the pelmarin command,
# a pkg-config file and a CMake package (find_package(Pelmarin) gives the
# imported targets Pelmarin::pelmarin and Pelmarin::pelmarin_support).
include(CMakePackageConfigHelpers)

set(PELMARIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Pelmarin)

# The support library finds SQLite on the system; the library finds the
# support library beside itself ($ORIGIN); the command finds both in
# ../lib (set on the pelmarin_cli target).
install(TARGETS pelmarin pelmarin_support EXPORT PelmarinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS pelmarin_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB PELMARIN_SUPPORT_HEADERS ${CMAKE_SOURCE_DIR}/support/include/*.h)
install(FILES ${CMAKE_SOURCE_DIR}/include/pelmarin.h ${PELMARIN_SUPPORT_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT PelmarinTargets NAMESPACE Pelmarin:: DESTINATION ${PELMARIN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PelmarinConfig.cmake.in
  ${CMAKE_BINARY_DIR}/PelmarinConfig.cmake INSTALL_DESTINATION ${PELMARIN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/PelmarinConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/PelmarinConfig.cmake
  ${CMAKE_BINARY_DIR}/PelmarinConfigVersion.cmake DESTINATION ${PELMARIN_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so that it stays
# right wherever `cmake --install --prefix` puts the tree.
file(RELATIVE_PATH PELMARIN_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" PELMARIN_PC_TO_PREFIX "${PELMARIN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelmarin.pc.in ${CMAKE_BINARY_DIR}/pelmarin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pelmarin.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
