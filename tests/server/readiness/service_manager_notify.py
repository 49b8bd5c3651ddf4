#!/usr/bin/env python3
"""Show that the node tells a service manager it is ready only once port 8088 accepts
connections, and never when the port can't be opened. This script plays systemd's part: a
datagram socket named in NOTIFY_SOCKET, as for a unit of Type=notify.

    service_manager_notify.py BINARY --netns|--shared
"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n

TIMEOUT = 10


def start_node(binary, notify_path):
    """A node that tells the manager when it is ready; the test waits for that, not the port."""
    return n.Node(binary, env={"NOTIFY_SOCKET": notify_path}, wait_for_port=False)


def ready_then_serves(binary, manager, notify_path):
    """READY=1 comes once; at that moment one connection, without any retry, is answered."""
    with start_node(binary, notify_path) as node:
        manager.settimeout(TIMEOUT)
        try:
            message = manager.recv(4096)
        except socket.timeout:
            n.fail("no message from the node within %d s" % TIMEOUT)
        if message != b"READY=1":
            n.fail("message %r, expected b'READY=1'" % message)
        # No retry: a node that said it was ready before it listened fails right here.
        answer = n.exchange(n.request(close=True), TIMEOUT).data
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            n.fail("first answer after READY=1: %r" % answer[:200])
        manager.settimeout(0.2)
        try:
            n.fail("a second message: %r" % manager.recv(4096))
        except socket.timeout:
            pass
        node.stop()
    out, err = node.stdout_text(), node.stderr_text()
    # The console is what it is without a service manager: one access-log line, nothing else.
    if len(out.splitlines()) != 1 or not out.startswith(b"[LOOM] ") or err:
        n.fail("console with NOTIFY_SOCKET set: stdout %r, stderr %r" % (out, err))


def silent_when_port_taken(binary, manager, notify_path):
    """With port 8088 taken the node ends with status 0 and says nothing to the manager."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # The first run's closed connection may still hold the port in TIME_WAIT.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("::", n.PORT))
        taken.listen()
        with start_node(binary, notify_path) as node:
            try:
                status = node.wait_for_exit(TIMEOUT)
            except subprocess.TimeoutExpired:
                n.fail("the node kept running although port %d was taken" % n.PORT)
    if status != 0:
        n.fail("the node ended with %d on a taken port" % status)
    manager.setblocking(False)
    try:
        n.fail("message %r although the listener failed" % manager.recv(4096))
    except BlockingIOError:
        pass


def main():
    binary = n.parse_args().binary
    with tempfile.TemporaryDirectory() as tmp:
        notify_path = os.path.join(tmp, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(notify_path)
            ready_then_serves(binary, manager, notify_path)
            silent_when_port_taken(binary, manager, notify_path)
    print("ok: READY=1 once the port accepts, nothing when it can't be opened")


if __name__ == "__main__":
    main()
