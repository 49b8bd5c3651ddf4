#!/usr/bin/env python3
"""Show that `tallyloom -mode server` serves this host's real snapshot on port 8088, logs the
request, and that a second node started while the port is taken says so and ends with 0.

    binary_serves_8088.py BINARY --netns|--shared
"""
import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n


def mem_total_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024 >> 20
    n.fail("no MemTotal in /proc/meminfo")


def main():
    args = n.parse_args()
    with n.Node(args.binary) as node:
        answer = n.exchange(n.request(host="node", close=True)).data
        head, _, body = answer.partition(b"\r\n\r\n")
        status_line = head.split(b"\r\n")[0]
        if status_line != b"HTTP/1.1 200 OK":
            n.fail("status line %r" % status_line)
        if b"\n" in body:
            n.fail("the body has a line end: %r" % body)
        info = json.loads(body)
        if list(info) != ["Hostname", "Platform", "CPU", "RAM", "Disk"]:
            n.fail("members %r" % list(info))
        if info["Hostname"] != os.uname().nodename:
            n.fail("Hostname %r, host says %r" % (info["Hostname"], os.uname().nodename))
        if abs(info["RAM"] - mem_total_mib()) > 1:
            n.fail("RAM %d MiB, /proc/meminfo says %d" % (info["RAM"], mem_total_mib()))
        root = os.statvfs("/")
        # The disk total may move between the two readings only if / changes size meanwhile.
        if info["Disk"] != (root.f_blocks * root.f_frsize) >> 20:
            n.fail("Disk %d MiB, statvfs says %d" % (info["Disk"],
                                                      (root.f_blocks * root.f_frsize) >> 20))

        # A second node on the taken port: the listening line, the failure line, status 0.
        with n.Node(args.binary, run_mode="", wait_for_port=False) as second:
            status = second.wait_for_exit()
        if status != 0:
            n.fail("second node ended with %d" % status)
        if not second.stdout_text().endswith(
                b"[LOOM-debug] Listening and serving HTTP on :8088\n"):
            n.fail("second node stdout %r" % second.stdout_text())
        want = b"[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n"
        if second.stderr_text() != want:
            n.fail("second node stderr %r" % second.stderr_text())
        node.stop()
    lines = node.stdout_text().decode(errors="replace").splitlines()
    if len(lines) != 1 or not lines[0].startswith("[LOOM] ") or \
            not lines[0].endswith('| GET      "/server_info"'):
        n.fail("access log %r" % lines)
    if node.stderr_text():
        n.fail("stderr %r" % node.stderr_text())
    print("ok")


main()
