# Debian packages made with `cpack -G DEB` (scripts/package): one per
# install component.
#   libpelmarin1     the two shared libraries (the ABI version in the name)
#   libpelmarin-dev  headers, unversioned links, pkg-config file, CMake package
#   pelmarin         the command, its manual page and bash completion
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, so that
# the libraries go to the multiarch directory and nothing carries a run path.
set(PELMARIN_LIBS_PACKAGE libpelmarin${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME pelmarin)
set(CPACK_PACKAGE_VENDOR "The Pelmarin developers")
set(CPACK_PACKAGE_CONTACT "The Pelmarin developers <pelmarin@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "reference data of a medical practice: doctors, locations and areas")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL libs dev cli)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME ${PELMARIN_LIBS_PACKAGE})
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(PELMARIN_LIBS_DEPENDS "libc6, libsqlite3-0, libstdc++6, libgcc-s1")
if(PELMARIN_WITH_POSTGRES)
  string(APPEND PELMARIN_LIBS_DEPENDS ", libpq5")
endif()
set(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS "${PELMARIN_LIBS_DEPENDS}")
# A shlibs file, and the ldconfig trigger on install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIBS_DESCRIPTION
  "Pelmarin reference-data library and its host support library
 Seventeen plain C functions that read, write, delete and list the doctors,
 locations and areas of a medical practice, and the support library that keeps
 their record files in SQLite.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpelmarin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${PELMARIN_LIBS_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Pelmarin reference-data library: development files
 The headers, the pkg-config file pelmarin.pc and the CMake package Pelmarin.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME pelmarin)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS
  "${PELMARIN_LIBS_PACKAGE} (= ${PROJECT_VERSION}), libc6, libsqlite3-0, libstdc++6, libgcc-s1")
set(CPACK_DEBIAN_CLI_DESCRIPTION
  "Pelmarin reference-data library: the pelmarin command
 Reads, changes, exports, imports and checks the record files of a Pelmarin
 data directory.")

include(CPack)

# The licence, as each package's copyright file.
foreach(component libs dev cli)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    RENAME copyright COMPONENT ${component})
endforeach()
