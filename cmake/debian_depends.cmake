# pelmarin_debian_depends(VAR FILES LIBRARY_DIR SHLIBS EXCLUDE WORK_DIR):
# sets VAR to the Depends that dpkg-shlibdeps finds for the ELF FILES, with
# versions from the shlibs and symbols files of the installed packages.
# Our own libraries are found in LIBRARY_DIR and named by SHLIBS (the shlibs
# file of libpelmarin1, as debian/shlibs.local); EXCLUDE, when given, is a
# package left out of the result (a package does not depend on itself).
# Included by the CPack project configuration of cmake/package.cmake.
function(pelmarin_debian_depends var files library_dir shlibs exclude work)
  find_program(PELMARIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT PELMARIN_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "The Debian packages need dpkg-shlibdeps (Debian: dpkg-dev)")
  endif()
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/debian)
  file(WRITE ${work}/debian/control "")
  file(COPY_FILE ${shlibs} ${work}/debian/shlibs.local)
  set(args -l${library_dir})
  if(exclude)
    list(APPEND args -x${exclude})
  endif()
  execute_process(COMMAND ${PELMARIN_DPKG_SHLIBDEPS} ${args} -O ${files}
    WORKING_DIRECTORY ${work}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps ${args} -O ${files}: ${err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" out "${out}")
  if(out STREQUAL "")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${files}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()
