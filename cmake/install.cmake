# What `cmake --install` puts in place and the .deb that CPack builds from it:
#   bin/ansprechpartner (one file: it carries start-up's database module inside),
#   share/man/man8/ansprechpartner.8.gz,
#   share/doc/ansprechpartner/: copyright, changelog.gz, openapi.yaml (the API the man page points to),
#   lib/systemd/system/ansprechpartner.service (its paths made for the prefix installed to),
#   <sysconfdir>/ansprechpartner/ansprechpartner.env (the sample settings; /etc for the prefix /usr).
include(GNUInstallDirs)

# The package's own changelog names the version it describes: the two must not drift apart.
file(STRINGS ${CMAKE_SOURCE_DIR}/deploy/changelog ansp_changelog_head LIMIT_COUNT 1)
if(NOT ansp_changelog_head MATCHES "^ansprechpartner \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/changelog begins with `${ansp_changelog_head}`, not version ${PROJECT_VERSION}")
endif()

# Debian keeps manual pages and changelogs compressed, without a time stamp (-n) so that a
# rebuild gives the same bytes.
set(ansp_gzipped "")
foreach(source docs/ansprechpartner.8 deploy/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/${source} > ${CMAKE_BINARY_DIR}/package/${name}.gz
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND ansp_gzipped ${CMAKE_BINARY_DIR}/package/${name}.gz)
endforeach()
add_custom_target(ansp_package_docs ALL DEPENDS ${ansp_gzipped})
# A build of the service target alone (scripts/run) still leaves all that `cmake --install` takes.
add_dependencies(ansprechpartner ansp_package_docs)

install(TARGETS ansprechpartner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/package/ansprechpartner.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
set(ansp_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/ansprechpartner)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/copyright ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
        DESTINATION ${ansp_docdir})
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${ansp_docdir})

install(CODE "set(ANSP_SOURCE \"${CMAKE_SOURCE_DIR}\")
  set(ANSP_INSTALL_STAGE \"${CMAKE_BINARY_DIR}/install-stage\")")
# The prefix is known only when installing (`cmake --install --prefix`, CPack's /usr), so the unit
# is written then, with the absolute paths of the binary and the settings directory.
install(CODE [[
  set(ANSP_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(ANSP_SYSCONFDIR "/etc")
  else()
    set(ANSP_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  set(staged "${ANSP_INSTALL_STAGE}/${ANSP_SYSCONFDIR}")
  configure_file("${ANSP_SOURCE}/deploy/ansprechpartner.service.in"
                 "${staged}/ansprechpartner.service" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       FILES "${staged}/ansprechpartner.service")
  file(INSTALL DESTINATION "${ANSP_SYSCONFDIR}/ansprechpartner" TYPE FILE
       FILES "${ANSP_SOURCE}/deploy/ansprechpartner.env")
]])

# The package: installed under /usr with its settings in /etc; Depends from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ansprechpartner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/JSON service for a directory of contact persons")
# One line of the extended description each, none longer than 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Serves the contact-person REST API on port 3000, with a PostgreSQL
database brought up to date at start; runs under systemd with a hardened unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/etc) and the prefix seen by the install code are those of the target system.
set(CPACK_SET_DESTDIR ON)
# Whoever builds the package for a site puts their own address here (-DANSP_PACKAGE_MAINTAINER=...).
set(ANSP_PACKAGE_MAINTAINER "Ansprechpartner developers <developers@ansprechpartner.invalid>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ANSP_PACKAGE_MAINTAINER}")
# The binary ships stripped; its debug symbols go into the package
# ansprechpartner-dbgsym (a .ddeb beside the .deb, under /usr/lib/debug/.build-id/), where
# the stack traces and the profiles find function names once it is installed.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/repair_dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps over the binary and over the module it carries as bytes, whose libraries
# (libpq, TLS) it would not find in the package: cmake/package_depends.cmake, run by cpack.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_depends.cmake)
set(CPACK_ANSP_SHLIBDEPS_DIR ${CMAKE_BINARY_DIR}/package-depends)
set(CPACK_ANSP_ELF_FILES ${CMAKE_BINARY_DIR}/ansprechpartner ${ansp_database_stripped})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql, nginx")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
file(WRITE ${CMAKE_BINARY_DIR}/deb-control/conffiles "/etc/ansprechpartner/ansprechpartner.env\n")
configure_file(${CMAKE_SOURCE_DIR}/deploy/postinst ${CMAKE_BINARY_DIR}/deb-control/postinst COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/deploy/postrm ${CMAKE_BINARY_DIR}/deb-control/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/deb-control/conffiles ${CMAKE_BINARY_DIR}/deb-control/postinst
    ${CMAKE_BINARY_DIR}/deb-control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
