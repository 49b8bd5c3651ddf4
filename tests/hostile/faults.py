"""Faults of the host around the real node: descriptors running out, peers resetting, standard
output closed or full, and the snapshot failing from outside the process.

    faults.py BINARY --netns --shim LIBRARY [--only NAME]

Each fault gets a node of its own. CPU time is the node's utime + stime from /proc/PID/stat.
"""

import fcntl
import os
import pathlib
import re
import select
import signal
import socket
import struct
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "testing"))
import node as n

ACCEPT_MESSAGE = re.compile(
    rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .*too many open files.*; "
    rb"retrying in (\S+)$", re.IGNORECASE)
WAITS = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]


def read_answers(sock, count, wait):
    """Reads until count whole answers have come (or wait passes, or the peer closes)."""
    data = b""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        answers, _ = n.split_answers(data)
        if len(answers) >= count and all(len(a.body) == int(a.header("content-length") or 0)
                                         for a in answers):
            return answers
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return n.split_answers(data)[0]


def backs_off(waits):
    """The waits double from 5ms up to 1s and stay there. A connection accepted between two
    failures starts the waits again at 5ms. That happens now and then right at the limit (one
    accept failed with EMFILE and the next, 5 ms later, got the last descriptor), so a few
    fresh starts are allowed, as long as the last run is a long one."""
    runs = []
    for wait in waits:
        if wait == WAITS[0] or not runs:
            runs.append([])
        runs[-1].append(wait)
    if not runs or len(runs) > 3:
        return False
    for run in runs:
        expected = WAITS + ["1s"] * max(0, len(run) - len(WAITS))
        if run != expected[:len(run)]:
            return False
    return len(runs[-1]) >= 8


def descriptor_exhaustion(args, failures):
    """Under ulimit -n 64, more connections than that held open: the listener backs off with
    doubling waits and little CPU, open connections are still served, and once descriptors
    come free new connections are served within 1.5 s."""
    with n.Node(args.binary, nofile=64) as node:
        early = n.connect()
        early.sendall(n.request())
        failures.check([a.status for a in read_answers(early, 1, wait=5)] == [200],
                       "the connection opened first was not served")

        held = []
        for _ in range(100):
            held.append(n.connect())
        deadline = time.monotonic() + 5
        while b"Accept error" not in node.stderr_text() and time.monotonic() < deadline:
            time.sleep(0.005)
        failures.check(b"Accept error" in node.stderr_text(), "no accept message")

        cpu_before = node.cpu_seconds()
        began = time.monotonic()
        # An open connection is served while no new one can be taken; the snapshot itself
        # needs a descriptor, so 500 is as good an answer as 200 here.
        early.sendall(n.request())
        answers = read_answers(early, 1, wait=5)
        served_in = time.monotonic() - began
        failures.check(len(answers) == 1 and answers[0].status in (200, 500) and
                       served_in < 1.0,
                       f"open connection during exhaustion: {[a.status for a in answers]} "
                       f"after {served_in:.3f} s")
        time.sleep(max(0.0, 3.5 - (time.monotonic() - began)))
        cpu = node.cpu_seconds() - cpu_before
        failures.check(cpu <= 0.5, f"{cpu:.2f} s of CPU over 3.5 s of exhaustion (bound 0.5 s)")

        waits = []
        for line in node.stderr_text().split(b"\n"):
            m = ACCEPT_MESSAGE.match(line)
            if m:
                waits.append(m.group(1).decode())
        failures.check(backs_off(waits), f"accept waits {waits}, expected doubling waits "
                       f"{WAITS} and then 1s")

        for sock in held:
            sock.close()
        freed = time.monotonic()
        status = None
        while time.monotonic() - freed < 3.0:
            status = n.answered_within(1.5 - min(1.4, time.monotonic() - freed))
            if status == 200:
                break
        recovered = time.monotonic() - freed
        failures.check(status == 200 and recovered <= 1.5,
                       f"after descriptors came free: {status} after {recovered:.2f} s "
                       "(bound 1.5 s)")
        early.close()
        print(f"  exhaustion: waits {' '.join(waits)}, {cpu:.3f} s CPU over 3.5 s, "
              f"open connection served in {served_in * 1000:.1f} ms, recovered in "
              f"{recovered * 1000:.0f} ms")
        node.stop(failures)


def reset(sock):
    """Closes with a reset (RST) instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def expect_descriptors_back(node, baseline, failures):
    """After the resets: the node lives, holds no more descriptors than before them, and serves.
    Generous: a sound node is back at its baseline at once; a leaking one never is."""
    deadline = time.monotonic() + 30
    while node.open_fds() > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    failures.check(node.alive(), "the node ended")
    failures.check(node.open_fds() <= baseline,
                   f"{node.open_fds()} descriptors open after the resets, {baseline} before")
    failures.check(n.answered_within(5) == 200, "not served after the resets")
    node.stop(failures)


def resets(args, failures):
    """400 peers reset their connection, half in the middle of a request and half right after
    sending one, while its answer is on the way: no crash and no descriptor kept."""
    with n.Node(args.binary) as node:
        # Count after every io thread has served: whatever a thread keeps from its first
        # connections is then in the baseline.
        for _ in range(64):
            n.answered_within(5)
        baseline = node.open_fds()

        def one(i):
            try:
                sock = n.connect()
                if i % 2:
                    sock.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\nX-Part")
                else:
                    sock.sendall(n.request() * 8)
                reset(sock)
            except OSError:
                pass

        with ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(one, range(400)))
        expect_descriptors_back(node, baseline, failures)


def large_request_resets(args, failures):
    """Peers on one io thread each send a request larger than the receive buffers and reset a
    moment later, while it is read or its answer and line are on their way: every descriptor
    comes back."""
    with n.Node(args.binary, cores="0") as node:
        for _ in range(8):
            n.answered_within(5)
        baseline = node.open_fds()
        request = n.request("/nope?" + "a" * 200_000)
        for i in range(60):
            try:
                sock = n.connect()
                sock.sendall(request)
                if i % 3:
                    time.sleep(0.0002 * (i % 3))
                reset(sock)
            except OSError:
                pass
        expect_descriptors_back(node, baseline, failures)


def reset_right_after_request(args, failures):
    """A peer that resets right after sending its request is answered, and its access-log line
    shows its address: the address is known from the accept, not asked of a socket that is gone."""
    with n.Node(args.binary) as node:
        for _ in range(20):
            try:
                sock = n.connect()
                sock.sendall(n.request("/nope"))
                reset(sock)
            except OSError:
                pass
        deadline = time.monotonic() + 10
        while len(node.log_lines()) < 20 and time.monotonic() < deadline:
            time.sleep(0.01)
        lines = node.log_lines()
        failures.check(lines, "no request of a resetting peer was logged")
        blank = [line for line in lines if b"       127.0.0.1 | " not in line]
        failures.check(not blank, f"{len(blank)} of {len(lines)} lines without the peer's "
                       f"address, such as {blank[:1]}")
        node.stop(failures)


def closed_stdout(args, failures):
    """Standard output a pipe whose reader is gone: the next access-log line ends the node by
    SIGPIPE, as operators of a node piping into a log reader rely on."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    with n.Node(args.binary, stdout=write_end) as node:
        os.close(write_end)
        n.answered_within(2)  # its log line is the first write to the closed pipe
        try:
            status = node.proc.wait(timeout=5)
        except Exception:
            status = None
        failures.check(status == -signal.SIGPIPE,
                       f"exit status {status}, expected death by SIGPIPE")


def answers_logging_nothing_while_stalled(failures):
    """Answers that write no access-log line leave at once while the log pipe is full, although
    one io thread serves every connection."""
    probes = [
        ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: n\r\n\r\n", 200),
        ("a 400", b"GET / HTTP/1.1\r\n\r\n", 400),
        ("the redirect", b"GET /server_info/ HTTP/1.1\r\nHost: n\r\n\r\n", 301),
    ]
    figures = []
    for name, request, status in probes:
        began = time.monotonic()
        data = b""
        answers = []
        with n.connect(5) as sock:
            sock.sendall(request)
            sock.settimeout(2)
            try:
                while not answers:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    answers, _ = n.split_answers(data)
            except OSError:
                pass
        took = time.monotonic() - began
        failures.check([a.status for a in answers] == [status],
                       f"{name} while stdout is full: {data[:80]!r}")
        failures.check(took < 1.5, f"{name} while stdout is full took {took:.2f} s")
        figures.append(f"{name} in {took * 1000:.1f} ms")
    print("  while stdout is full, on one io thread: " + ", ".join(figures))


def full_stdout(args, failures):
    """Standard output a pipe nobody reads for a while: only requests whose own access-log line
    waits are held up; once the pipe drains every request is answered and every line is whole,
    one per request. The node runs on one core, so one io thread serves all connections."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    connections, per_connection = 8, 100
    with n.Node(args.binary, stdout=write_end, cores="0") as node:
        os.close(write_end)
        progress = [0]

        def client(c):
            got = 0
            with n.connect(60) as sock:
                for r in range(per_connection):
                    sock.sendall(n.request(f"/server_info?c={c}&r={r}"))
                    pending = b""
                    while b"}" not in pending:  # the JSON body ends the answer
                        chunk = sock.recv(65536)
                        if not chunk:
                            return got
                        pending += chunk
                    got += 1
                    progress[0] += 1
            return got

        with ThreadPoolExecutor(max_workers=connections) as pool:
            futures = [pool.submit(client, c) for c in range(connections)]
            time.sleep(1.0)  # the pipe is long full by now
            total = connections * per_connection
            failures.check(progress[0] < total, "the pipe never filled: nothing was tested")
            answers_logging_nothing_while_stalled(failures)
            log = bytearray()
            quiet_since = None
            # Drain until the clients are done and the node has written nothing for a while.
            while quiet_since is None or time.monotonic() - quiet_since < 0.3:
                if select.select([read_end], [], [], 0.05)[0]:
                    log += os.read(read_end, 65536)
                    quiet_since = None
                elif all(f.done() for f in futures) and quiet_since is None:
                    quiet_since = time.monotonic()
            answered = [f.result() for f in futures]
        os.close(read_end)
        failures.check(sum(answered) == total, f"{sum(answered)} of {total} answered")
        lines = bytes(log).split(b"\n")
        failures.check(lines[-1] == b"", "the log ends inside a line")
        lines = lines[:-1]
        line = re.compile(rb'^\[LOOM\] .* \| 200 \|.*"/server_info\?c=(\d+)&r=(\d+)"$')
        seen = set()
        for text in lines:
            m = line.match(text)
            failures.check(m is not None, f"broken log line {text[:100]!r}")
            if m:
                key = (int(m.group(1)), int(m.group(2)))
                failures.check(key not in seen, f"logged twice: {key}")
                seen.add(key)
        failures.check(len(seen) == total, f"{len(seen)} lines for {total} requests")
        node.stop(failures)


def failing_snapshot(args, failures):
    """statvfs("/") failing through an LD_PRELOAD shim: 500 for every request while it lasts,
    on every connection at once, and 200 again right after."""
    with tempfile.TemporaryDirectory() as tmp:
        flag = os.path.join(tmp, "fail")
        with n.Node(args.binary, preload=args.shim,
                    env={"TALLYLOOM_FAIL_ROOT_STATFS": flag}) as node:
            failures.check(n.answered_within(5) == 200, "not served before the fault")
            open(flag, "w").close()
            # Each failure report resolves a stack trace: slow under sanitizers, so wait long.
            requests = 24
            with ThreadPoolExecutor(max_workers=8) as pool:
                during = list(pool.map(lambda _: n.answered_within(30), range(requests)))
            failures.check(during == [500] * requests, f"while statvfs fails: {during}")
            os.remove(flag)
            failures.check(n.answered_within(30) == 200, "not 200 right after the fault")
            # The reports reach us through a pipe that a thread of ours drains: give the last
            # ones a moment to arrive.
            deadline = time.monotonic() + 5
            reports = node.stderr_text().count(b"[Recovery]")
            while reports < requests and time.monotonic() < deadline:
                time.sleep(0.01)
                reports = node.stderr_text().count(b"[Recovery]")
            failures.check(reports == requests,
                           f"{reports} failure reports for {requests} failed requests")
            node.stop(failures)


FAULTS = {
    "descriptors": descriptor_exhaustion,
    "resets": resets,
    "large_request_resets": large_request_resets,
    "reset_right_after_request": reset_right_after_request,
    "closed_stdout": closed_stdout,
    "full_stdout": full_stdout,
    "snapshot": failing_snapshot,
}


def main():
    def extra(parser):
        parser.add_argument("--shim", required=True)
        parser.add_argument("--only", choices=sorted(FAULTS))

    args = n.parse_args(extra)
    failures = n.Failures()
    for name, fault in FAULTS.items():
        if args.only in (None, name):
            fault(args, failures)
    failures.finish("faults" + (f" ({args.only})" if args.only else ""))


if __name__ == "__main__":
    main()
