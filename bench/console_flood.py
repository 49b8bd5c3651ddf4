#!/usr/bin/env python3
"""What the console costs when peers make long lines faster than standard output takes them:
the node's peak RSS growth against the bytes the peers sent, and the latency of an honest
request meanwhile. Each peer sends GET /a? + 1 MiB of byte 0xFF (a line of 4 MiB, each byte
logged as \\xff).

  stalled:  stdout a pipe nobody reads; N connections send one such request each and wait.
  slow:     stdout a pipe read at --rate MB/s; N connections send such requests in a loop.
  fair:     as slow, and an honest GET /server_info on its own connection every 50 ms; its
            mean and worst latency.

Usage: bench/console_flood.py BINARY [--setup stalled|slow|fair] [--conns N] [--rate MBPS]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import socket
import statistics
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness as h  # noqa: E402

TARGET_BYTES = 1 << 20
REQUEST = (b"GET /a?" + b"\xff" * TARGET_BYTES + b" HTTP/1.1\r\nHost: a\r\n\r\n")


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("binary", type=pathlib.Path)
    p.add_argument("--setup", choices=["stalled", "slow", "fair"], default="stalled")
    p.add_argument("--conns", type=int, default=40)
    p.add_argument("--rate", type=float, default=256, help="MB/s the pipe is read at")
    p.add_argument("--seconds", type=float, default=8)
    p.add_argument("--netns", choices=["auto", "private", "host"], default="auto")
    return p.parse_args()


def status_kib(pid: int, key: str) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class PacedReader(threading.Thread):
    """Reads a pipe at a fixed rate (None: never)."""

    def __init__(self, fd: int, rate_mbps: float | None):
        super().__init__(daemon=True)
        self.fd, self.rate, self.stop = fd, rate_mbps, threading.Event()

    def run(self) -> None:
        if self.rate is None:
            self.stop.wait()
            return
        chunk = 1 << 16
        per_chunk = chunk / (self.rate * 1e6)
        next_at = time.monotonic()
        while not self.stop.is_set():
            try:
                if not os.read(self.fd, chunk):
                    return
            except OSError:
                return
            next_at += per_chunk
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)


def flood(port: int, until: float, loop: bool, sent: list[int]) -> None:
    try:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.settimeout(max(1.0, until - time.monotonic() + 5))
            while True:
                s.sendall(REQUEST)
                sent.append(len(REQUEST))
                if not loop:
                    # Hold the connection until the end, answered or not.
                    s.settimeout(max(0.1, until - time.monotonic()))
                    try:
                        s.recv(1 << 16)
                    except OSError:
                        pass
                    time.sleep(max(0.0, until - time.monotonic()))
                    return
                buf = bytearray()
                h.read_response(s, buf)
                if time.monotonic() >= until:
                    return
    except OSError:
        return


def honest(port: int, until: float, latencies: list[float]) -> None:
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(30)
        buf = bytearray()
        while time.monotonic() < until:
            start = time.monotonic()
            s.sendall(b"GET /server_info HTTP/1.1\r\nHost: n\r\n\r\n")
            h.read_response(s, buf)
            latencies.append(time.monotonic() - start)
            time.sleep(0.05)


def main() -> int:
    a = parse_args()
    h.enter_network_namespace(a.netns)
    h.raise_fd_limit()
    split = h.split_cores()
    work = h.new_workdir("tallyloom-console-")
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, True)
    reader = PacedReader(read_end, None if a.setup == "stalled" else a.rate)
    try:
        with os.fdopen(write_end, "wb") as stdout:
            node = h.start_node(a.binary, split.server, stdout, work)
        reader.start()
        try:
            pid = node.proc.pid
            time.sleep(0.3)
            base = status_kib(pid, "VmRSS")
            until = time.monotonic() + a.seconds
            sent: list[int] = []
            latencies: list[float] = []
            workers = [threading.Thread(target=flood, args=(h.NODE_PORT, until,
                                                            a.setup != "stalled", sent))
                       for _ in range(a.conns)]
            if a.setup == "fair":
                time.sleep(0)  # the flood first, then the honest peer joins
                workers.append(threading.Thread(target=honest,
                                                args=(h.NODE_PORT, until, latencies)))
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            peak = status_kib(pid, "VmHWM")
        finally:
            reader.stop.set()
            node.stop()
    finally:
        h.remove_workdir(work)
    growth_mib = (peak - base) / 1024
    # What the peers had sent at most at once: one request per connection in flight.
    in_flight_mib = a.conns * len(REQUEST) / (1 << 20)
    print(f"setup {a.setup}, {a.conns} connections"
          + (f", stdout read at {a.rate:g} MB/s" if a.setup != "stalled" else ", stdout stalled"))
    print(f"peak RSS growth {growth_mib:.1f} MiB; peers' bytes in flight {in_flight_mib:.1f} MiB "
          f"({growth_mib / in_flight_mib:.2f} x); requests sent {len(sent)}")
    if latencies:
        print(f"honest GET /server_info: {len(latencies)} requests, mean "
              f"{statistics.mean(latencies) * 1000:.1f} ms, worst {max(latencies) * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
