#!/usr/bin/env python3
"""Our node on each of its serving cores (io_uring and Asio, the same binary), an earlier
build of it when given, and nginx, on the same cores in one interleaved run: wrk cells
(requests/s, p50/p99, server CPU per request, wrk's CPU), memory with 10,000 idle keep-alive
connections, the reads that come back empty under load (perf), the snapshot's system calls from
the micro-benchmarks, the targets, a CSV, a plot and a Markdown report.
Run it through bench/run, which builds the release binary first."""

from __future__ import annotations

import argparse
import csv
import datetime
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import empty_reads as er  # noqa: E402
import harness as h  # noqa: E402
import report  # noqa: E402

CORES = ("uring", "asio")  # the values of LOOM_CORE, and the servers' names in the figures

# What each path must answer: wrk counts every status above 399 as a "status error".
EXPECT_ALL_ERROR_STATUS = {"/server_info": False, "/nope": True}


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--smoke", action="store_true",
                   help="a few seconds: one round, short small cells, 500 idle connections")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=int, default=10, help="length of one wrk cell, whole seconds")
    p.add_argument("--conns", default="1,64,512")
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
                   help="write docs/PERFORMANCE.md and docs/perf-rps.svg (default: on unless "
                        "--smoke)")
    p.add_argument("--server-cores", type=int, default=4)
    p.add_argument("--wrk-cores", type=int, default=4)
    p.add_argument("--skip-memory", action="store_true")
    p.add_argument("--skip-micro", action="store_true")
    a = p.parse_args()
    if a.smoke:
        a.rounds, a.seconds, a.conns, a.idle = 1, 1, "1,16", 500
    if a.docs is None:
        a.docs = not a.smoke
    a.conns = [int(c) for c in a.conns.split(",")]
    a.paths = a.paths.split(",")
    a.cores = [c for c in a.cores.split(",") if c]
    if not a.cores or any(c not in CORES for c in a.cores) or len(set(a.cores)) < len(a.cores):
        p.error(f"--cores: one or more of {', '.join(CORES)}, each once")
    return a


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
                 stdout=None, env: dict[str, str] | None = None) -> h.Server:
    """nginx, the earlier build (which has the Asio core only: LOOM_CORE is taken away from
    it), or this build on the core name forces."""
    if name == "nginx":
        return h.start_nginx(a.split.server, body, work)
    stdout = stdout or open(os.devnull, "wb")
    if name == "before":
        return h.start_node(a.before, a.split.server, stdout, work, name,
                            {"LOOM_CORE": None, **(env or {})})
    return h.start_node(a.binary, a.split.server, stdout, work, name,
                        {"LOOM_CORE": name, **(env or {})})


def server_names(a: argparse.Namespace) -> list[str]:
    """In the order each cell measures them."""
    return a.cores + (["before"] if a.before else []) + ["nginx"]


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
            node = start_server(a, core, work, None, open(said, "wb"), {"LOOM_MODE": "debug"})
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


def measure_memory(a: argparse.Namespace, work: pathlib.Path, body: bytes) -> list[dict]:
    rows = []
    for name in server_names(a):
        server = start_server(a, name, work, body)
        try:
            time.sleep(0.5)
            pids = server.pids()
            sockets0 = h.open_sockets(pids)
            idle = h.rss_kib(pids)
            conns = h.IdleConnections(server.port, a.idle)
            time.sleep(0.5)
            held, held_pss = h.rss_kib(pids), h.pss_kib(pids)
            conns.close()
            h.wait_for_sockets(pids, sockets0)
            time.sleep(1)
            after = h.rss_kib(pids)
            rows.append({"server": name, "idle_kib": idle, "held_kib": held,
                         "held_pss_kib": held_pss, "after_kib": after, "conns": a.idle,
                         "per_conn_bytes": (held - idle) * 1024 / a.idle,
                         "threads": sum(h.threads(p) for p in pids)})
            h.log(f"memory {name}: idle {idle} KiB, {a.idle} idle connections {held} KiB, "
                  f"after close {after} KiB")
        finally:
            server.stop()
    return rows


# ---------------------------------------------------------------- wrk cells


def run_cells(a: argparse.Namespace, servers: list[h.Server], body: bytes,
              first_round: int = 1) -> tuple[list[dict], list[str]]:
    """Every cell on every server in turn. Our builds listen on the same port, so only one of
    them runs at a time: each cell starts the one it measures."""
    rows, problems = [], []
    for rnd in range(first_round, first_round + a.rounds):
        for path in a.paths:
            for conns in a.conns:
                for server in servers:
                    problems += h.check_answers(server.port, body)
                    pids = server.pids()
                    user0, kernel0 = h.cpu_split(pids)
                    r = h.run_wrk(a.split.wrk, conns, a.seconds,
                                  f"http://127.0.0.1:{server.port}{path}")
                    user1, kernel1 = h.cpu_split(pids)
                    user, kernel = user1 - user0, kernel1 - kernel0
                    cpu = user + kernel
                    problems += h.check_answers(server.port, body)
                    row = {
                        "round": rnd, "server": server.name, "path": path, "conns": conns,
                        "requests": r.requests, "seconds": round(r.seconds, 3),
                        "rps": round(r.rps, 1), "p50_us": r.p50_us, "p99_us": r.p99_us,
                        "server_cpu_us_per_req": per_request(cpu, r.requests),
                        "server_user_us_per_req": per_request(user, r.requests),
                        "server_kernel_us_per_req": per_request(kernel, r.requests),
                        "server_cpu_pct": round(cpu / (r.seconds * len(a.split.server)) * 100, 1),
                        "wrk_cpu_pct": round(r.wrk_cpu_s / (r.seconds * r.wrk_threads) * 100, 1),
                        **{f"err_{k}": v for k, v in r.errors.items()},
                    }
                    rows.append(row)
                    problems += cell_problems(row)
                    h.log(f"round {rnd} {server.name:6} {path:12} c={conns:<4} "
                          f"{row['rps']:>10.0f} req/s  p50 {r.p50_us:>7.0f} µs  p99 "
                          f"{r.p99_us:>7.0f} µs  cpu {row['server_cpu_us_per_req']:>6.2f} µs/req  "
                          f"wrk {row['wrk_cpu_pct']:.0f}%")
    return rows, problems


def run_cells_taking_turns(a: argparse.Namespace, nginx: h.Server, body: bytes,
                           work: pathlib.Path) -> tuple[list[dict], list[str]]:
    """Every cell on every server in turn. The node's cores and builds listen on the same port,
    so they take turns: each cell starts the one it measures, then stops it."""
    rows, problems = [], []
    for rnd in range(1, a.rounds + 1):
        for path in a.paths:
            for conns in a.conns:
                for name in server_names(a):
                    server = nginx if name == "nginx" else start_server(a, name, work, body)
                    try:
                        one = argparse.Namespace(**{**vars(a), "rounds": 1, "paths": [path],
                                                    "conns": [conns]})
                        got, trouble = run_cells(one, [server], body, first_round=rnd)
                    finally:
                        if server is not nginx:
                            server.stop()
                    rows += got
                    problems += trouble
    return rows, problems


def measure_empty_reads(a: argparse.Namespace, nginx: h.Server, body: bytes,
                        work: pathlib.Path) -> tuple[list[dict], str]:
    """One GET /nope cell per server under perf, apart from the timed cells (perf's
    tracepoints cost CPU of their own). Returns the rows and a note for the report."""
    if a.empty_reads is False or (a.empty_reads is None and a.smoke):
        return [], "not counted (--no-empty-reads; --smoke leaves it out unless asked)"
    events, note = er.usable_events(work)
    if not events:
        return [], "not counted: " + note
    rows = []
    for name in server_names(a):
        server = nginx if name == "nginx" else start_server(a, name, work, body)
        try:
            url = f"http://127.0.0.1:{server.port}/nope"
            counts, r = er.count(server.pids(), events, work, lambda: h.run_wrk(
                a.split.wrk, a.empty_reads_conns, a.seconds, url))
        finally:
            if server is not nginx:
                server.stop()
        rows.append({"server": name, "conns": a.empty_reads_conns, "requests": r.requests,
                     **counts, "empty": sum(counts.values())})
        h.log(f"empty reads {name}: {sum(counts.values())} in {r.requests} requests "
              f"({counts})")
    return rows, note


def per_request(seconds: float, requests: int) -> float:
    return round(seconds / requests * 1e6, 3) if requests else 0


def cell_problems(row: dict) -> list[str]:
    where = f"{row['server']} {row['path']} c={row['conns']} round {row['round']}"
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


def main() -> int:
    a = parse_args()
    netns = h.enter_network_namespace(a.netns)
    fd_limit = h.raise_fd_limit()
    a.split = h.split_cores(a.server_cores, a.wrk_cores)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = a.out or h.BENCH_DIR / "results" / (stamp + ("-smoke" if a.smoke else ""))
    out.mkdir(parents=True, exist_ok=True)
    work = h.new_workdir("tallyloom-bench-")
    h.log(a.split.note, "|", netns, "| results in", out)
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
        if a.before:
            before = start_server(a, "before", work, body)
            threads["before"] = h.threads(before.proc.pid)
            before.stop()
        memory = [] if a.skip_memory else measure_memory(a, work, body)
        nginx = h.start_nginx(a.split.server, body, work)
        threads["nginx"] = len(nginx.pids()) - 1
        try:
            rows, cell_errors = run_cells_taking_turns(a, nginx, body, work)
            problems += cell_errors
            empty, empty_note = measure_empty_reads(a, nginx, body, work)
        finally:
            nginx.stop()
    finally:
        h.remove_workdir(work)

    with open(out / "runs.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    if empty:
        with open(out / "empty_reads.csv", "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(empty[0].keys()))
            w.writeheader()
            w.writerows(empty)
    context = {
        "stamp": stamp, "smoke": a.smoke, "rounds": a.rounds, "seconds": a.seconds,
        "conns": a.conns, "paths": a.paths, "cores": a.split.note, "netns": netns,
        "fd_limit": fd_limit, "machine": h.machine_description(), "body_bytes": len(body),
        "threads": threads, "command": "bench/run " + " ".join(own_args()),
        "servers": server_names(a), "refused": refused, "empty_reads_note": empty_note,
    }
    summary = report.summarise(rows, a.paths, a.conns, server_names(a))
    report.write_summary_csv(summary, out / "summary.csv")
    svg = report.plot(summary, a.paths, a.conns, out)
    targets = report.targets(summary, micro, memory, empty, empty_note, problems, refused)
    text = report.markdown(context, summary, micro, memory, empty, targets, problems)
    (out / "report.md").write_text(text)
    (out / "context.json").write_text(json.dumps(context, indent=2))
    if a.docs:
        report.update_docs(text, svg)
    print(text)
    for p in problems:
        h.log("PROBLEM:", p)
    h.log("results in", out)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
