#!/usr/bin/env bash
# The Debian package under a real systemd, as an operator runs it: boots systemd in a container
# made of this host's own files (systemd-nspawn over a throw-away overlay of /, with a network of
# its own that has only a loopback), installs the package and checks through systemctl and
# journalctl what the install page promises: installing starts nothing; `systemctl start`
# returns once port 8088 answers; the node runs as a dynamic user without capabilities and
# without a way to gain privileges, in a network namespace of its own; it serves again after
# each of six kill -9 in a row and each of 20 restarts, port 8088 answering after every one and a
# loop of GETs refused none of them (the counts are printed); its access-log lines and a failure
# report reach the journal; it runs the io_uring core, and a drop-in of either documented form
# turns that off; a node that fails at every start is started again at a bounded rate with its
# socket listening, says why in the debug run mode, and serves once the fault is gone; an upgrade
# refuses nothing; a taken port and a socket that is not the node's fail the start, each with its
# result; removal stops the node and purge forgets it; the package's autopkgtest passes. Skips
# (77), saying why, where no container can be booted.
#   service_in_container.sh DEB_DIR      (the folder that holds the one tallyloom_*.deb)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
skip() { echo "SKIP: $*"; exit 77; }
if [[ -n "${TALLYLOOM_IN_MOUNT_NS:-}" ]]; then
  deb="$1"
else
  debs=("${1:?usage: service_in_container.sh DEB_DIR}"/tallyloom_*.deb)
  [[ -f "${debs[0]}" ]] || skip "no tallyloom_*.deb in $1: the package build (packaging.debian_package) has not run"
  [[ ${#debs[@]} -eq 1 ]] || skip "several packages in $1: ${debs[*]}"
  deb="$(realpath "${debs[0]}")"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

[[ "$(id -u)" -eq 0 ]] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"

# The overlay and every mount below live in a mount namespace of this test's own, gone with it.
if [[ -z "${TALLYLOOM_IN_MOUNT_NS:-}" ]]; then
  TALLYLOOM_IN_MOUNT_NS=1 exec unshare --mount --propagation private -- "$0" "$deb" ||
    skip "no mount namespace of its own (unshare --mount failed)"
fi

work="$(mktemp -d /tmp/tallyloom-container.XXXXXX)"
nspawn=""
cleanup() {
  if [[ -n "$nspawn" ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill "$nspawn" 2>/dev/null || true
    timeout 30 tail --pid="$nspawn" -f /dev/null || kill -KILL "$nspawn" 2>/dev/null || true
  fi
  umount -R "$work" 2>/dev/null || umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

# The host's root, read-only below a tmpfs that takes every write of the container.
mount -t tmpfs -o mode=0755 tallyloom-container "$work"
mkdir "$work/upper" "$work/work" "$work/root"
root="$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root" ||
  skip "no overlay file system over / here"
# A host's policy-rc.d may forbid package scripts to start services (as in image builds): the
# container must start them as an operator's host does. Its own machine ID, no mounts of the
# host's fstab, and the package and the GET loop to hand.
rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/machine-id"
# Nor do the package's runs wait for the manual page index, which only man-db's flag file asks for.
rm -f "$root/var/lib/man-db/auto-update"
: >"$root/etc/fstab"
# The GET loops below log tens of thousands of lines in seconds: journald's rate limit would then
# drop the lines the checks after them look for.
mkdir -p "$root/etc/systemd/journald.conf.d"
printf '[Journal]\nRateLimitIntervalSec=0\n' >"$root/etc/systemd/journald.conf.d/tallyloom-test.conf"
cp "$deb" "$root/root/tallyloom.deb"
cp "$here/get_loop.py" "$root/root/get_loop.py"
# What the package's autopkgtest reads of the source tree.
mkdir -p "$root/root/src/debian"
cp -r "$here/../../debian/control" "$here/../../debian/changelog" "$here/../../debian/tests" \
  "$root/root/src/debian/"

machine="tallyloom-test-$$"
nspawn_args=(--quiet --directory="$root" --machine="$machine" --boot --register=no
  --link-journal=no --private-network --console=passive)
# Without systemd on the host there is no manager to make the container a scope unit: it stays
# in this test's cgroup.
[[ -d /run/systemd/system ]] || nspawn_args+=(--keep-unit)
# basic.target: the journal, D-Bus and the service manager, not the services the host enables.
systemd-nspawn "${nspawn_args[@]}" -- systemd.unit=basic.target </dev/null >"$work/boot.log" 2>&1 &
nspawn=$!

leader=""
for _ in $(seq 600); do
  kill -0 "$nspawn" 2>/dev/null || skip "the container did not boot: $(tail -n 5 "$work/boot.log")"
  leader="$(pgrep -P "$nspawn" -x systemd || true)"
  [[ -n "$leader" ]] && break
  sleep 0.1
done
[[ -n "$leader" ]] || skip "the container's systemd did not start: $(tail -n 5 "$work/boot.log")"

# in_container COMMAND...: runs in the container, with a plain environment.
in_container() {
  timeout 120 nsenter --target "$leader" --all -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=""
for _ in $(seq 600); do
  state="$(in_container systemctl is-system-running 2>/dev/null || true)"
  [[ "$state" == running || "$state" == degraded ]] && break
  sleep 0.1
done
[[ "$state" == running || "$state" == degraded ]] ||
  skip "the container's systemd did not finish booting (it says '$state')"
ok "systemd booted in container $machine ($(in_container systemctl --version | head -n 1))"

show() {  # UNIT PROPERTY: the property's value
  in_container systemctl show -P "$2" "$1"
}
main_pid() { show tallyloom.service MainPID; }
# A GET without any retry: the status code, or 000 when it was refused or failed.
get_status() {
  in_container python3 -c '
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", 8088), timeout=20) as s:
        s.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n")
        print(s.recv(12)[9:12].decode() or "000")
except OSError:
    print("000")'
}
# wait_for WHAT COMMAND...: until COMMAND succeeds, 60 s at most.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 600); do
    "$@" >/dev/null 2>"$work/wait.err" && return 0
    sleep 0.1
  done
  fail "$what did not happen within 60 s $(tail -n 3 "$work/wait.err")"
}
journal() {  # the node's journal entries as text, colour codes included
  in_container journalctl --quiet --all --output=cat --unit=tallyloom.service
}
journal_has() { journal | grep -q "$@"; }
serves() { [[ "$(get_status)" == 200 ]]; }

# A host that has the package already must not lend the container its state.
in_container dpkg --purge tallyloom >/dev/null 2>&1 || true

# --- Installing starts nothing and enables nothing.
in_container dpkg -i /root/tallyloom.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
for unit in tallyloom.service tallyloom.socket; do
  [[ "$(in_container systemctl is-enabled "$unit" || true)" == disabled ]] || fail "$unit is enabled on install"
  [[ "$(in_container systemctl is-active "$unit" || true)" == inactive ]] || fail "$unit is started on install"
done
ok "installing enabled and started neither tallyloom.service nor tallyloom.socket"

# --- Start returns once port 8088 answers, with the node ready.
in_container systemctl enable --now tallyloom.service 2>/dev/null || fail "systemctl enable --now failed"
status="$(get_status)"
[[ "$status" == 200 ]] || fail "the first GET right after start answered $status"
[[ "$(show tallyloom.service ActiveState)/$(show tallyloom.service SubState)" == active/running ]] ||
  fail "after start the node is $(show tallyloom.service ActiveState)/$(show tallyloom.service SubState)"
[[ "$(show tallyloom.socket ActiveState)" == active ]] || fail "the socket did not come with the service"
ok "systemctl enable --now returned with the node ready: the first GET, without retry, answered 200"

# --- Confinement.
pid="$(main_pid)"
proc_status="$(in_container cat "/proc/$pid/status")"
field() { awk -v name="$1:" '$1 == name {print $2}' <<<"$proc_status"; }
uid="$(field Uid)"
[[ "$(show tallyloom.service DynamicUser)" == yes && "$uid" -ge 61184 && "$uid" -le 65519 ]] ||
  fail "the node runs as uid $uid, not as a dynamic user"
for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
  [[ "$(field "$cap")" == 0000000000000000 ]] || fail "$cap is $(field "$cap")"
done
[[ "$(field NoNewPrivs)" == 1 ]] || fail "NoNewPrivs is $(field NoNewPrivs)"
[[ "$(field Seccomp)" == 2 ]] || fail "no system call filter (Seccomp $(field Seccomp))"
[[ "$(in_container readlink "/proc/$pid/ns/net")" != "$(in_container readlink /proc/1/ns/net)" ]] ||
  fail "the node shares the host's network namespace"
ok "the node runs as dynamic user $uid, without capabilities, with no_new_privs, a system call filter and a network of its own"

# --- Access-log lines in the journal.
wait_for "an access-log line of the first GET in the journal" \
  journal_has '^\[LOOM\] .* | 200 | .* | GET      "/server_info"$'
ok "the journal holds the access-log line: $(journal | grep -m 1 '^\[LOOM\] ')"

# --- A failure report in the journal: /proc/cpuinfo made unreadable fails every snapshot.
in_container mkdir -p /run/systemd/system/tallyloom.service.d
in_container sh -c 'printf "[Service]\nInaccessiblePaths=/proc/cpuinfo\n" >/run/systemd/system/tallyloom.service.d/outage.conf'
in_container systemctl daemon-reload
in_container systemctl restart tallyloom.service
status="$(get_status)"
[[ "$status" == 500 ]] || fail "a snapshot without /proc/cpuinfo answered $status"
wait_for "a failure report in the journal" journal_has 'panic recovered:'
report="$(journal | grep -a -A 3 'panic recovered:' | tail -n 4)"
grep -q $'^\e\\[31m[0-9]\\{4\\}/[0-9][0-9]/[0-9][0-9] [0-9:]\\{8\\} \\[Recovery\\] ' <<<"$report" ||
  fail "the failure report's first line: $(head -n 1 <<<"$report" | cat -v)"
wait_for "the 500's access-log line" journal_has '^\[LOOM\] .* | 500 | '
priorities="$(in_container journalctl --quiet --unit=tallyloom.service --output=json --all |
  python3 -c '
import json, sys
def text(entry):  # journald gives a message with control characters as a list of bytes
    message = entry.get("MESSAGE") or ""
    return bytes(message).decode(errors="replace") if isinstance(message, list) else message
entries = [json.loads(line) for line in sys.stdin]
report = [e for e in entries if "panic recovered:" in text(e)]
print(" ".join(sorted({e.get("PRIORITY") for e in report})))')"
[[ "$priorities" == 6 ]] || fail "the failure report's entries have priorities '$priorities', not 6 (info)"
# As the install page says to find it.
in_container journalctl --quiet --unit=tallyloom.service -g 'panic recovered' | grep -q ' \[Recovery\] ' ||
  fail "journalctl -g 'panic recovered' does not find the report"
in_container rm /run/systemd/system/tallyloom.service.d/outage.conf
in_container systemctl daemon-reload
in_container systemctl restart tallyloom.service
[[ "$(get_status)" == 200 ]] || fail "the node did not serve again after the outage"
ok "a failed snapshot answered 500; its report is in the journal (priority 6, several entries):"
cat -v <<<"$report" | sed 's/^/    /'

# loop_during LABEL STOPS COMMAND...: runs COMMAND, which stops the node STOPS times, while the
# GET loop runs. No GET may be refused: connections wait in the socket's backlog while no node
# runs. A node ends at once on its stop signal (it handles none), so the one request it may be
# answering then is cut off: at most one failed GET per stop, as the loop sends one at a time.
loop_during() {
  local label="$1" stops="$2"
  shift 2
  in_container rm -f /root/stop /root/stop.going
  in_container python3 /root/get_loop.py /root/stop 240 >"$work/loop.out" 2>&1 &
  local loop=$!
  wait_for "the GET loop's first answer" in_container test -e /root/stop.going
  "$@"
  in_container touch /root/stop
  wait "$loop" || fail "the GET loop failed: $(cat "$work/loop.out")"
  counts="$(cat "$work/loop.out")"
  echo "figures: $label: $counts"
  [[ "$counts" =~ refused=0\ failed=([0-9]+) ]] || fail "$label refused GETs: $counts"
  ((BASH_REMATCH[1] <= stops)) || fail "$label failed more GETs than it stopped nodes ($stops): $counts"
}

# --- Started again after each kill -9, six in a row: crashes never close the port (the unit
# has no start limit, which would fail the socket with the service), and connections wait in
# the backlog for the next node.
killed=""
restarted() { local now; now="$(main_pid)"; [[ "$now" != 0 && "$now" != "$killed" && "$(show tallyloom.service ActiveState)" == active ]]; }
kills() {
  local i
  for i in 1 2 3 4 5 6; do
    killed="$(main_pid)"
    in_container kill -KILL "$killed"
    wait_for "a restart after kill -9 number $i" restarted
    [[ "$(get_status)" == 200 ]] ||
      fail "after kill -9 number $i port 8088 does not answer (tallyloom.service $(show tallyloom.service ActiveState), Result=$(show tallyloom.service Result); tallyloom.socket $(show tallyloom.socket ActiveState), Result=$(show tallyloom.socket Result))"
  done
}
restarts_before="$(show tallyloom.service NRestarts)"
loop_during "6 x kill -9 in a row" 6 kills
ok "after each of 6 kill -9 in a row systemd started the node again and port 8088 answered ($(($(show tallyloom.service NRestarts) - restarts_before)) restarts)"

# --- An operator's restarts never close the port either: 20, half a second apart, each answered.
restarts() {
  local i old
  for i in $(seq 20); do
    old="$(main_pid)"
    in_container systemctl restart tallyloom.service ||
      fail "restart $i failed (tallyloom.service Result=$(show tallyloom.service Result); tallyloom.socket $(show tallyloom.socket ActiveState), Result=$(show tallyloom.socket Result))"
    [[ "$(main_pid)" != "$old" ]] || fail "restart $i did not replace the node"
    [[ "$(get_status)" == 200 ]] || fail "port 8088 does not answer after restart $i"
    sleep 0.5
  done
}
loop_during "20 x systemctl restart, 0.5 s apart" 20 restarts
ok "20 restarts half a second apart under a GET loop: each went through, port 8088 answered after each and refused no GET"

# --- Which core the unit runs, and the two ways to turn io_uring off.
rings() {  # the io_uring rings the node holds: one per io thread on that core, none on Asio's
  in_container sh -c "ls -l /proc/$(main_pid)/fd | grep -c 'anon_inode:\[io_uring\]'" || true
}
kernel_allows_io_uring() {
  in_container python3 -c 'import ctypes, sys
params = ctypes.create_string_buffer(120)
sys.exit(0 if ctypes.CDLL(None, use_errno=True).syscall(425, 4, params) >= 0 else 1)'
}
dropin=/run/systemd/system/tallyloom.service.d
with_dropin() {  # NAME TEXT: the service runs again with that drop-in (TEXT empty: without it)
  if [[ -n "$2" ]]; then
    in_container sh -c "printf '$2' >$dropin/$1.conf"
  else
    in_container rm -f "$dropin/$1.conf"
  fi
  in_container systemctl daemon-reload
  in_container systemctl restart tallyloom.service
}
if kernel_allows_io_uring; then
  [[ "$(rings)" -gt 0 ]] || fail "the unit's node runs no io_uring ring where the kernel allows io_uring"
  default_core="io_uring core ($(rings) rings)"
else
  default_core="Asio core (the kernel here refuses io_uring)"
fi
with_dropin asio '[Service]\nEnvironment=LOOM_CORE=asio\n'
[[ "$(rings)" == 0 && "$(get_status)" == 200 ]] || fail "with LOOM_CORE=asio: $(rings) rings, status $(get_status)"
with_dropin asio ''
# The fault below comes in through an environment file that is read at each start, so that it
# can go away without a hand on systemd.
with_dropin fault '[Service]\nSystemCallFilter=~@aio\nEnvironmentFile=-/run/tallyloom-fault.env\n'
[[ "$(rings)" == 0 && "$(get_status)" == 200 ]] || fail "with SystemCallFilter=~@aio: $(rings) rings, status $(get_status)"
ok "the unit runs the node on its $default_core; a drop-in with SystemCallFilter=~@aio or LOOM_CORE=asio runs it on the Asio core"

# --- A node that fails at every start (here the io_uring core forced where the unit's filter
# refuses it) is started again once per restart delay, not in a loop; its socket keeps listening,
# and once the fault is gone the next start serves the connections waiting, without a hand on
# systemd.
in_container sh -c 'echo LOOM_CORE=uring >/run/tallyloom-fault.env'
! in_container systemctl restart tallyloom.service 2>/dev/null || fail "a node that can't serve started"
# A GET that waits in the socket's backlog through all of it.
in_container python3 -c '
import socket
with socket.create_connection(("127.0.0.1", 8088), timeout=100) as s:
    s.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n")
    print(s.recv(12)[9:12].decode() or "000")' >"$work/waiting.out" 2>&1 &
waiting=$!
restart_delay="$(show tallyloom.service RestartUSec)"
[[ "$restart_delay" =~ ^([0-9]+)s$ ]] || fail "the restart delay is '$restart_delay', not whole seconds"
delay="${BASH_REMATCH[1]}"
active_line() {  # systemctl status's Active: line, without its time (status exits 3 here)
  { in_container systemctl status tallyloom.service || true; } | sed -n 's/^ *\(Active: .*\) since .*/\1/p'
}
plain_state() { [[ "$(active_line)" == 'Active: activating (auto-restart) (Result: protocol)' ]]; }
wait_for "systemctl status saying the node is waiting to be started again" plain_state
first="$(show tallyloom.service NRestarts)"
began="$(date +%s%N)"
sleep 10
last="$(show tallyloom.service NRestarts)"
window_ms=$((($(date +%s%N) - began) / 1000000))
starts=$((last - first))
echo "figures: failing at every start: $starts starts in $window_ms ms, restart delay ${delay}s; systemctl status: $(active_line)"
((starts * delay * 1000 <= window_ms + delay * 1000)) ||
  fail "the failing node was started $starts times in $window_ms ms: faster than once per ${delay}s"
[[ "$(show tallyloom.socket ActiveState)" == active ]] ||
  fail "the socket did not keep listening: $(show tallyloom.socket ActiveState), Result=$(show tallyloom.socket Result)"
ok "a node failing at every start was started $starts times in $window_ms ms, once per ${delay}s; its socket kept listening"

# Why, as the install page says to find it: the debug run mode, in a drop-in, says it.
in_container sh -c "printf '[Service]\nEnvironment=LOOM_MODE=debug\n' >$dropin/debug.conf"
in_container systemctl daemon-reload
! in_container systemctl restart tallyloom.service 2>/dev/null || fail "a node that can't serve started in the debug run mode"
wait_for "the refused core's reason in the journal" journal_has -xF \
  '[LOOM-debug] [ERROR] io_uring_setup: operation not permitted'
in_container rm "$dropin/debug.conf"
in_container systemctl daemon-reload
ok "in the debug run mode the journal says why: $(journal | grep -a -m 1 -F '[LOOM-debug] [ERROR] io_uring')"

# The fault gone, nobody touches systemd: the next start serves the waiting GET.
in_container rm /run/tallyloom-fault.env
gone="$(date +%s%N)"
wait "$waiting" || fail "the GET waiting through the failing starts failed: $(cat "$work/waiting.out")"
[[ "$(cat "$work/waiting.out")" == 200 ]] || fail "the GET waiting through the failing starts got: $(cat "$work/waiting.out")"
[[ "$(show tallyloom.service ActiveState)" == active ]] || fail "the node is $(show tallyloom.service ActiveState) after the fault"
ok "the fault gone, the next start served the GET that had waited through it all, $((($(date +%s%N) - gone) / 1000000)) ms later"
with_dropin fault ''

# --- An upgrade (the package installed again) restarts the running node, refusing nothing.
upgrade() {
  local old
  old="$(main_pid)"
  in_container dpkg -i /root/tallyloom.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i over the installed package: $(cat "$work/dpkg.log")"
  [[ "$(main_pid)" != "$old" && "$(show tallyloom.service ActiveState)" == active ]] ||
    fail "the upgrade did not restart the running node"
}
loop_during "upgrade (dpkg -i of the installed version)" 1 upgrade
ok "the upgrade restarted the node and refused no GET"

# --- The port taken: the socket can't listen, and the start fails with it.
in_container systemctl stop tallyloom.socket tallyloom.service
squatter() {
  in_container python3 -c '
import os, socket, time
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the TIME_WAIT of the GET loop
s.bind(("::", 8088))
s.listen()
with open("/root/taken", "w") as f:
    f.write(str(os.getpid()))
time.sleep(600)' &
}
in_container rm -f /root/taken
# (Its shell would note on standard error that it was terminated, at the end.)
squatter 2>"$work/squatter.err"
squatter_pid=$!
squatting() {
  in_container test -e /root/taken && return 0
  kill -0 "$squatter_pid" 2>/dev/null || echo "the program taking the port failed: $(cat "$work/squatter.err")" >&2
  return 1
}
wait_for "the port taken by another program" squatting
in_container systemctl reset-failed tallyloom.service tallyloom.socket 2>/dev/null || true
! in_container systemctl start tallyloom.service 2>"$work/start.err" || fail "the start succeeded on a taken port"
[[ "$(show tallyloom.socket Result)" == resources && "$(show tallyloom.socket ActiveState)" == failed ]] ||
  fail "the socket on a taken port: $(show tallyloom.socket ActiveState), Result=$(show tallyloom.socket Result)"
[[ "$(show tallyloom.service ActiveState)" != active ]] || fail "the node runs although its socket failed"
ok "on a taken port the start failed: tallyloom.socket $(show tallyloom.socket ActiveState) (Result=$(show tallyloom.socket Result)), systemctl said: $(head -n 1 "$work/start.err")"
in_container kill "$(in_container cat /root/taken)" || true
wait "$squatter_pid" 2>/dev/null || true
wait "$squatter_pid" 2>/dev/null || true

# --- A socket that is not the node's (another port): the node says why and the start fails.
in_container mkdir -p /run/systemd/system/tallyloom.socket.d
in_container sh -c 'printf "[Socket]\nListenStream=\nListenStream=8089\n" >/run/systemd/system/tallyloom.socket.d/port.conf'
in_container sh -c 'printf "[Service]\nEnvironment=LOOM_MODE=debug\n" >/run/systemd/system/tallyloom.service.d/debug.conf'
in_container systemctl daemon-reload
in_container systemctl reset-failed tallyloom.service tallyloom.socket
! in_container systemctl start tallyloom.service 2>/dev/null || fail "the node started on a socket on port 8089"
wait_for "the node's reason in the journal" journal_has -xF \
  '[LOOM-debug] [ERROR] listen tcp :8088: passed socket 3: on port 8089, not 8088'
ok "handed a socket on 8089 the node said so and the start failed (Result=$(show tallyloom.service Result))"
in_container systemctl stop tallyloom.socket
in_container rm /run/systemd/system/tallyloom.socket.d/port.conf /run/systemd/system/tallyloom.service.d/debug.conf
in_container systemctl daemon-reload
in_container systemctl reset-failed tallyloom.service tallyloom.socket
in_container systemctl start tallyloom.service
[[ "$(get_status)" == 200 ]] || fail "the node did not serve again on its own socket"

# --- Removal stops the node and its socket; purge forgets that they were enabled.
in_container dpkg --remove tallyloom >"$work/dpkg.log" 2>&1 || fail "dpkg --remove: $(cat "$work/dpkg.log")"
for unit in tallyloom.service tallyloom.socket; do
  [[ "$(in_container systemctl is-active "$unit" || true)" == inactive ]] || fail "$unit still runs after removal"
done
[[ "$(get_status)" == 000 ]] || fail "port 8088 still answers after removal"
in_container test -L /etc/systemd/system/multi-user.target.wants/tallyloom.service ||
  fail "removal (not purge) already forgot that the node was enabled"
ok "removal stopped the node and its socket; port 8088 refuses connections"
in_container dpkg --purge tallyloom >"$work/dpkg.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.log")"
left="$(in_container sh -c 'ls -d /etc/systemd/system/*/tallyloom.* /var/lib/systemd/deb-systemd-helper-enabled/tallyloom.* /var/lib/systemd/deb-systemd-helper-enabled/*/tallyloom.* 2>/dev/null' || true)"
[[ -z "$left" ]] || fail "purge left: $left"
ok "purge forgot the node: no enablement link or state is left"

# --- The package's own autopkgtest (debian/tests), here where it changes nothing of the host:
# its null testbed is the machine it runs on, which it leaves with the package installed.
command -v autopkgtest >/dev/null || fail "autopkgtest is not installed (scripts/bootstrap test installs it)"
in_container autopkgtest /root/tallyloom.deb /root/src/ -- null >"$work/autopkgtest.log" 2>&1 ||
  fail "autopkgtest: $(tail -n 30 "$work/autopkgtest.log")"
ok "the package's autopkgtest passed: $(grep -m 1 ' PASS$' "$work/autopkgtest.log")"
echo "the package behaves under systemd as the install page says"
