#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and has systemd check the installed units, the
# service and its socket: their directives, the binary the service starts and the manual page
# they name. Skips (77) without systemd.
#   verify_unit.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed (package systemd); the unit is not verified"
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
# MANPATH lets the check of Documentation=man:tallyloom(1) find the page just installed.
out="$(MANPATH="$work/prefix/share/man" systemd-analyze verify \
  "$work/prefix/lib/systemd/system/tallyloom.service" \
  "$work/prefix/lib/systemd/system/tallyloom.socket" 2>&1)" || status=$?
if [[ ${status:-0} -ne 0 || -n "$out" ]]; then
  echo "FAIL: systemd-analyze verify (status ${status:-0}):" >&2
  echo "$out" >&2
  exit 1
fi
echo "systemd-analyze verify accepts the installed units"
