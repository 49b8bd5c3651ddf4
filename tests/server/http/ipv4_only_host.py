#!/usr/bin/env python3
"""Show that on a host without IPv6 the node falls back to an IPv4 socket on port 8088 and
serves there, instead of ending because its dual-stack socket can't be made.

    ipv4_only_host.py BINARY NO_IPV6_SHIM

Runs in a private network namespace when it may make one (as root), else on the host's loopback
under the port lock.
"""
import os
import socket
import subprocess
import sys
import time

PORT = 8088


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def in_private_network():
    """Re-runs this script inside `unshare --net` with loopback up, when that is allowed."""
    if os.environ.get("TALLYLOOM_IN_NETNS") or os.geteuid() != 0:
        return False
    script = "ip link set lo up && exec \"$@\""
    result = subprocess.run(["unshare", "--net", "sh", "-c", script, "sh", sys.executable,
                             *sys.argv], env=dict(os.environ, TALLYLOOM_IN_NETNS="1"))
    sys.exit(result.returncode)


def get(deadline):
    while True:
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as conn:
                conn.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n")
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                return data
        except (ConnectionRefusedError, ConnectionResetError):
            if time.monotonic() > deadline:
                fail("nothing listens on 127.0.0.1:%d" % PORT)
            time.sleep(0.05)


def main():
    binary, shim = sys.argv[1], sys.argv[2]
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode == 0:
        in_private_network()
    # A sanitizer build's runtime wants to be the first library; the shim comes before it.
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                          "verify_asan_link_order=0"]))
    env = dict(os.environ, LOOM_MODE="", LD_PRELOAD=shim, ASAN_OPTIONS=asan_options)
    node = subprocess.Popen([binary, "-mode", "server"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        answer = get(time.monotonic() + 10)
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            fail("answer %r" % answer[:200])
        if node.poll() is not None:
            fail("the node ended with %d" % node.returncode)
    finally:
        node.terminate()
        out, err = node.communicate(timeout=10)
    if b"[ERROR]" in out + err:
        fail("the node reported a listener failure: %r" % (out + err))
    if b"Listening and serving HTTP on :8088\n" not in out:
        fail("no listening line: %r" % out)
    print("ok: served over IPv4 alone")


if __name__ == "__main__":
    main()
