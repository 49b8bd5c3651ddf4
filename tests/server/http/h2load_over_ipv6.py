#!/usr/bin/env python3
"""Show that a real client over IPv6 is served: h2load writes the address in the Host field
without brackets ("Host: ::1:8088"), and every one of its requests must get 200. Skipped (77)
where h2load is not installed or the host has no IPv6 loopback.

    h2load_over_ipv6.py BINARY --netns|--shared
"""
import pathlib
import re
import shutil
import socket
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n

REQUESTS = 200
SKIPPED = 77


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def main():
    args = n.parse_args()
    h2load = shutil.which("h2load")
    if h2load is None:
        print("skipped: h2load is not installed (Debian package nghttp2-client)")
        sys.exit(SKIPPED)
    if not has_ipv6_loopback():
        print("skipped: no IPv6 loopback here")
        sys.exit(SKIPPED)
    with n.Node(args.binary) as node:
        run = subprocess.run([h2load, "--h1", "-n", str(REQUESTS), "-c", "4",
                              f"http://[::1]:{n.PORT}/server_info"],
                             capture_output=True, text=True, timeout=60)
        node.stop()
    report = run.stdout
    done = re.search(r"requests: .* (\d+) succeeded", report)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", report)
    if run.returncode != 0 or not done or not codes:
        n.fail("h2load ended with %d:\n%s%s" % (run.returncode, report, run.stderr))
    if int(done.group(1)) != REQUESTS or int(codes.group(1)) != REQUESTS:
        n.fail("not every request was served:\n" + report)
    lines = node.log_lines()
    if len(lines) != REQUESTS or not all(b"| 200 |" in line for line in lines):
        n.fail("access log of %d lines, first %r" % (len(lines), lines[:1]))
    print("ok: %d requests of h2load over IPv6 answered 200" % REQUESTS)


main()
