#!/usr/bin/env python3
"""Our node on each of its serving cores (io_uring and Asio, the same binary), an earlier
build of it when given, and nginx, on the same cores in one interleaved run: wrk cells on 1, 2
and 4 server cores with wrk on more cores of its own (requests/s, p50/p99, server CPU and user
time per request, the server's and wrk's CPU shares, so a cell where wrk was the limit shows),
the cost curve from 1 to 4,096 connections, memory with 10,000 idle keep-alive connections
(the first wave after start and the one after it), the reads that come back empty under load
(perf), the snapshot's system calls from the micro-benchmarks, the targets, CSVs, plots and a
Markdown report. Run it through bench/run, which builds the release binary first."""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import empty_reads as er  # noqa: E402
import figures as fg  # noqa: E402
import harness as h  # noqa: E402
import plots  # noqa: E402
import report  # noqa: E402
import targets  # noqa: E402

CORES = ("uring", "asio")  # the values of LOOM_CORE, and the servers' names in the figures

# What each path must answer: wrk counts every status above 399 as a "status error".
EXPECT_ALL_ERROR_STATUS = {"/server_info": False, "/nope": True}


def _int_list(text: str) -> list[int]:
    return sorted({int(x) for x in text.split(",") if x})


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--smoke", action="store_true",
                   help="about a minute: one round of 1 s cells at 1, 64, 512 and 4,096 "
                        "connections on 1 and 2 server cores, 500 idle connections")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=5, help="length of one wrk cell, whole seconds")
    p.add_argument("--conns", default="1,8,64,512,4096")
    p.add_argument("--paths", default="/server_info,/nope")
    p.add_argument("--idle", type=int, default=10000, help="idle keep-alive connections")
    p.add_argument("--netns", choices=["auto", "private", "host"], default="auto")
    p.add_argument("--binary", type=pathlib.Path,
                   default=h.ROOT / "build/bench/tallyloom")
    p.add_argument("--cores", default=",".join(CORES),
                   help="the serving cores of --binary to measure, each forced with LOOM_CORE "
                        "(default both: uring,asio)")
    p.add_argument("--before", type=pathlib.Path, default=None,
                   help="an earlier build of the node, measured beside this one in every cell "
                        "and in the memory run, for a before/after table from one run")
    p.add_argument("--empty-reads", action=argparse.BooleanOptionalAction, default=None,
                   help="count the reads that come back empty under a GET /nope load, with "
                        "perf (default: on when perf can count them, off with --smoke)")
    p.add_argument("--empty-reads-conns", type=int, default=64,
                   help="connections of the GET /nope load the empty reads are counted under")
    p.add_argument("--micro", type=pathlib.Path,
                   default=h.ROOT / "build/bench/bench/tallyloom_micro")
    p.add_argument("--out", type=pathlib.Path, default=None,
                   help="results directory (default bench/results/<time>)")
    p.add_argument("--docs", action=argparse.BooleanOptionalAction, default=None,
                   help="write docs/PERFORMANCE.md, docs/perf-rps.svg and docs/perf-cost.svg "
                        "(default: on unless --smoke)")
    p.add_argument("--server-cores", default="1,2,4",
                   help="the server-core counts every cell is measured on (the servers on the "
                        "first cores; a count the machine can't give beside wrk's is left out)")
    p.add_argument("--wrk-cores", type=int, default=8,
                   help="wrk's cores, after the servers' (at most what the machine has left)")
    p.add_argument("--generator-bound", type=float, default=80, metavar="PERCENT",
                   help="a cell whose busiest wrk thread is at least this busy is wrk-bound: "
                        "shown, and left out of the targets")
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-micro", action="store_true")
    a = p.parse_args()
    if a.smoke:
        a.rounds, a.seconds, a.conns, a.idle = 1, 1, "1,64,512,4096", 500
        a.server_cores = "1,2"
    if a.docs is None:
        a.docs = not a.smoke
    a.conns = _int_list(a.conns)
    a.server_cores = _int_list(a.server_cores)
    a.paths = a.paths.split(",")
    a.cores = [c for c in a.cores.split(",") if c]
    if not a.cores or any(c not in CORES for c in a.cores) or len(set(a.cores)) < len(a.cores):
        p.error(f"--cores: one or more of {', '.join(CORES)}, each once")
    if not a.server_cores or min(a.server_cores) < 1 or not a.conns or min(a.conns) < 1:
        p.error("--server-cores and --conns: positive numbers")
    return a


def descriptors_needed(a: argparse.Namespace) -> int:
    """What the largest cell or the memory run holds open in one process, with room for the
    rest (the node's rings and listeners, nginx's files, this script's probes)."""
    return max(max(a.conns), 0 if a.skip_memory else a.idle) + 1024


# ---------------------------------------------------------------- micro-benchmarks


def run_micro(a: argparse.Namespace, out: pathlib.Path) -> dict[str, float]:
    """Runs the Google Benchmark binary; returns nanoseconds per iteration by name (CPU time,
    which a busy machine's other jobs do not add to as they do to real time), plus items/s where
    a benchmark reports them (name + "/items_per_second")."""
    if a.skip_micro or not a.micro.exists():
        h.log("micro-benchmarks skipped" + ("" if a.micro.exists() else f": {a.micro} not built"))
        return {}
    json_path = out / "micro.json"
    argv = [str(a.micro), f"--benchmark_out={json_path}", "--benchmark_out_format=json"]
    if a.smoke:
        argv.append("--benchmark_min_time=0.01")
    else:
        # Interleaved, so that a few seconds of another job's load fall on every benchmark's
        # repetitions alike, not on one benchmark alone (which once made ServerInfo() look a
        # third dearer than the system calls it is made of).
        argv += ["--benchmark_repetitions=10", "--benchmark_enable_random_interleaving=true",
                 "--benchmark_report_aggregates_only=true"]
    # Pinned to a server core: the figures are what one of the server's cores can do.
    h.log("micro-benchmarks:", " ".join(argv))
    subprocess.run(["taskset", "-c", str(a.split.server[0])] + argv, check=True,
                   stdout=open(out / "micro.txt", "w"))
    data = json.loads(json_path.read_text())
    figures: dict[str, float] = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        figures[name] = b["cpu_time"] * scale
        if "items_per_second" in b:
            figures[name + "/items_per_second"] = b["items_per_second"]
    return figures


# ---------------------------------------------------------------- memory


def start_server(a: argparse.Namespace, name: str, work: pathlib.Path, body: bytes | None,
                 server_cores: int, stdout=None, env: dict[str, str] | None = None) -> h.Server:
    """nginx, the earlier build (on the core its name forces, "before-uring" or "before-asio",
    or as it chooses, "before": LOOM_CORE is taken away from it), or this build on the core
    name forces, on the first server_cores of the servers'."""
    cores = a.split.server[:server_cores]
    if name == "nginx":
        return h.start_nginx(cores, body, work, max(max(a.conns), a.idle) + 1000)
    stdout = stdout or open(os.devnull, "wb")
    if name.startswith("before"):
        return h.start_node(a.before, cores, stdout, work, name,
                            {"LOOM_CORE": name.partition("-")[2] or None, **(env or {})})
    return h.start_node(a.binary, cores, stdout, work, name,
                        {"LOOM_CORE": name, **(env or {})})


def server_names(a: argparse.Namespace) -> list[str]:
    """In the order each cell measures them."""
    return a.cores + a.befores + ["nginx"]


def before_names(a: argparse.Namespace, work: pathlib.Path) -> list[str]:
    """The earlier build's servers: one per core of this build's when it has both cores (it
    holds io_uring rings when told LOOM_CORE=uring), each core then compared with its own;
    else one, started as it chooses (a build from before the io_uring core has the Asio core
    only)."""
    if not a.before:
        return []
    try:
        node = start_server(a, "before-uring", work, None, a.reference_cores)
    except h.NodeDidNotServe:
        return ["before"]
    try:
        both = h.io_uring_rings(node.pids()) > 0
    finally:
        node.stop()
    return [f"before-{c}" for c in a.cores] if both else ["before"]


def probe_cores(a: argparse.Namespace, work: pathlib.Path) -> tuple[dict, dict, bytes | None]:
    """Starts this build once on each core asked for. A core the node can't serve on (the
    kernel refuses io_uring: it ends with the refused call) or that it did not take (told by
    the io_uring rings it holds) is left out of the run and said so, never measured under
    the wrong name. Returns the threads per core, why each core left out was, and the body
    of GET /server_info. The debug run mode, because only it says why serving ended."""
    threads, refused, body = {}, {}, None
    for core in a.cores:
        said = work / f"probe-{core}.stdout"
        try:
            node = start_server(a, core, work, None, a.reference_cores, open(said, "wb"),
                                {"LOOM_MODE": "debug"})
        except h.NodeDidNotServe as e:
            errors = [line.strip() for line in said.read_text(errors="replace").splitlines()
                      if "[ERROR]" in line]
            refused[core] = f"LOOM_CORE={core}: the node did not serve (" + (
                "; ".join(errors[-3:]) if errors else str(e)) + ")"
            continue
        try:
            rings = h.io_uring_rings(node.pids())
            if (core == "uring") != (rings > 0):
                refused[core] = (f"LOOM_CORE={core}: the node serves with {rings} io_uring "
                                 "ring(s), so not on that core")
                continue
            threads[core] = h.threads(node.proc.pid)
            if body is None:
                info = h.http_get(node.port, "/server_info")
                body = info.body if info.status == 200 else None
        finally:
            node.stop()
    return threads, refused, body


def idle_wave(server: h.Server, n: int, cycle: int, sockets0: int) -> tuple[int, int, int]:
    """n idle keep-alive connections opened, held and closed: (RSS before they opened, RSS and
    PSS while they are held), KiB."""
    pids = server.pids()
    before = h.rss_kib(pids)
    conns = h.IdleConnections(server.port, n, cycle=cycle)
    time.sleep(0.5)
    held, held_pss = h.rss_kib(pids), h.pss_kib(pids)
    conns.close()
    h.wait_for_sockets(pids, sockets0)
    time.sleep(1)
    return before, held, held_pss


def measure_memory(a: argparse.Namespace, work: pathlib.Path, body: bytes) -> list[dict]:
    """Each server fresh, on the reference cores: the first wave of idle connections after
    start (cold), then a second wave once the first has come and gone (warm)."""
    rows = []
    for name in server_names(a):
        server = start_server(a, name, work, body, a.reference_cores)
        try:
            time.sleep(0.5)
            pids = server.pids()
            sockets0 = h.open_sockets(pids)
            idle, held, held_pss = idle_wave(server, a.idle, 0, sockets0)
            after, warm_held, _ = idle_wave(server, a.idle, 1, sockets0)
            after_warm = h.rss_kib(pids)
            rows.append({"server": name, "server_cores": a.reference_cores, "idle_kib": idle,
                         "held_kib": held, "held_pss_kib": held_pss, "after_kib": after,
                         "warm_held_kib": warm_held, "after_warm_kib": after_warm,
                         "conns": a.idle, "per_conn_bytes": (held - idle) * 1024 / a.idle,
                         "warm_per_conn_bytes": (warm_held - after) * 1024 / a.idle,
                         "threads": sum(h.threads(p) for p in pids)})
            h.log(f"memory {name}: idle {idle} KiB, {a.idle} idle connections {held} KiB, "
                  f"after close {after} KiB; again {warm_held} KiB, after close {after_warm} "
                  "KiB")
        finally:
            server.stop()
    return rows


# ---------------------------------------------------------------- wrk cells


def measure_cell(a: argparse.Namespace, server: h.Server, body: bytes, path: str, conns: int,
                 server_cores: int, rnd: int) -> tuple[dict, list[str]]:
    """One wrk run against a server that is up; the answers are checked before and after."""
    problems = h.check_answers(server.port, body)
    pids = server.pids()
    threads = sum(h.threads(p) for p in pids)
    if server.name.endswith("uring") and h.io_uring_rings(pids) != server_cores:
        problems.append(f"{server.name} on {server_cores} server cores: "
                        f"{h.io_uring_rings(pids)} io_uring rings, not one per core (fewer io "
                        "threads than cores?)")
    user0, kernel0 = h.cpu_split(pids)
    r = h.run_wrk(a.split.wrk, conns, a.seconds, f"http://127.0.0.1:{server.port}{path}")
    user1, kernel1 = h.cpu_split(pids)
    user, kernel = user1 - user0, kernel1 - kernel0
    cpu = user + kernel
    problems += h.check_answers(server.port, body)
    row = {
        "round": rnd, "server": server.name, "path": path, "conns": conns,
        "server_cores": server_cores, "requests": r.requests, "seconds": round(r.seconds, 3),
        "rps": round(r.rps, 1), "p50_us": r.p50_us, "p99_us": r.p99_us,
        "server_cpu_us_per_req": per_request(cpu, r.requests),
        "server_user_us_per_req": per_request(user, r.requests),
        "server_kernel_us_per_req": per_request(kernel, r.requests),
        "server_user_s": round(user, 3), "server_kernel_s": round(kernel, 3),
        "server_cpu_pct": round(cpu / (r.seconds * server_cores) * 100, 1),
        "server_threads": threads, "wrk_threads": r.wrk_threads,
        "wrk_cpu_pct": r.share_pct, "wrk_busiest_pct": r.busiest_pct,
        "generator_bound": r.busiest_pct >= a.generator_bound,
        **{f"err_{k}": v for k, v in r.errors.items()},
    }
    problems += cell_problems(row)
    h.log(f"round {rnd} {server.name:6} {path:12} k={server_cores} c={conns:<4} "
          f"{row['rps']:>10.0f} req/s  p99 {r.p99_us:>8.0f} µs  cpu "
          f"{row['server_cpu_us_per_req']:>6.2f} µs/req (user {row['server_user_us_per_req']:.2f})"
          f"  server {row['server_cpu_pct']:.0f}%  wrk {r.share_pct:.0f}% (busiest "
          f"{r.busiest_pct:.0f}%)" + ("  WRK-BOUND" if row["generator_bound"] else ""))
    return row, problems


def cell_order(a: argparse.Namespace) -> list[tuple[int, str, int, int, str]]:
    """(round, path, connections, server cores, server), in the order they run: the servers of
    one set-up next to each other, and the set-ups of one connection count next to each other,
    so that what the machine does meanwhile falls on the pairs the ratios are taken from."""
    return [(rnd, path, conns, k, name) for rnd in range(1, a.rounds + 1) for path in a.paths
            for conns in a.conns for k in a.server_cores for name in server_names(a)]


def run_cells_taking_turns(a: argparse.Namespace, body: bytes,
                           work: pathlib.Path) -> tuple[list[dict], list[str]]:
    """Every cell on every server in turn. The node's cores and builds listen on the same port,
    and every server runs on the cell's own number of cores, so each cell starts the server it
    measures, then stops it."""
    rows, problems = [], []
    order = cell_order(a)
    started = time.monotonic()
    for i, (rnd, path, conns, k, name) in enumerate(order):
        server = start_server(a, name, work, body, k)
        try:
            row, trouble = measure_cell(a, server, body, path, conns, k, rnd)
        finally:
            server.stop()
        rows.append(row)
        problems += trouble
        if i in (len(order) // 10, len(order) // 2):
            left = (time.monotonic() - started) / (i + 1) * (len(order) - i - 1)
            h.log(f"{i + 1} of {len(order)} cells done, about {left / 60:.0f} min to go")
    return rows, problems


def measure_empty_reads(a: argparse.Namespace, body: bytes,
                        work: pathlib.Path) -> tuple[list[dict], str]:
    """One GET /nope cell per server under perf on the reference cores, apart from the timed
    cells (perf's tracepoints cost CPU of their own). Returns the rows and a note for the
    report."""
    if a.empty_reads is False or (a.empty_reads is None and a.smoke):
        return [], "not counted (--no-empty-reads; --smoke leaves it out unless asked)"
    events, note = er.usable_events(work)
    if not events:
        return [], "not counted: " + note
    rows = []
    for name in server_names(a):
        server = start_server(a, name, work, body, a.reference_cores)
        try:
            url = f"http://127.0.0.1:{server.port}/nope"
            counts, r = er.count(server.pids(), events, work, lambda: h.run_wrk(
                a.split.wrk, a.empty_reads_conns, a.seconds, url))
        finally:
            server.stop()
        rows.append({"server": name, "conns": a.empty_reads_conns, "requests": r.requests,
                     **counts, "empty": sum(counts.values())})
        h.log(f"empty reads {name}: {sum(counts.values())} in {r.requests} requests "
              f"({counts})")
    return rows, note


def per_request(seconds: float, requests: int) -> float:
    return round(seconds / requests * 1e6, 3) if requests else 0


def cell_problems(row: dict) -> list[str]:
    where = (f"{row['server']} {row['path']} c={row['conns']} on {row['server_cores']} "
             f"server cores, round {row['round']}")
    out = []
    socket_errors = sum(row[f"err_{k}"] for k in ("connect", "read", "write", "timeout"))
    if socket_errors:
        out.append(f"{where}: socket errors {socket_errors}")
    want = row["requests"] if EXPECT_ALL_ERROR_STATUS.get(row["path"]) else 0
    if row["err_status"] != want:
        out.append(f"{where}: {row['err_status']} answers of 400+ (expected {want})")
    if row["requests"] == 0:
        out.append(f"{where}: no request answered")
    return out


# ---------------------------------------------------------------- main


def own_args() -> list[str]:
    """The options a person gave: bench/run adds --binary and --micro itself."""
    args, skip = [], False
    for arg in sys.argv[1:]:
        if skip:
            skip = False
        elif arg in ("--binary", "--micro"):
            skip = True
        elif not arg.startswith(("--binary=", "--micro=")):
            args.append(arg)
    return args


# What a cell costs beyond its wrk run: starting and stopping its server, the answers checked
# before and after, wrk opening its connections; for the estimate it logs.
CELL_OVERHEAD_S = 0.4


def place_on_cores(a: argparse.Namespace) -> str:
    """Splits the machine's cores between the servers, wrk and this script; drops the server-
    core counts that do not fit. Returns a sentence for the report on what was dropped."""
    a.split = h.split_cores(max(a.server_cores), a.wrk_cores, server_share=3)
    dropped = [k for k in a.server_cores if k > len(a.split.server)]
    a.server_cores = [k for k in a.server_cores if k <= len(a.split.server)] or [
        len(a.split.server)]
    a.reference_cores = max(a.server_cores)
    if a.split.rest:
        # This script's own work (the probes, the idle connections, reading /proc) stays off
        # the servers' and wrk's cores.
        os.sched_setaffinity(0, a.split.rest)
        a.split.note += " (this script on those)"
    if not dropped:
        return ""
    return (f"server-core count{'s' if len(dropped) > 1 else ''} "
            f"{', '.join(map(str, dropped))} left out: this machine gives the servers at most "
            f"{len(a.split.server)} beside wrk's")


def main() -> int:
    started = time.monotonic()
    a = parse_args()
    netns = h.enter_network_namespace(a.netns)
    fd_limit = h.raise_fd_limit(max(65536, descriptors_needed(a)))
    if fd_limit < descriptors_needed(a):
        sys.exit(f"bench: the open-file limit is {fd_limit}; this run needs "
                 f"{descriptors_needed(a)} (--conns, --idle): raise the hard limit or run as root")
    dropped = place_on_cores(a)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = a.out or h.BENCH_DIR / "results" / (stamp + ("-smoke" if a.smoke else ""))
    out.mkdir(parents=True, exist_ok=True)
    work = h.new_workdir("tallyloom-bench-")
    h.log(a.split.note, "|", netns, "| results in", out)
    if dropped:
        h.log(dropped)
    if not a.binary.exists():
        sys.exit(f"bench: {a.binary} not built (bench/run builds it)")

    micro = run_micro(a, out)
    problems: list[str] = []
    try:
        threads, refused, body = probe_cores(a, work)
        for why in refused.values():
            h.log("left out:", why)
        a.cores = [c for c in a.cores if c not in refused]
        if not a.cores:
            sys.exit("bench: no core of the node to measure: " + " | ".join(refused.values()))
        if body is None:
            problems.append(f"{a.cores[0]}: GET /server_info did not answer 200")
            body = h.fallback_body()
        a.befores = before_names(a, work)
        cells = len(cell_order(a))
        minutes = cells * (a.seconds + CELL_OVERHEAD_S) / 60
        h.log(f"{cells} cells of {a.seconds} s: about {minutes:.0f} min of wrk cells")
        memory = [] if a.skip_memory else measure_memory(a, work, body)
        cells_started = time.monotonic()
        ticks0 = h.cpu_ticks(a.split.server), h.cpu_ticks(a.split.wrk)
        rows, cell_errors = run_cells_taking_turns(a, body, work)
        ticks1 = h.cpu_ticks(a.split.server), h.cpu_ticks(a.split.wrk)
        cells_took = time.monotonic() - cells_started
        problems += cell_errors
        empty, empty_note = measure_empty_reads(a, body, work)
    finally:
        h.remove_workdir(work)

    write_csv(out / "runs.csv", rows)
    write_csv(out / "empty_reads.csv", empty)
    write_csv(out / "memory.csv", memory)
    context = {
        "stamp": stamp, "smoke": a.smoke, "rounds": a.rounds, "seconds": a.seconds,
        "conns": a.conns, "paths": a.paths, "cores": a.split.note, "netns": netns,
        "server_cores": a.server_cores, "reference_cores": a.reference_cores,
        "server_cpus": a.split.server, "wrk_cpus": a.split.wrk, "dropped": dropped,
        "generator_bound": a.generator_bound, "kernel_hz": h.kernel_hz(),
        "fd_limit": fd_limit, "machine": h.machine_description(), "body_bytes": len(body),
        "threads": threads, "command": "bench/run " + " ".join(own_args()),
        "servers": server_names(a), "refused": refused, "empty_reads_note": empty_note,
        "took_s": round(time.monotonic() - started), "cells_took_s": round(cells_took),
        "steal_pct": {"servers": h.steal_pct(ticks0[0], ticks1[0]),
                      "wrk": h.steal_pct(ticks0[1], ticks1[1])},
    }
    summary = fg.summarise(rows, a.paths, a.conns, server_names(a), a.server_cores)
    fg.write_summary_csv(summary, out / "summary.csv")
    svgs = plots.draw(summary, out)
    tgts = targets.judge(summary, micro, memory, empty, empty_note, problems, refused,
                         context["kernel_hz"])
    text = report.markdown(context, summary, micro, memory, empty, tgts, problems)
    (out / "report.md").write_text(text)
    (out / "context.json").write_text(json.dumps(context, indent=2))
    if a.docs:
        report.update_docs(text, svgs)
    print(text)
    for p in problems:
        h.log("PROBLEM:", p)
    h.log("results in", out)
    return 1 if problems else 0


def write_csv(path: pathlib.Path, rows: list[dict]) -> None:
    if not rows:
        return
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)


if __name__ == "__main__":
    sys.exit(main())
