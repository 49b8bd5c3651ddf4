#!/usr/bin/env python3
"""Show that `tallyloom -mode server` serves this host's real snapshot on port 8088, logs the
request, and that a second node started while the port is taken says so and ends with 0.

    binary_serves_8088.py BINARY
"""
import json
import os
import socket
import subprocess
import sys
import time

PORT = 8088


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def get(path, deadline):
    """One GET over a fresh connection; retries until the node listens or deadline passes."""
    while True:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as conn:
                conn.sendall(("GET %s HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"
                              % path).encode())
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                return data
        except (ConnectionRefusedError, ConnectionResetError):
            if time.monotonic() > deadline:
                fail("nothing listens on port %d" % PORT)
            time.sleep(0.05)


def mem_total_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024 >> 20
    fail("no MemTotal in /proc/meminfo")


def main():
    binary = sys.argv[1]
    env = dict(os.environ, LOOM_MODE="release")
    node = subprocess.Popen([binary, "-mode", "server"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        answer = get("/server_info", time.monotonic() + 10)
        head, _, body = answer.partition(b"\r\n\r\n")
        status_line = head.split(b"\r\n")[0]
        if status_line != b"HTTP/1.1 200 OK":
            fail("status line %r" % status_line)
        if b"\n" in body:
            fail("the body has a line end: %r" % body)
        info = json.loads(body)
        if list(info) != ["Hostname", "Platform", "CPU", "RAM", "Disk"]:
            fail("members %r" % list(info))
        if info["Hostname"] != os.uname().nodename:
            fail("Hostname %r, host says %r" % (info["Hostname"], os.uname().nodename))
        if abs(info["RAM"] - mem_total_mib()) > 1:
            fail("RAM %d MiB, /proc/meminfo says %d" % (info["RAM"], mem_total_mib()))
        root = os.statvfs("/")
        # The disk total may move between the two readings only if / changes size meanwhile.
        if info["Disk"] != (root.f_blocks * root.f_frsize) >> 20:
            fail("Disk %d MiB, statvfs says %d" % (info["Disk"],
                                                    (root.f_blocks * root.f_frsize) >> 20))

        # A second node on the taken port: the listening line, the failure line, status 0.
        second = subprocess.run([binary, "-mode", "server"], env=dict(os.environ, LOOM_MODE=""),
                                capture_output=True, timeout=10)
        if second.returncode != 0:
            fail("second node ended with %d" % second.returncode)
        if not second.stdout.endswith(b"[LOOM-debug] Listening and serving HTTP on :8088\n"):
            fail("second node stdout %r" % second.stdout)
        want = b"[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n"
        if second.stderr != want:
            fail("second node stderr %r" % second.stderr)
    finally:
        node.terminate()
        out, err = node.communicate(timeout=10)
    lines = out.decode(errors="replace").splitlines()
    if len(lines) != 1 or not lines[0].startswith("[LOOM] ") or \
            not lines[0].endswith('| GET      "/server_info"'):
        fail("access log %r" % lines)
    if err:
        fail("stderr %r" % err)
    print("ok")


main()
