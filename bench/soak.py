#!/usr/bin/env python3
"""Load and soak for our node: 1024 connections under wrk for 30 s with no socket error, no
timeout and one access-log line per answer; then 10,000 idle keep-alive connections opened and
closed three times, judged by the memory targets of bench/memory_targets.py (the table the
report of bench/run uses, with the slack given there): RSS at start, per idle connection, and
after they close over the RSS before they opened, each cycle; and RSS not growing from the second
cycle to the third. Run it through bench/soak, which builds the release binary; `--check` is the
short run of scripts/test that guards the memory rules against a change of allocator, glibc or
code."""

from __future__ import annotations

import argparse
import pathlib
import re
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness as h  # noqa: E402
import memory_targets as mt  # noqa: E402

MIB = 1024
# An access-log line without colour: tag, time stamp, status, latency, client, method, path.
LOG_LINE = re.compile(rb'^\[LOOM\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \|.* \| '
                      rb'GET      "/server_info"$')
GROWTH_SLACK_KIB = 1 * MIB   # cycle 3 may not end higher than cycle 2 by more than this


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--smoke", action="store_true", help="64 connections for 3 s, 3 × 500 idle")
    p.add_argument("--check", action="store_true",
                   help="the memory rules alone, briefly (scripts/test): 64 connections for 2 s, "
                        "2 × 2,000 idle")
    p.add_argument("--conns", type=int, default=1024)
    p.add_argument("--seconds", type=int, default=30)
    p.add_argument("--idle", type=int, default=10000)
    p.add_argument("--cycles", type=int, default=3)
    p.add_argument("--netns", choices=["auto", "private", "host"], default="auto")
    p.add_argument("--binary", type=pathlib.Path, default=h.ROOT / "build/bench/tallyloom")
    a = p.parse_args()
    if a.smoke:
        a.conns, a.seconds, a.idle = 64, 3, 500
    if a.check:
        a.conns, a.seconds, a.idle, a.cycles = 64, 2, 2000, 2
    return a


def check_log(path: pathlib.Path) -> tuple[int, list[str]]:
    """Counts access-log lines; every line must be whole and show 200 for GET /server_info."""
    count, problems = 0, []
    with open(path, "rb") as f:
        for number, line in enumerate(f, 1):
            if not line.endswith(b"\n"):
                problems.append(f"log line {number} has no line end: {line[:80]!r}")
                continue
            m = LOG_LINE.match(line.rstrip(b"\n"))
            if not m or m.group(1) != b"200":
                if len(problems) < 5:
                    problems.append(f"log line {number} unexpected: {line[:120]!r}")
                else:
                    problems.append("(more unexpected log lines)")
                    break
            count += 1
    return count, problems


def main() -> int:
    a = parse_args()
    netns = h.enter_network_namespace(a.netns)
    fd_limit = h.raise_fd_limit()
    split = h.split_cores()
    work = h.new_workdir("tallyloom-soak-")
    h.log(split.note, "|", netns, "| open-file limit", fd_limit)
    problems: list[str] = []
    access_log = work / "access.log"
    try:
        node = h.start_node(a.binary, split.server, open(access_log, "wb"), work)
        pids = node.pids()
        sockets_idle = h.open_sockets(pids)
        rss_start = h.rss_kib(pids)
        if rss_start > mt.IDLE_RSS.allowed():
            problems.append(f"RSS at start {rss_start} KiB, at most {mt.IDLE_RSS.allowed():g} "
                            "allowed")

        # Load: every answer must be a 200 with its own access-log line.
        r = h.run_wrk(split.wrk, a.conns, a.seconds, f"http://127.0.0.1:{h.NODE_PORT}/server_info",
                      timeout_s=10)
        h.wait_for_sockets(pids, sockets_idle)
        time.sleep(0.5)
        lines, log_problems = check_log(access_log)
        problems += log_problems
        if r.socket_errors():
            problems.append(f"socket errors under load: {r.errors}")
        if r.errors["status"]:
            problems.append(f"{r.errors['status']} answers of 400+ under load")
        # wrk counts only answers that arrived before it stopped; answers still on the way when
        # it closed its connections were served and logged too, at most one per connection.
        if not r.requests <= lines <= r.requests + a.conns:
            problems.append(f"{lines} access-log lines for {r.requests} answers")
        rss_loaded = h.rss_kib(pids)
        h.log(f"load: {a.conns} conns {a.seconds:g} s: {r.requests} answers ({r.rps:.0f}/s), "
              f"p99 {r.p99_us:.0f} µs, errors {r.errors}, {lines} log lines; "
              f"RSS {rss_start} -> {rss_loaded} KiB")

        # Soak: idle connections opened and closed several times; RSS must come back.
        baseline = rss_loaded
        cycles = []
        for cycle in range(1, a.cycles + 1):
            conns = h.IdleConnections(h.NODE_PORT, a.idle, cycle=cycle)
            time.sleep(0.5)
            held = h.rss_kib(pids)
            conns.close()
            h.wait_for_sockets(pids, sockets_idle)
            time.sleep(1)
            after = h.rss_kib(pids)
            cycles.append((held, after))
            each = (held - baseline) * 1024 / a.idle
            h.log(f"cycle {cycle}: {a.idle} idle connections {held} KiB "
                  f"({each:.0f} B each), after close {after} KiB")
            if each > mt.PER_IDLE_CONNECTION.allowed():
                problems.append(f"cycle {cycle}: {each:.0f} B per idle connection, at most "
                                f"{mt.PER_IDLE_CONNECTION.allowed():g} allowed")
            if after - baseline > mt.AFTER_CLOSE.allowed():
                problems.append(f"cycle {cycle}: RSS {after} KiB after close, {baseline} KiB "
                                f"before they opened, at most {mt.AFTER_CLOSE.allowed():g} "
                                "KiB more allowed")
        if len(cycles) >= 3 and cycles[2][1] - cycles[1][1] > GROWTH_SLACK_KIB:
            problems.append(f"RSS grew from cycle 2 ({cycles[1][1]} KiB) to cycle 3 "
                            f"({cycles[2][1]} KiB)")
        lines_after, more = check_log(access_log)
        problems += more
        if lines_after != lines + a.idle * a.cycles:
            problems.append(f"{lines_after - lines} log lines for {a.idle * a.cycles} idle "
                            "connections' requests")
        if node.proc.poll() is not None:
            problems.append(f"node exited with status {node.proc.returncode}")
        node.stop()
    finally:
        h.remove_workdir(work)

    print(f"soak: {a.conns} connections for {a.seconds:g} s: {r.requests} answers, "
          f"{r.rps:.0f}/s, p50 {r.p50_us:.0f} µs, p99 {r.p99_us:.0f} µs, "
          f"socket errors {r.socket_errors()}, timeouts {r.errors['timeout']}, "
          f"access-log lines {lines}")
    print(f"soak: RSS at start {rss_start} KiB, after load {baseline} KiB; " + "; ".join(
        f"cycle {i}: {held} KiB with {a.idle} idle, {after} KiB after close"
        for i, (held, after) in enumerate(cycles, 1)))
    for p in problems:
        h.log("PROBLEM:", p)
    print("soak:", "FAILED" if problems else "passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
