#!/usr/bin/env python3
"""Show that the node tells a service manager it is ready only once port 8088 accepts
connections, and never when the port can't be opened. This script plays systemd's part: a
datagram socket named in NOTIFY_SOCKET, as for a unit of Type=notify.

    service_manager_notify.py BINARY

Runs in a private network namespace when it may make one (as root), else on the host's loopback
under the port lock.
"""
import os
import socket
import subprocess
import sys
import tempfile

PORT = 8088
TIMEOUT = 10


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def in_private_network():
    """Re-runs this script inside `unshare --net` with loopback up, when that is allowed."""
    if os.environ.get("TALLYLOOM_IN_NETNS") or os.geteuid() != 0:
        return
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        return
    script = "ip link set lo up && exec \"$@\""
    result = subprocess.run(["unshare", "--net", "sh", "-c", script, "sh", sys.executable,
                             *sys.argv], env=dict(os.environ, TALLYLOOM_IN_NETNS="1"))
    sys.exit(result.returncode)


def start_node(binary, notify_path):
    env = dict(os.environ, LOOM_MODE="release", NOTIFY_SOCKET=notify_path)
    return subprocess.Popen([binary, "-mode", "server"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def ready_then_serves(binary, manager, notify_path):
    """READY=1 comes once; at that moment one connection, without any retry, is answered."""
    node = start_node(binary, notify_path)
    try:
        manager.settimeout(TIMEOUT)
        try:
            message = manager.recv(4096)
        except socket.timeout:
            fail("no message from the node within %d s" % TIMEOUT)
        if message != b"READY=1":
            fail("message %r, expected b'READY=1'" % message)
        # No retry: a node that said it was ready before it listened fails right here.
        with socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT) as conn:
            conn.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := conn.recv(65536):
                answer += chunk
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            fail("first answer after READY=1: %r" % answer[:200])
        manager.settimeout(0.2)
        try:
            fail("a second message: %r" % manager.recv(4096))
        except socket.timeout:
            pass
    finally:
        node.terminate()
        out, err = node.communicate(timeout=TIMEOUT)
    # The console is what it is without a service manager: one access-log line, nothing else.
    if len(out.splitlines()) != 1 or not out.startswith(b"[LOOM] ") or err:
        fail("console with NOTIFY_SOCKET set: stdout %r, stderr %r" % (out, err))


def silent_when_port_taken(binary, manager, notify_path):
    """With port 8088 taken the node ends with status 0 and says nothing to the manager."""
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # The first run's closed connection may still hold the port in TIME_WAIT.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("::", PORT))
        taken.listen()
        node = start_node(binary, notify_path)
        try:
            status = node.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            node.kill()
            fail("the node kept running although port %d was taken" % PORT)
    if status != 0:
        fail("the node ended with %d on a taken port" % status)
    manager.setblocking(False)
    try:
        fail("message %r although the listener failed" % manager.recv(4096))
    except BlockingIOError:
        pass


def main():
    binary = sys.argv[1]
    in_private_network()
    with tempfile.TemporaryDirectory() as tmp:
        notify_path = os.path.join(tmp, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(notify_path)
            ready_then_serves(binary, manager, notify_path)
            silent_when_port_taken(binary, manager, notify_path)
    print("ok: READY=1 once the port accepts, nothing when it can't be opened")


if __name__ == "__main__":
    main()
