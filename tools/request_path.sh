#!/usr/bin/env bash
# The functions of our own code (and their files) that run for every request of one kind:
# runs the given node binary under callgrind in a private network namespace, sends N requests
# on one connection, and lists the functions called at least N times from the source tree.
# A debug build counts every function the source has; an optimised one only what was not inlined.
#
#   tools/request_path.sh BINARY [PATH] [N]      e.g. tools/request_path.sh build/dev/tallyloom
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "$1")"
path="${2:-/server_info}"
n="${3:-3000}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

unshare --net bash -c "
ip link set lo up
LOOM_MODE=release valgrind --tool=callgrind --callgrind-out-file=$out/cg.%p '$binary' -mode server \
  >/dev/null 2>$out/valgrind.err &
node=\$!
python3 - '$path' '$n' <<'PY'
import socket, sys, time
path, n = sys.argv[1].encode(), int(sys.argv[2])
for _ in range(300):
    try:
        s = socket.create_connection(('127.0.0.1', 8088)); break
    except OSError:
        time.sleep(0.1)
request = b'GET ' + path + b' HTTP/1.1\r\nHost: n\r\n\r\n'
pending = b''
for _ in range(n):
    s.sendall(request)
    while True:
        pending += s.recv(65536)
        end = pending.find(b'\r\n\r\n')
        if end >= 0:
            length = int(pending[:end].split(b'Content-Length: ')[1].split(b'\r\n')[0])
            if len(pending) >= end + 4 + length:
                pending = pending[end + 4 + length:]
                break
PY
callgrind_control -d \$node >/dev/null 2>&1 || true
sleep 1
kill \$node; wait \$node 2>/dev/null || true
"
python3 - "$root" "$n" "$out"/cg.* <<'PY'
import collections, re, sys
root, n, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
calls, file_of = collections.Counter(), {}
for name in files:
    names, paths, current_file, callee_file, callee = {}, {}, None, None, None
    def resolve(table, token):
        m = re.match(r'\((\d+)\)(?: (.*))?', token)
        if not m:
            return token
        if m.group(2):
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), token)
    for line in open(name, errors='replace'):
        line = line.rstrip('\n')
        if line.startswith('fl='):
            current_file = resolve(paths, line[3:])
        elif line.startswith(('fi=', 'fe=')):
            resolve(paths, line[3:])
        elif line.startswith('fn='):
            file_of.setdefault(resolve(names, line[3:]), current_file)
        elif line.startswith(('cfi=', 'cfl=')):
            callee_file = resolve(paths, line[4:])
        elif line.startswith('cfn='):
            callee = resolve(names, line[4:])
            file_of.setdefault(callee, callee_file)
        elif line.startswith('calls='):
            calls[callee] += int(line.split('=')[1].split()[0])
ours = collections.defaultdict(list)
for function, count in calls.items():
    source = file_of.get(function) or ''
    if count >= n and source.startswith(root + '/') and '/tests/' not in source:
        ours[source[len(root) + 1:]].append(function)
print(f"{sum(len(v) for v in ours.values())} functions in {len(ours)} files")
for source in sorted(ours):
    print(f"  {source}: {len(ours[source])}")
PY
