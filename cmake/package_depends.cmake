# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). The Depends of the .deb:
# what dpkg-shlibdeps finds for the binary and for the start-up database module that the binary
# carries as bytes, so that the module's libraries (libpq, TLS), which no file of the package
# names, are installed too.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(dir "${CPACK_ANSP_SHLIBDEPS_DIR}")
  file(REMOVE_RECURSE "${dir}")
  # dpkg-shlibdeps reads the source package's name from here.
  file(WRITE "${dir}/debian/control" "Source: ansprechpartner\n\nPackage: ansprechpartner\nArchitecture: any\n")
  set(arguments "")
  foreach(elf IN LISTS CPACK_ANSP_ELF_FILES)
    list(APPEND arguments "-e${elf}")
  endforeach()
  execute_process(COMMAND dpkg-shlibdeps -O ${arguments} WORKING_DIRECTORY "${dir}"
                  OUTPUT_VARIABLE found ERROR_VARIABLE complaints RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=([^\n]+)")
    message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${complaints}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  file(REMOVE_RECURSE "${dir}")
endif()
