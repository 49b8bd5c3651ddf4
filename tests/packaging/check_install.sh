#!/usr/bin/env bash
# Installs a build tree the way operators do, into a temporary prefix and once more through
# DESTDIR, and checks the layout and that the service unit starts the binary of that install.
#   check_install.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# install_and_check PREFIX ROOT: ROOT is where PREFIX ends up on disk ("" without DESTDIR).
install_and_check() {
  local prefix="$1" root="$2"
  DESTDIR="$root" cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix failed"; }
  local want got
  want="bin/tallyloom
lib/systemd/system/tallyloom.service
lib/systemd/system/tallyloom.socket
share/doc/tallyloom/LICENSE
share/doc/tallyloom/README.md
share/man/man1/tallyloom.1.gz"
  got="$(cd "$root$prefix" && find . -type f -printf '%P\n' | sort)"
  [[ "$got" == "$want" ]] || fail "files under $prefix differ:
$(diff <(echo "$want") <(echo "$got") || true)"
  [[ -x "$root$prefix/bin/tallyloom" ]] || fail "$prefix/bin/tallyloom is not executable"
  grep -qx "ExecStart=$prefix/bin/tallyloom -mode server" "$root$prefix/lib/systemd/system/tallyloom.service" ||
    fail "the unit installed under $prefix doesn't start $prefix/bin/tallyloom"
}

install_and_check "$work/prefix" ""
install_and_check /opt/tallyloom "$work/stage"
echo "install layout is right for a plain prefix and for DESTDIR"
