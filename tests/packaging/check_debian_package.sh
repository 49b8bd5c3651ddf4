#!/usr/bin/env bash
# Builds the Debian package the way the README says (dpkg-buildpackage -b -us -uc) in a copy of
# the source tree, checks what it holds, and has lintian check the .deb, the -dbgsym, the
# .buildinfo and the .changes: no error and no warning. Skips (77) where the tools are missing;
# it installs nothing. Given OUT_DIR, it leaves the .deb there for the tests that install it.
#   check_debian_package.sh SOURCE_DIR [OUT_DIR]
set -euo pipefail
source_dir="$1"
out_dir="${2:-}"
for tool in dpkg-buildpackage dh lintian readelf; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (packages dpkg-dev, debhelper, lintian, binutils)"
    exit 77
  fi
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tree as it is, committed or not, without build output.
mkdir "$work/src"
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source_dir" ls-files -z -co --exclude-standard |
    (cd "$source_dir" && tar -c --null -T - -f -) | tar -x -C "$work/src" -f -
else
  tar -c -C "$source_dir" --exclude=./build --exclude=./.git -f - . | tar -x -C "$work/src" -f -
fi
# The package build is a plain one: nothing of the test suite's sanitizer settings.
(cd "$work/src" && env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u TSAN_OPTIONS \
  dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log" >&2; fail "dpkg-buildpackage -b -us -uc failed"; }

# The version is the one the binary reports.
deb="$(find "$work" -maxdepth 1 -name 'tallyloom_*.deb')"
[[ -n "$deb" ]] || fail "no tallyloom_*.deb: $(ls "$work")"
dpkg-deb -x "$deb" "$work/root"
version_line="$(env -u LOOM_MODE "$work/root/usr/bin/tallyloom" -v)" ||
  fail "the packaged binary failed on -v"
version="${version_line#tallyloom version }"
arch="$(dpkg --print-architecture)"
for file in "tallyloom_${version}_${arch}.deb" "tallyloom-dbgsym_${version}_${arch}.deb" \
  "tallyloom_${version}_${arch}.buildinfo" "tallyloom_${version}_${arch}.changes"; do
  [[ -f "$work/$file" ]] || fail "no $file (binary says '$version_line'): $(ls "$work")"
done
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), binary says $version"
[[ "$(field Depends)" =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends: $(field Depends)"
[[ "$(field Depends)" =~ (^|, )libsystemd0 ]] || fail "Depends: $(field Depends)"

# Exactly these files, with these modes and owners; directories aside.
want="-rw-r--r-- root/root ./lib/systemd/system/tallyloom.service
-rw-r--r-- root/root ./lib/systemd/system/tallyloom.socket
-rw-r--r-- root/root ./usr/share/doc/tallyloom/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/tallyloom/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tallyloom/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tallyloom.1.gz
-rwxr-xr-x root/root ./usr/bin/tallyloom"
got="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
[[ "$got" == "$(sort <<<"$want")" ]] || fail "package contents differ:
$(diff <(sort <<<"$want") <(echo "$got") || true)"

unit="$work/root/lib/systemd/system/tallyloom.service"
grep -qx 'ExecStart=/usr/bin/tallyloom -mode server' "$unit" || fail "ExecStart: $(grep "^ExecStart=" "$unit")"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
grep -qx 'Requires=tallyloom.socket' "$unit" || fail "the unit does not require its socket"
grep -qx 'ListenStream=8088' "$work/root/lib/systemd/system/tallyloom.socket" ||
  fail "the socket unit does not listen on 8088"
zcat "$work/root/usr/share/man/man1/tallyloom.1.gz" | grep -q "^\.TH TALLYLOOM 1 .*\"tallyloom $version\"" ||
  fail "the packaged manual page is not the page of version $version"

# Stripped, with its debug information in the -dbgsym package under its build ID.
sections="$(readelf -S -W "$work/root/usr/bin/tallyloom")"
! grep -qE ' \.(symtab|debug_info) ' <<<"$sections" || fail "/usr/bin/tallyloom is not stripped"
# Its function names stay, as MiniDebugInfo, for failure reports without the -dbgsym.
grep -q ' \.gnu_debugdata ' <<<"$sections" || fail "/usr/bin/tallyloom has no MiniDebugInfo"
build_id="$(readelf -n "$work/root/usr/bin/tallyloom" | sed -n 's/^ *Build ID: *//p')"
[[ -n "$build_id" ]] || fail "/usr/bin/tallyloom has no build ID"
dpkg-deb -x "$work/tallyloom-dbgsym_${version}_${arch}.deb" "$work/dbgsym"
debug_file="$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
[[ -f "$debug_file" ]] || fail "the -dbgsym package has no ${debug_file#"$work/dbgsym"}"
# (readelf complains of the program header that a debug file keeps without its contents.)
debug_sections="$(readelf -S -W "$debug_file" 2>/dev/null || true)"
grep -q ' \.debug_info ' <<<"$debug_sections" || fail "the debug file has no .debug_info"

# Installing enables neither unit: debhelper's --no-enable form re-enables only a unit that was
# installed before, and only if it was enabled then. Nor does it start them: starts go through
# deb-systemd-invoke, which starts no unit that is not enabled. An upgrade restarts the node but
# leaves its socket open, so that it refuses no connection; removal stops both.
dpkg-deb -e "$deb" "$work/control"
postinst="$(cat "$work/control/postinst")"
for unit in tallyloom.service tallyloom.socket; do
  grep -q "deb-systemd-helper debian-installed '$unit'" <<<"$postinst" ||
    fail "postinst may enable $unit on first install:
$postinst"
  grep -q "deb-systemd-invoke stop '$unit'" "$work/control/prerm" || fail "prerm does not stop $unit"
done
! grep -qE 'systemctl .*(start|enable)' <<<"$postinst" || fail "postinst calls systemctl itself:
$postinst"
grep -q "_dh_action=restart" <<<"$postinst" || fail "postinst does not restart the node on upgrade"
! grep -qE "(restart|stop).*'tallyloom.socket'" <<<"$postinst$(cat "$work/control/preinst" 2>/dev/null)" ||
  fail "an upgrade stops or restarts the socket:
$postinst"

# lintian's default level; info tags (-I) are shown but do not fail.
lintian -I --fail-on error,warning "$work/tallyloom_${version}_${arch}.changes" \
  >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian found errors or warnings"; }
cat "$work/lintian.log"
if [[ -n "$out_dir" ]]; then
  mkdir -p "$out_dir"
  rm -f "$out_dir"/tallyloom_*.deb
  cp "$deb" "$out_dir/"
fi
echo "package tallyloom_${version}_${arch}.deb and its -dbgsym are complete, lintian is satisfied"
