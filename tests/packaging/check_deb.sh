#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks its fields, its contents and its maintainer
# scripts, then extracts it and runs the packaged binary.
#   check_deb.sh BUILD_DIR
set -euo pipefail
build_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
shopt -s nullglob
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 ]] || fail "expected one package, got: ${debs[*]:-none}"
deb="${debs[0]}"

# The version must be the one the binary reports, so take that as the truth.
dpkg-deb -x "$deb" "$work/root"
version_line="$(env -u LOOM_MODE "$work/root/usr/bin/tallyloom" -v)" ||
  fail "the packaged binary failed on -v"
version="${version_line#tallyloom version }"
[[ "$version_line" == "tallyloom version $version" && -n "$version" ]] ||
  fail "unexpected version line: '$version_line'"

arch="$(dpkg --print-architecture)"
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(basename "$deb")" == "tallyloom_${version}_${arch}.deb" ]] || fail "file name $(basename "$deb")"
[[ "$(field Package)" == tallyloom ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), binary says $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# Computed by dpkg-shlibdeps: the C library is always among them, with a version bound.
[[ "$(field Depends)" =~ (^|, )libc6\ \(\>=\ [0-9.]+\) ]] || fail "Depends: $(field Depends)"

# Exactly these files, with these modes and owners; directories aside.
want="-rw-r--r-- root/root ./usr/lib/systemd/system/tallyloom.service
-rw-r--r-- root/root ./usr/share/doc/tallyloom/LICENSE
-rw-r--r-- root/root ./usr/share/doc/tallyloom/README.md
-rw-r--r-- root/root ./usr/share/man/man1/tallyloom.1.gz
-rwxr-xr-x root/root ./usr/bin/tallyloom"
got="$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)"
[[ "$got" == "$(sort <<<"$want")" ]] || fail "package contents differ:
$(diff <(sort <<<"$want") <(echo "$got") || true)"

unit="$work/root/usr/lib/systemd/system/tallyloom.service"
grep -qx 'ExecStart=/usr/bin/tallyloom -mode server' "$unit" || fail "ExecStart: $(grep "^ExecStart=" "$unit")"
zcat "$work/root/usr/share/man/man1/tallyloom.1.gz" | grep -q "^\.TH TALLYLOOM 1 .*\"tallyloom $version\"" ||
  fail "the packaged manual page is not the page of version $version"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [[ -x "$work/control/$script" ]] || fail "maintainer script $script missing or not executable"
  sh -n "$work/control/$script" || fail "maintainer script $script is not valid sh"
done

echo "package $(basename "$deb") is complete: Depends: $(field Depends)"
