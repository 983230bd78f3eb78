# Debian packages made with `cpack -G DEB` (scripts/package): one per
# install component.
#   libpelmarin1      the two shared libraries (the ABI version in the name);
#                     they need neither libpq nor its libraries
#   libpelmarin1-postgresql
#                     the PostgreSQL backend's module, beside them; it
#                     depends on libpq5 and on libpelmarin1 of its own version
#                     (the module refuses a support library of another one)
#   libpelmarin-dev   headers, unversioned links, pkg-config file, CMake package
#   pelmarin          the command, its manual page and bash completion
#   python3-pelmarin  the Python module (Architecture: all)
# Build them from a tree configured with -DCMAKE_INSTALL_PREFIX=/usr, so that
# the libraries go to the multiarch directory and nothing carries a run path.
#
# What Debian's tools expect of them: Depends with versions, from
# dpkg-shlibdeps on the built binaries at packaging time
# (cmake/debian_depends.cmake); a shlibs file that asks for this version or a
# later one; an ldconfig trigger instead of maintainer scripts; a copyright
# file in Debian's format and a changelog.Debian.gz made from LICENSE and
# CHANGELOG.md (cmake/debian_docs.py). The hardening flags come from
# scripts/package.
set(PELMARIN_LIBS_PACKAGE libpelmarin${PROJECT_VERSION_MAJOR})
set(PELMARIN_DEBIAN_REVISION 1)
set(PELMARIN_MAINTAINER "Pelmarin developers <developers@pelmarin.org>")
set(PELMARIN_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian-files)
file(MAKE_DIRECTORY ${PELMARIN_DEBIAN_DIR})

set(CPACK_PACKAGE_NAME pelmarin)
set(CPACK_PACKAGE_VENDOR "The Pelmarin developers")
set(CPACK_PACKAGE_CONTACT "${PELMARIN_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL libs dev cli python)
if(TARGET pelmarin_pg)
  list(APPEND CPACK_COMPONENTS_ALL postgresql)
endif()
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELMARIN_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELMARIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack's own dependency scan is off: it would also give the libraries'
# package postinst and postrm scripts that run ldconfig.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Each package's description: its first line is the package's own summary.

# ---- libpelmarin1 ------------------------------------------------------------
set(PELMARIN_SHLIBS ${PELMARIN_DEBIAN_DIR}/shlibs)
file(WRITE ${PELMARIN_SHLIBS}
  "libpelmarin ${PROJECT_VERSION_MAJOR} ${PELMARIN_LIBS_PACKAGE} (>= ${PROJECT_VERSION})\n"
  "libpelmarin_support ${PROJECT_VERSION_MAJOR} ${PELMARIN_LIBS_PACKAGE} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBS_PACKAGE_NAME ${PELMARIN_LIBS_PACKAGE})
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA
  "${PELMARIN_SHLIBS};${CMAKE_CURRENT_LIST_DIR}/debian/libs/triggers")
set(CPACK_DEBIAN_LIBS_DESCRIPTION
  "reference data of a medical practice: shared libraries
Pelmarin keeps the doctors, locations and areas of a medical practice.
libpelmarin offers seventeen plain C functions that read, write, delete and
list them through fixed-width structures; libpelmarin_support is its host
support library, which keeps the record files in SQLite and provides the
data directory and the failure notices. Data sets on a PostgreSQL server
need the package ${PELMARIN_LIBS_PACKAGE}-postgresql as well.")

# ---- libpelmarin1-postgresql -------------------------------------------------
# The module is loaded by path and linked by nothing: its shlibs entry only
# tells Debian's tools which package holds the soname.
set(PELMARIN_PG_PACKAGE ${PELMARIN_LIBS_PACKAGE}-postgresql)
set(PELMARIN_PG_SHLIBS ${PELMARIN_DEBIAN_DIR}/postgresql/shlibs)
file(WRITE ${PELMARIN_PG_SHLIBS}
  "libpelmarin_pg ${PROJECT_VERSION_MAJOR} ${PELMARIN_PG_PACKAGE} (= ${PROJECT_VERSION}-${PELMARIN_DEBIAN_REVISION})\n")
set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_NAME ${PELMARIN_PG_PACKAGE})
set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_CONTROL_EXTRA
  "${PELMARIN_PG_SHLIBS};${CMAKE_CURRENT_LIST_DIR}/debian/libs/triggers")
set(CPACK_DEBIAN_POSTGRESQL_DESCRIPTION
  "reference data of a medical practice: PostgreSQL backend
Pelmarin keeps the doctors, locations and areas of a medical practice.
This package holds the module that lets libpelmarin_support keep the
record files as a schema on a PostgreSQL server (data sets named
pg:SERVICE/ or by a postgresql:// URI). The support library loads it when
such a data set is first named; hosts on local data sets never load it,
nor libpq.")

# ---- libpelmarin-dev ---------------------------------------------------------
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpelmarin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${PELMARIN_LIBS_PACKAGE} (= ${PROJECT_VERSION}-${PELMARIN_DEBIAN_REVISION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "reference data of a medical practice: development files
Pelmarin keeps the doctors, locations and areas of a medical practice.
This package holds what hosts of libpelmarin are built with: the headers,
the pkg-config file pelmarin.pc and the CMake package Pelmarin.")

# ---- pelmarin ----------------------------------------------------------------
set(CPACK_DEBIAN_CLI_PACKAGE_NAME pelmarin)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_CLI_DESCRIPTION
  "command to read and change the reference data of a medical practice
Pelmarin keeps the doctors, locations and areas of a medical practice.
The pelmarin command shows, changes, lists, exports, imports and checks the
records of a Pelmarin data directory or of a data set on a PostgreSQL
server.")

# ---- python3-pelmarin --------------------------------------------------------
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-pelmarin)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any, ${PELMARIN_LIBS_PACKAGE} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/python/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/python/prerm")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "reference data of a medical practice: Python 3 module
Pelmarin keeps the doctors, locations and areas of a medical practice.
The module pelmarin reads and changes them from Python through libpelmarin:
records as dataclasses with text in the data set's encoding, listings as
iterators, and failures as exceptions.")
install(FILES ${CMAKE_SOURCE_DIR}/examples/practice_report.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-pelmarin/examples COMPONENT python)

# The Depends of libpelmarin1, pelmarin and libpelmarin1-postgresql, found at
# packaging time.
set(PELMARIN_PG_DEPENDS_CODE "")
if(TARGET pelmarin_pg)
  set(PELMARIN_PG_DEPENDS_CODE "\
  pelmarin_debian_depends(CPACK_DEBIAN_POSTGRESQL_PACKAGE_DEPENDS \"$<TARGET_FILE:pelmarin_pg>\"
    \"${CMAKE_BINARY_DIR}\" \"${PELMARIN_SHLIBS}\" \"\" \"${PELMARIN_DEBIAN_DIR}/shlibdeps\")
  string(APPEND CPACK_DEBIAN_POSTGRESQL_PACKAGE_DEPENDS
    \", ${PELMARIN_LIBS_PACKAGE} (= ${PROJECT_VERSION}-${PELMARIN_DEBIAN_REVISION})\")
")
endif()
file(GENERATE OUTPUT ${PELMARIN_DEBIAN_DIR}/cpack-project-config.cmake CONTENT "\
if(CPACK_GENERATOR STREQUAL \"DEB\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/debian_depends.cmake\")
  pelmarin_debian_depends(CPACK_DEBIAN_LIBS_PACKAGE_DEPENDS
    \"$<TARGET_FILE:pelmarin>;$<TARGET_FILE:pelmarin_support>\"
    \"${CMAKE_BINARY_DIR}\" \"${PELMARIN_SHLIBS}\" ${PELMARIN_LIBS_PACKAGE}
    \"${PELMARIN_DEBIAN_DIR}/shlibdeps\")
  pelmarin_debian_depends(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS \"$<TARGET_FILE:pelmarin_cli>\"
    \"${CMAKE_BINARY_DIR}\" \"${PELMARIN_SHLIBS}\" \"\" \"${PELMARIN_DEBIAN_DIR}/shlibdeps\")
${PELMARIN_PG_DEPENDS_CODE}endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${PELMARIN_DEBIAN_DIR}/cpack-project-config.cmake)

include(CPack)

# Each package's copyright and changelog.Debian.gz.
find_program(PELMARIN_DOCS_PYTHON3 NAMES python3)
if(PELMARIN_DOCS_PYTHON3)
  add_custom_command(OUTPUT ${PELMARIN_DEBIAN_DIR}/changelog.Debian.gz
    COMMAND ${PELMARIN_DOCS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/debian_docs.py changelog
            ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION}
            ${PELMARIN_DEBIAN_REVISION} "${PELMARIN_MAINTAINER}"
            ${PELMARIN_DEBIAN_DIR}/changelog.Debian.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_LIST_DIR}/debian_docs.py
    COMMENT "Debian changelog from CHANGELOG.md" VERBATIM)
  add_custom_command(OUTPUT ${PELMARIN_DEBIAN_DIR}/copyright
    COMMAND ${PELMARIN_DOCS_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/debian_docs.py copyright
            ${CMAKE_SOURCE_DIR}/LICENSE "${PELMARIN_MAINTAINER}" ${PELMARIN_DEBIAN_DIR}/copyright
    DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/debian_docs.py
    COMMENT "Debian copyright file from LICENSE" VERBATIM)
  add_custom_target(pelmarin_debian_docs ALL
    DEPENDS ${PELMARIN_DEBIAN_DIR}/changelog.Debian.gz ${PELMARIN_DEBIAN_DIR}/copyright)
  set(PELMARIN_DOC_COMPONENTS libs dev cli python)
  if(TARGET pelmarin_pg)
    list(APPEND PELMARIN_DOC_COMPONENTS postgresql)
  endif()
  foreach(component ${PELMARIN_DOC_COMPONENTS})
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PELMARIN_DEBIAN_DIR}/copyright ${PELMARIN_DEBIAN_DIR}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
    # lintian's one complaint that does not apply: the packages are the
    # project's own, not uploaded to Debian's archive, so there is no bug
    # asking for them (an ITP) for their first changelog entry to close.
    file(WRITE ${PELMARIN_DEBIAN_DIR}/overrides/${package}
      "# Not uploaded to Debian's archive: no ITP bug for the first entry to close.\n"
      "${package}: initial-upload-closes-no-bugs\n")
    # The backend's module is loaded by path beside the support library and
    # linked by nothing: the package is named after the library package it
    # extends, which a missing module's notice names, not after its soname.
    if(component STREQUAL "postgresql")
      file(APPEND ${PELMARIN_DEBIAN_DIR}/overrides/${package}
        "# A module loaded by path and linked by nothing, named after the package it extends.\n"
        "${package}: package-name-doesnt-match-sonames libpelmarin-pg1\n")
    endif()
    install(FILES ${PELMARIN_DEBIAN_DIR}/overrides/${package}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
  endforeach()
else()
  message(STATUS "python3 not found: the Debian packages get no copyright and changelog files")
endif()
