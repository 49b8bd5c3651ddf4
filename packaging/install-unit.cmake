# Install-time step: writes the systemd unit with ExecStart under the prefix actually installed to,
# and installs the socket unit beside it (tallyloom.socket, next to the template: no prefix in it).
# The prefix of `cmake --install --prefix` or of the package is only known now, not at configure
# time. Expects TALLYLOOM_UNIT_TEMPLATE, TALLYLOOM_UNIT_STAGING, TALLYLOOM_INSTALL_BINDIR and
# TALLYLOOM_INSTALL_UNITDIR (the last two relative to the prefix, or absolute).

foreach(dir BINDIR UNITDIR)
  set(value "${TALLYLOOM_INSTALL_${dir}}")
  if(NOT IS_ABSOLUTE "${value}")
    set(value "${CMAKE_INSTALL_PREFIX}/${value}")
  endif()
  set(tallyloom_full_${dir} "${value}")
endforeach()

set(TALLYLOOM_BINDIR "${tallyloom_full_BINDIR}")
# One staging file per prefix, so installs to different prefixes never share it.
string(MD5 prefix_key "${tallyloom_full_BINDIR}")
set(staged "${TALLYLOOM_UNIT_STAGING}/${prefix_key}/tallyloom.service")
configure_file("${TALLYLOOM_UNIT_TEMPLATE}" "${staged}" @ONLY)

# file(INSTALL) adds DESTDIR, reports the file and records it in install_manifest.txt.
get_filename_component(tallyloom_packaging_dir "${TALLYLOOM_UNIT_TEMPLATE}" DIRECTORY)
file(INSTALL DESTINATION "${tallyloom_full_UNITDIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${staged}" "${tallyloom_packaging_dir}/tallyloom.socket")
