"""A mixed load against the real node, for the sanitizer builds, whose allocator is not glibc's:
hundreds of idle connections opened and closed (each close below the pool's size on an io
thread gives memory back) while pipelining clients send long paths and standard output is a
pipe read slowly, then fast. The node must serve every request exactly and end without a
sanitizer report. Bounded in count (cycles) and in time: it stops starting cycles after
TIME_BUDGET_S.
"""

import os
import pathlib
import select
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "testing"))
import node as n

IO_THREADS = 4  # where the host has that many cores
IDLE_CONNECTIONS = 300
PIPELINING_CLIENTS = 24
BATCHES, PIPELINED = 4, 6  # per client and cycle: batches of pipelined requests
PATH_BYTES = 70 * 1000
CYCLES = 3
TIME_BUDGET_S = 30
SLOW_READ_BYTES, SLOW_READ_PAUSE_S = 4096, 0.01
SLOW_PHASE_S = 1.5  # of each cycle; the rest reads as fast as the node writes
WAIT_S = 60  # for any one answer: generous, the slow reader holds up the answers behind it


def cores():
    """The first IO_THREADS cores this process may use: one io thread each."""
    allowed = sorted(os.sched_getaffinity(0))[:IO_THREADS]
    return ",".join(str(c) for c in allowed)


class StdoutReader:
    """Reads the node's standard output, slowly while slow is set, at full speed otherwise."""

    def __init__(self, read_end):
        self.read_end = read_end
        self.slow = threading.Event()
        self.lines = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            if not select.select([self.read_end], [], [], 0.1)[0]:
                continue
            chunk = os.read(self.read_end, SLOW_READ_BYTES if self.slow.is_set() else 1 << 20)
            if not chunk:
                return
            self.lines += chunk.count(b"\n")
            if self.slow.is_set():
                time.sleep(SLOW_READ_PAUSE_S)


def long_requests(client, batch):
    """Pipelined requests with long paths: not found and redirected in turn."""
    requests, statuses = [], []
    for i in range(PIPELINED):
        pad = "a" * (PATH_BYTES - 40)
        if i % 2 == 0:
            requests.append(n.request(f"/nope?c={client}&b={batch}&{pad}"))
            statuses.append(404)
        else:
            requests.append(n.request(f"/server_info/?c={client}&b={batch}&{pad}"))
            statuses.append(301)
    return b"".join(requests), statuses


def all_answered(count):
    def enough(data):
        answers, _ = n.split_answers(data)
        return len(answers) >= count and answers[count - 1].whole
    return enough


def pipelining_client(client, failures):
    """Sends its batches on one keep-alive connection; returns the answers that came."""
    answered = 0
    with n.connect(WAIT_S) as sock:
        for batch in range(BATCHES):
            data, statuses = long_requests(client, batch)
            sock.sendall(data)
            received = n.read_until_end(sock, wait=WAIT_S, enough=all_answered(len(statuses)))
            answers, _ = n.split_answers(received.data)
            got = [a.status for a in answers if a.whole]
            if not failures.check(got == statuses,
                                  f"client {client} batch {batch}: statuses {got}, connection "
                                  f"{received.ending}, {len(received.data)} bytes"):
                return answered
            answered += len(got)
    return answered


def idle_connections(failures):
    """IDLE_CONNECTIONS connections, each with one answered request, left open."""
    socks = []
    for i in range(IDLE_CONNECTIONS):
        sock = n.connect(WAIT_S)
        socks.append(sock)
        sock.sendall(n.request(f"/server_info?idle={i}"))
    for i, sock in enumerate(socks):
        received = n.read_until_end(sock, wait=WAIT_S, enough=all_answered(1))
        answers, _ = n.split_answers(received.data)
        failures.check([a.status for a in answers] == [200],
                       f"idle connection {i}: {received.data[:80]!r}")
    return socks


def main():
    args = n.parse_args()
    failures = n.Failures()
    read_end, write_end = os.pipe()
    began = time.monotonic()
    cycles = answered = 0
    with n.Node(args.binary, stdout=write_end, cores=cores()) as node:
        os.close(write_end)
        reader = StdoutReader(read_end)
        while cycles < CYCLES and time.monotonic() - began < TIME_BUDGET_S:
            cycles += 1
            reader.slow.set()
            idle = idle_connections(failures)
            with ThreadPoolExecutor(max_workers=PIPELINING_CLIENTS) as pool:
                clients = [pool.submit(pipelining_client, c, failures)
                           for c in range(PIPELINING_CLIENTS)]
                time.sleep(SLOW_PHASE_S)
                reader.slow.clear()
                # The closes take each io thread back below the pool's size while the long
                # requests go on.
                for sock in idle:
                    sock.close()
                answered += sum(c.result() for c in clients)
        failures.check(node.alive() and n.answered_within(WAIT_S) == 200,
                       "not served after the load")
        node.stop(failures)
    reader.thread.join(timeout=10)
    os.close(read_end)
    want = cycles * PIPELINING_CLIENTS * BATCHES * PIPELINED
    failures.check(answered == want, f"{answered} long requests answered of {want}")
    print(f"  {cycles} cycles in {time.monotonic() - began:.1f} s on cores {cores()}: "
          f"{cycles * IDLE_CONNECTIONS} idle connections, {answered} long requests, "
          f"{reader.lines} lines read from standard output")
    failures.finish("mixed load")


if __name__ == "__main__":
    main()
