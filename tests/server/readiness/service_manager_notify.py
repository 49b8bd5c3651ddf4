#!/usr/bin/env python3
"""Show that the node tells a service manager it is ready only once port 8088 accepts
connections, and never when the port can't be opened; and that a node handed its listening
socket, as socket activation hands it, serves on that socket (connections that arrived before
it started included), while a node handed anything else ends with status 0 as on a port that
can't be opened, saying why in the debug run mode. This script plays systemd's part: a datagram
socket named in NOTIFY_SOCKET, as for a unit of Type=notify, and the listening socket it makes
and hands over.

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
DEBUG_TAG = b"[LOOM-debug] "


def start_node(binary, notify_path, handed_sockets=()):
    """A node that tells the manager when it is ready; the test waits for that, not the port."""
    return n.Node(binary, env={"NOTIFY_SOCKET": notify_path}, wait_for_port=False,
                  handed_sockets=handed_sockets)


def wait_for_ready(manager):
    manager.settimeout(TIMEOUT)
    try:
        message = manager.recv(4096)
    except socket.timeout:
        n.fail("no message from the node within %d s" % TIMEOUT)
    if message != b"READY=1":
        n.fail("message %r, expected b'READY=1'" % message)


def ready_then_serves(binary, manager, notify_path):
    """READY=1 comes once; at that moment one connection, without any retry, is answered."""
    with start_node(binary, notify_path) as node:
        wait_for_ready(manager)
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
    no_message(manager, "although the listener failed")


def no_message(manager, why):
    manager.setblocking(False)
    try:
        n.fail("message %r %s" % (manager.recv(4096), why))
    except BlockingIOError:
        pass


def listener(port=n.PORT, family=socket.AF_INET6, kind=socket.SOCK_STREAM, listening=True):
    """A socket as a socket unit with BindIPv6Only=both makes it."""
    sock = socket.socket(family, kind)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        sock.bind(("::", port))
    else:
        sock.bind(("0.0.0.0", port))
    if listening:
        sock.listen(128)
    return sock


def serves_what_waited(binary, manager, notify_path):
    """A request sent before the node started is answered, as are new ones over both address
    families; READY=1 comes; the console is what it is without a service manager."""
    with listener() as handed:
        early = n.connect()
        early.sendall(n.request(close=True))
        with start_node(binary, notify_path, [handed.fileno()]) as node:
            wait_for_ready(manager)
            answer = n.read_until_end(early, TIMEOUT).data
            early.close()
            if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
                n.fail("the request that waited in the backlog got %r" % answer[:200])
            for address in (n.HOST, "::1"):
                later = n.exchange(n.request(close=True), TIMEOUT, address=address).data
                if not later.startswith(b"HTTP/1.1 200 OK\r\n"):
                    n.fail("a request to %s got %r" % (address, later[:200]))
            node.stop()
        out, err = node.stdout_text(), node.stderr_text()
        lines = out.splitlines()
        if len(lines) != 3 or not all(line.startswith(b"[LOOM] ") for line in lines) or err:
            n.fail("console of a handed-over listener: stdout %r, stderr %r" % (out, err))


def refuses_what_is_no_listener(binary, manager):
    """Each socket that is not one listening TCP socket on 8088 ends the node with 0; the debug
    run mode says why after the listening line, the release run mode writes nothing."""
    cases = [
        ("another port", lambda: [listener(8089)], b"passed socket 3: on port 8089, not 8088"),
        ("not listening", lambda: [listener(listening=False)], b"passed socket 3: not listening"),
        ("UDP", lambda: [listener(kind=socket.SOCK_DGRAM, listening=False)],
         b"passed socket 3: not a TCP socket"),
        ("two sockets", lambda: [listener(), listener(8089)],
         b"the service manager passed 2 sockets, not one"),
    ]
    for label, make, why in cases:
        for run_mode in ("debug", "release"):
            sockets = make()
            try:
                with n.Node(binary, run_mode=run_mode, wait_for_port=False,
                            handed_sockets=[s.fileno() for s in sockets]) as node:
                    try:
                        status = node.wait_for_exit(TIMEOUT)
                    except subprocess.TimeoutExpired:
                        n.fail("%s: the node kept running" % label)
            finally:
                for s in sockets:
                    s.close()
            out, err = node.stdout_text(), node.stderr_text()
            if status != 0:
                n.fail("%s: exit status %d" % (label, status))
            if run_mode == "debug":
                want_err = DEBUG_TAG + b"[ERROR] listen tcp :8088: " + why + b"\n"
                ok = err == want_err and out.endswith(b"Listening and serving HTTP on :8088\n")
            else:
                ok = out == b"" and err == b""
            if not ok:
                n.fail("%s, %s run mode: stdout %r, stderr %r" % (label, run_mode, out, err))
    no_message(manager, "from a node that did not serve")


def main():
    binary = n.parse_args().binary
    with tempfile.TemporaryDirectory() as tmp:
        notify_path = os.path.join(tmp, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(notify_path)
            ready_then_serves(binary, manager, notify_path)
            silent_when_port_taken(binary, manager, notify_path)
            serves_what_waited(binary, manager, notify_path)
            refuses_what_is_no_listener(binary, manager)
    print("ok: READY=1 once the port accepts, nothing when it can't be opened; a handed-over "
          "listener serves what waited in it, anything else ends the node")


if __name__ == "__main__":
    main()
