# Install rules and the Debian package: what `cmake --install` and `cpack -G DEB` put on a host.
include(GNUInstallDirs)

# Not GNUInstallDirs' LIBDIR: on Debian that is lib/<triplet>, where systemd looks for no units.
set(TALLYLOOM_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of the systemd unit, relative to the install prefix or absolute")
set(TALLYLOOM_PACKAGE_MAINTAINER "The tallyloom developers <maintainers@tallyloom.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The package and the manual page carry the binary's own `VERSION`, so neither can disagree with
# `tallyloom -v`.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/app.h")
file(STRINGS "${PROJECT_SOURCE_DIR}/app.h" tallyloom_version_line REGEX "VERSION\\[\\] = \"")
if(tallyloom_version_line MATCHES "VERSION\\[\\] = \"([^\"]+)\"")
  set(TALLYLOOM_VERSION "${CMAKE_MATCH_1}")
else()
  message(WARNING "No VERSION string found in app.h; packaging with the project version "
                  "${PROJECT_VERSION} (the package test will flag a mismatch).")
  set(TALLYLOOM_VERSION "${PROJECT_VERSION}")
endif()

set(tallyloom_packaging_src "${PROJECT_SOURCE_DIR}/packaging")
set(tallyloom_packaging_out "${PROJECT_BINARY_DIR}/packaging")

# The manual page carries the version; Debian keeps manual pages compressed (-n: no time stamp,
# so the same source gives the same bytes).
configure_file("${tallyloom_packaging_src}/tallyloom.1.in" "${tallyloom_packaging_out}/tallyloom.1"
               @ONLY)
add_custom_command(
  OUTPUT "${tallyloom_packaging_out}/tallyloom.1.gz"
  COMMAND gzip -9 -n -k -f tallyloom.1
  WORKING_DIRECTORY "${tallyloom_packaging_out}"
  DEPENDS "${tallyloom_packaging_out}/tallyloom.1"
  VERBATIM)
add_custom_target(tallyloom_manpage ALL DEPENDS "${tallyloom_packaging_out}/tallyloom.1.gz")

# Everything a host gets is in the component "runtime"; the package takes that component alone,
# so install rules that other parts of the tree may add never leak into it.
install(TARGETS tallyloom RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
install(FILES "${tallyloom_packaging_out}/tallyloom.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
# ExecStart must name the binary under the prefix of this install, which is only known now.
install(CODE "
  set(TALLYLOOM_UNIT_TEMPLATE \"${tallyloom_packaging_src}/tallyloom.service.in\")
  set(TALLYLOOM_UNIT_STAGING \"${tallyloom_packaging_out}/unit\")
  set(TALLYLOOM_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TALLYLOOM_INSTALL_UNITDIR \"${TALLYLOOM_SYSTEMD_UNITDIR}\")
  include(\"${tallyloom_packaging_src}/install-unit.cmake\")
" COMPONENT runtime)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyloom)
set(CPACK_PACKAGE_VERSION "${TALLYLOOM_VERSION}")
set(CPACK_PACKAGE_VENDOR "The tallyloom developers")
set(CPACK_PACKAGE_CONTACT "${TALLYLOOM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node of a peer-to-peer task network")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Into the build tree whatever directory cpack runs from (-B still overrides).
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALLYLOOM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Under the summary line; CPack indents each line and turns the empty one into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Users of the network batch tasks to servers that can render or run them.
A node run in server mode serves GET /server_info on TCP port 8088: a JSON
snapshot of the host (host name, platform, CPU model, memory and disk
totals) taken fresh from the operating system on every request.

The package ships a confined systemd unit, tallyloom.service, which is not
enabled on installation.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${tallyloom_packaging_src}/deb/postinst" "${tallyloom_packaging_src}/deb/prerm"
    "${tallyloom_packaging_src}/deb/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Not stripped: failure reports print source files and lines from the binary's debug information.
set(CPACK_STRIP_FILES OFF)
include(CPack)
