# Install rules: what `cmake --install` puts on a host. The Debian package (debian/) is built from
# the same install and takes the binary and the unit from it.
include(GNUInstallDirs)

# Not GNUInstallDirs' LIBDIR: on Debian that is lib/<triplet>, where systemd looks for no units.
set(TALLYLOOM_SYSTEMD_UNITDIR "lib/systemd/system"
    CACHE STRING "Directory of the systemd unit, relative to the install prefix or absolute")

set(tallyloom_packaging_src "${PROJECT_SOURCE_DIR}/packaging")
set(tallyloom_packaging_out "${PROJECT_BINARY_DIR}/packaging")

# The manual page carries the project version, as the binary does (debian/changelog must name it
# too; the package test checks all three); Debian keeps manual pages compressed (-n: no time stamp,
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

# Everything a host gets is in the component "runtime", so `cmake --install --component runtime`
# leaves out whatever install rules other parts of the tree may add.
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
