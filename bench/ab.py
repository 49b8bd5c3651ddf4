#!/usr/bin/env python3
"""Two or more builds of the node against each other, interleaved (a, b, a, b, ...), on one path
and connection count: medians of server CPU per request, requests/s and p99. For measuring a
change to the hot path before it lands: build the candidate in another directory and pass both
binaries. A variant may carry environment settings: NAME=VALUE,...@/path/to/tallyloom."""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness as h  # noqa: E402


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("variants", nargs="+", help="tallyloom binaries ([ENV=V,...@]path)")
    p.add_argument("--path", default="/nope")
    p.add_argument("--conns", type=int, default=64)
    p.add_argument("--rounds", type=int, default=4)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--netns", choices=["auto", "private", "host"], default="auto")
    p.add_argument("--stdout", choices=["null", "pipe"], default="null",
                   help="the node's standard output: /dev/null, or a pipe read at full speed")
    p.add_argument("--server-cores", type=int, default=4,
                   help="the node's cores (the first ones; at most a third of the machine's)")
    p.add_argument("--wrk-cores", type=int, default=8, help="wrk's cores, after the node's")
    p.add_argument("--generator-bound", type=float, default=80, metavar="PERCENT",
                   help="a round whose busiest wrk thread is at least this busy is marked "
                        "wrk-bound: it measured wrk, not the node")
    return p.parse_args()


def split_variant(text: str) -> tuple[dict[str, str], pathlib.Path]:
    env_part, _, path = text.rpartition("@")
    env = dict(kv.split("=", 1) for kv in env_part.split(",") if kv)
    return env, pathlib.Path(path)


def console_for(kind: str):
    """The node's standard output, and the thread that reads it when it is a pipe."""
    if kind == "null":
        return open(os.devnull, "wb"), None
    read_end, write_end = os.pipe()

    def drain():
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while pipe.read(1 << 20):
                pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    return os.fdopen(write_end, "wb"), reader


def main() -> int:
    a = parse_args()
    h.enter_network_namespace(a.netns)
    h.raise_fd_limit()
    split = h.split_cores(a.server_cores, a.wrk_cores, server_share=3)
    work = h.new_workdir("tallyloom-ab-")
    results: dict[str, list[tuple[float, float, float, float]]] = {v: [] for v in a.variants}
    bound = 0
    problems = 0
    try:
        for rnd in range(1, a.rounds + 1):
            for variant in a.variants:
                env, binary = split_variant(variant)
                saved = dict(os.environ)
                os.environ.update(env)  # the node inherits it
                stdout, reader = console_for(a.stdout)
                try:
                    node = h.start_node(binary, split.server, stdout, work)
                finally:
                    os.environ.clear()
                    os.environ.update(saved)
                    stdout.close()  # the node holds its own copy
                try:
                    pids = node.pids()
                    user0, kernel0 = h.cpu_split(pids)
                    r = h.run_wrk(split.wrk, a.conns, a.seconds,
                                  f"http://127.0.0.1:{h.NODE_PORT}{a.path}")
                    user1, kernel1 = h.cpu_split(pids)
                finally:
                    node.stop()
                    if reader is not None:
                        reader.join()
                problems += r.socket_errors()
                cpu, user = user1 + kernel1 - user0 - kernel0, user1 - user0
                per_req = cpu / r.requests * 1e6 if r.requests else float("inf")
                user_per_req = user / r.requests * 1e6 if r.requests else float("inf")
                results[variant].append((per_req, r.rps, r.p99_us, user_per_req))
                wrk_bound = r.busiest_pct >= a.generator_bound
                bound += wrk_bound
                h.log(f"round {rnd} {variant}: {per_req:.2f} µs/req (user {user_per_req:.2f}) "
                      f"{r.rps:.0f}/s p99 {r.p99_us:.0f} µs, wrk's busiest thread "
                      f"{r.busiest_pct:.0f}%" + (" WRK-BOUND" if wrk_bound else ""))
    finally:
        h.remove_workdir(work)
    print(f"GET {a.path}, {a.conns} connections, {a.rounds} rounds of {a.seconds} s, "
          f"stdout {a.stdout} ({split.note})")
    for variant, runs in results.items():
        print(f"{variant}: CPU {statistics.median(x[0] for x in runs):.2f} µs/req "
              f"(user {statistics.median(x[3] for x in runs):.2f}), "
              f"{statistics.median(x[1] for x in runs):,.0f} req/s, "
              f"p99 {statistics.median(x[2] for x in runs):,.0f} µs")
    if bound:
        print(f"{bound} of {a.rounds * len(a.variants)} runs wrk-bound (its busiest thread at "
              f"{a.generator_bound:g}% or more): they measured wrk as much as the node")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
