"""Limits and floods against the real node: the exact header limit, a large field value, and
streams that never end or never get read, each with a bound on the node's extra memory.

Memory is the node's resident set (/proc/PID/status VmRSS) sampled while each flood runs, above
the figure before it. The bounds are generous on purpose: they tell bounded from unbounded, not
fast from slow, on a loaded machine.
"""

import pathlib
import select
import socket
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "testing"))
import node as n

HEADER_LIMIT = 1048576 + 4096
FLOOD_MIB = 32
PIPELINE_MIB = 48
PIECE = 64 * 1024


def padded_get(total):
    """GET /server_info whose header section (request line to blank line) is total bytes."""
    start = b"GET /server_info HTTP/1.1\r\nHost: n\r\nX-Pad: "
    end = b"\r\n\r\n"
    return start + b"a" * (total - len(start) - len(end)) + end


def check_limit(failures):
    answers = n.round_trip(padded_get(HEADER_LIMIT), wait=10)
    failures.check([a.status for a in answers] == [200],
                   f"header of exactly {HEADER_LIMIT} bytes: {[a.status for a in answers]}")

    # One byte more: 431, received whole, then the connection closes (no reset). The client
    # keeps its side open and sends more, as a peer that never stops would.
    with n.connect(10) as sock:
        sock.sendall(padded_get(HEADER_LIMIT + 1) + n.request())
        received = n.read_until_end(sock, wait=10)
    answers, leftover = n.split_answers(received.data)
    failures.check([a.status for a in answers] == [431] and not leftover and
                   answers[0].body == b"431 Request Header Fields Too Large",
                   f"header one byte over the limit: {received.data[:120]!r}")
    failures.check(received.ending == "closed", f"after the 431: {received.ending}")

    value = b"v" * (512 * 1024)
    answers = n.round_trip(n.request(fields=b"X-Large: " + value + b"\r\n"), wait=10)
    failures.check([a.status for a in answers] == [200],
                   f"512 KiB field value: {[a.status for a in answers]}")


def flood(node, start, piece, limit_bytes=64 << 20):
    """Sends start, then piece again and again, until the node answers (and closes) or
    limit_bytes have gone. Returns (answers, bytes sent, peak extra MiB)."""
    sent = 0
    with n.connect(10) as sock, n.MemoryWatch(node) as memory:
        sock.setblocking(False)
        pending = memoryview(start)
        while sent < limit_bytes:
            readable, writable, _ = select.select([sock], [sock], [], 10)
            if readable:
                break
            if not writable:
                break
            if not pending:
                pending = memoryview(piece)
            try:
                k = sock.send(pending)
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += k
            pending = pending[k:]
        sock.setblocking(True)
        if sent >= limit_bytes:
            sock.shutdown(socket.SHUT_WR)  # never refused: let the node see the end
        data = n.read_until_end(sock, wait=10).data
    answers, _ = n.split_answers(data)
    return answers, sent, memory.peak()


def check_floods(node, failures):
    chunked = b"POST /upload HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n"
    cases = [
        # name, start, repeated piece, statuses acceptable
        ("endless header lines", b"GET / HTTP/1.1\r\nHost: n\r\n", b"X-Line: value\r\n" * 4096,
         [431]),
        ("endless field value", b"GET / HTTP/1.1\r\nHost: n\r\nX-Value: ", b"v" * PIECE, [431]),
        ("endless chunk extension", chunked + b"5;ext=", b"e" * PIECE, [400]),
        ("endless trailer", chunked + b"5\r\nhello\r\n0\r\n", b"X-Trailer: value\r\n" * 4096,
         [400, 431]),
    ]
    for name, start, piece, statuses in cases:
        answers, sent, peak = flood(node, start, piece)
        got = [a.status for a in answers]
        failures.check(len(got) == 1 and got[0] in statuses,
                       f"{name}: answers {got} after {sent} bytes, wanted one of {statuses}")
        failures.check(peak < FLOOD_MIB, f"{name}: {peak:.1f} MiB extra (bound {FLOOD_MIB})")
        print(f"  {name}: refused {got} after {sent >> 10} KiB, {peak:.1f} MiB extra")

    body_size = 64 << 20
    chunk = b"%x\r\n" % PIECE + b"c" * PIECE + b"\r\n"
    bodies = [
        ("64 MiB chunked body", chunked, chunk, body_size // PIECE, b"0\r\n\r\n"),
        ("64 MiB Content-Length body",
         b"POST /upload HTTP/1.1\r\nHost: n\r\nContent-Length: %d\r\n\r\n" % body_size,
         b"c" * PIECE, body_size // PIECE, b""),
    ]
    for name, head, piece, count, tail in bodies:
        with n.connect(30) as sock, n.MemoryWatch(node) as memory:
            sock.sendall(head)
            for _ in range(count):
                sock.sendall(piece)
            sock.sendall(tail + n.request(close=True))
            received = n.read_until_end(sock, wait=30)
        got = [a.status for a in n.split_answers(received.data)[0]]
        failures.check(got == [404, 200], f"{name}: answers {got}")
        failures.check(memory.peak() < FLOOD_MIB,
                       f"{name}: {memory.peak():.1f} MiB extra (bound {FLOOD_MIB})")
        print(f"  {name}: answered {got}, {memory.peak():.1f} MiB extra")


def check_pipeline_never_read(node, failures):
    """A peer that pipelines requests and never reads: the node's answers back up into the
    socket buffers and it stops reading that peer; memory stays bounded, others are served."""
    request = n.request() * 64
    stop = threading.Event()
    sent = [0]

    def greedy():
        with n.connect(10) as sock:
            sock.setblocking(False)
            while not stop.is_set():
                _, writable, _ = select.select([], [sock], [], 0.1)
                if writable:
                    try:
                        sent[0] += sock.send(request)
                    except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                        pass
            # Closing with unread answers resets the connection: the node must shrug it off.

    with n.MemoryWatch(node) as memory:
        thread = threading.Thread(target=greedy)
        thread.start()
        time.sleep(1.0)  # long enough for every buffer on the way to fill
        slowest = 0.0
        statuses = []
        for _ in range(20):
            began = time.monotonic()
            statuses.append(n.answered_within(5))
            slowest = max(slowest, time.monotonic() - began)
        stop.set()
        thread.join()
    failures.check(all(s == 200 for s in statuses), f"other connections got {statuses}")
    failures.check(slowest < 0.5, f"another connection waited {slowest:.3f} s (bound 0.5 s)")
    failures.check(memory.peak() < PIPELINE_MIB,
                   f"pipelining without reading: {memory.peak():.1f} MiB extra "
                   f"(bound {PIPELINE_MIB})")
    print(f"  pipelined {sent[0] >> 10} KiB unread: {memory.peak():.1f} MiB extra, "
          f"others answered in {slowest * 1000:.1f} ms at most")


LARGE_TARGET = 1052472
LARGE_CONNECTIONS = 40
LARGE_MIB_PER_CONNECTION = 2.5  # what a connection may keep of a 1 MiB request, RSS slack included


def first_answer_whole(data):
    answers, _ = n.split_answers(data)
    return bool(answers) and answers[0].whole


def check_large_requests_kept_open(node, failures):
    """One large request on each of many connections that then stay open, with one pipelined
    byte behind it: whether or not the peer reads the answer, a connection keeps little of it."""
    cases = [
        ("redirect", b"GET /server_info/?" + b"&" * LARGE_TARGET + b" HTTP/1.1\r\nHost: a\r\n\r\n"),
        ("not found", b"GET /nope?" + b"\xff" * LARGE_TARGET + b" HTTP/1.1\r\nHost: a\r\n\r\n"),
    ]
    figures = []
    for name, request in cases:
        for read in (False, True):
            base = node.rss_kib()
            socks = []
            try:
                for _ in range(LARGE_CONNECTIONS):
                    sock = n.connect(10)
                    sock.sendall(request + b"G")
                    socks.append(sock)
                for sock in socks:
                    select.select([sock], [], [], 10)  # the answer has begun
                    if read:
                        # A loaded machine may pause an answer of megabytes anywhere: read
                        # until it is whole, not until the bytes stop for a moment.
                        received = n.read_until_end(
                            sock, wait=30, enough=lambda data: first_answer_whole(bytes(data)))
                        answers, leftover = n.split_answers(received.data)
                        failures.check(len(answers) == 1 and answers[0].whole and not leftover,
                                       f"{name}: {len(answers)} answers in {len(received.data)} "
                                       f"bytes, connection {received.ending}")
                time.sleep(0.3)  # the last answers' buffers are given back after their writes
                per_connection = (node.rss_kib() - base) / 1024 / LARGE_CONNECTIONS
            finally:
                for sock in socks:
                    sock.close()
                time.sleep(0.3)  # the next case starts from what is left once these are gone
            how = "read" if read else "never read"
            figures.append(f"{name} {how} {per_connection:.2f} MiB")
            if not node.sanitized:
                failures.check(per_connection <= LARGE_MIB_PER_CONNECTION,
                               f"{name}, answers {how}: {per_connection:.2f} MiB per connection "
                               f"(bound {LARGE_MIB_PER_CONNECTION})")
    print(f"  1 MiB requests on {LARGE_CONNECTIONS} connections kept open, RSS per connection: "
          + ", ".join(figures))


def main():
    args = n.parse_args()
    failures = n.Failures()
    with n.Node(args.binary, measures_memory=True) as node:
        check_limit(failures)
        check_floods(node, failures)
        check_pipeline_never_read(node, failures)
        check_large_requests_kept_open(node, failures)
        failures.check(node.alive() and n.answered_within(5) == 200, "not served at the end")
        node.stop(failures)
    failures.finish("limits and floods")


if __name__ == "__main__":
    main()
