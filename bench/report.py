"""Turns the rows of one comparison run into medians, paired ratios, target checks, a CSV, a
gnuplot SVG and the Markdown that docs/PERFORMANCE.md shows."""

from __future__ import annotations

import csv
import pathlib
import re
import shutil
import statistics
import subprocess

import harness as h
import memory_targets as mt

METRICS = ("rps", "p50_us", "p99_us", "server_cpu_us_per_req", "server_user_us_per_req",
           "server_kernel_us_per_req", "server_cpu_pct", "wrk_cpu_pct")
RATIOS = ("rps", "p99_us", "server_cpu_us_per_req")
DOCS_BEGIN = "<!-- bench:begin (written by bench/run; edit outside these markers) -->"
DOCS_END = "<!-- bench:end -->"
MIB = 1024


def summarise(rows: list[dict], paths: list[str], conns: list[int], before: bool = False) -> dict:
    """Medians per (server, path, conns) and medians of the per-round ratios ours/nginx (and
    ours/before, when an earlier build ran beside ours)."""
    cells, ratios, since = {}, {}, {}
    names = ("ours", "before", "nginx") if before else ("ours", "nginx")
    for path in paths:
        for c in conns:
            by_server = {}
            for name in names:
                mine = [r for r in rows if r["server"] == name and r["path"] == path
                        and r["conns"] == c]
                by_server[name] = mine
                cells[(name, path, c)] = {m: statistics.median(r[m] for r in mine)
                                          for m in METRICS}
                cells[(name, path, c)]["requests"] = sum(r["requests"] for r in mine)
            ratios[(path, c)] = paired_ratios(by_server["ours"], by_server["nginx"])
            if before:
                since[(path, c)] = paired_ratios(by_server["ours"], by_server["before"])
    return {"cells": cells, "ratios": ratios, "since": since}


def paired_ratios(ours: list[dict], other: list[dict]) -> dict:
    pairs = list(zip(ours, other))
    return {m: statistics.median(o[m] / n[m] if n[m] else float("inf") for o, n in pairs)
            for m in RATIOS}


def write_summary_csv(summary: dict, path: pathlib.Path) -> None:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["server", "path", "conns", *METRICS, "requests"])
        for (name, p, c), v in summary["cells"].items():
            w.writerow([name, p, c, *(v[m] for m in METRICS), v["requests"]])
        w.writerow([])
        w.writerow(["ratio ours/nginx", "path", "conns", *RATIOS])
        for (p, c), v in summary["ratios"].items():
            w.writerow(["", p, c, *(round(v[m], 3) for m in RATIOS)])


def plot(summary: dict, paths: list[str], conns: list[int],
         out: pathlib.Path) -> pathlib.Path | None:
    """requests/s against connections, both servers and both paths, drawn by gnuplot."""
    dat = out / "rps.dat"
    columns = [(name, p) for p in paths for name in ("ours", "nginx")]
    with open(dat, "w") as f:
        f.write("conns " + " ".join(f'"{name} GET {p}"' for name, p in columns) + "\n")
        for c in conns:
            f.write(f"{c} " + " ".join(f"{summary['cells'][(name, p, c)]['rps']:.0f}"
                                       for name, p in columns) + "\n")
    svg = out / "perf-rps.svg"
    if not shutil.which("gnuplot"):
        h.log("gnuplot not found: no plot")
        return None
    subprocess.run(["gnuplot", "-e", f"data='{dat}'; out='{svg}'; n={len(columns)}",
                    str(h.BENCH_DIR / "plot.gp")], check=True)
    return svg


def snapshot_syscalls_ns(micro: dict[str, float]) -> float | None:
    """The sum of the Syscall/ benchmarks: the raw system calls one snapshot makes."""
    syscalls = [v for k, v in micro.items() if k.startswith("Syscall/") and "/items" not in k]
    return sum(syscalls) if syscalls else None


def targets(summary: dict, micro: dict[str, float], memory: list[dict],
            problems: list[str]) -> list[tuple[str, str, str, bool | None]]:
    """(target, limit, measured, met) for every target; met is None when it can't be judged."""
    out = []
    cells, ratios = summary["cells"], summary["ratios"]
    conns = sorted({c for (_, _, c) in cells})
    syscalls_ns = snapshot_syscalls_ns(micro)
    snap_ns = micro.get("ServerInfo")
    syscalls_us = syscalls_ns / 1e3 if syscalls_ns is not None else None
    if snap_ns is not None and syscalls_ns:
        out.append(("`ServerInfo()` ≤ 1.2 × its raw system calls",
                    f"{1.2 * syscalls_ns / 1e3:.2f} µs", f"{snap_ns / 1e3:.2f} µs",
                    snap_ns <= 1.2 * syscalls_ns))
    for c in conns:
        if ("ours", "/server_info", c) in cells:
            o = cells[("ours", "/server_info", c)]["server_cpu_us_per_req"]
            n = cells[("nginx", "/server_info", c)]["server_cpu_us_per_req"]
            if syscalls_us is None:
                out.append((f"GET /server_info CPU/req, {c} conn", "needs the system calls",
                            f"{o:.2f} µs", None))
            else:
                limit = 1.3 * (n + syscalls_us)
                out.append((f"GET /server_info CPU/req ≤ 1.3 × (nginx + system calls), {c} conn",
                            f"{limit:.2f} µs", f"{o:.2f} µs", o <= limit))
        # Targets that are a plain multiple of nginx's figure are judged by the paired ratio:
        # rounds differ more from each other than the two servers within a round do, so the
        # medians of the two servers' figures can come from different rounds.
        if ("ours", "/nope", c) in cells:
            o = cells[("ours", "/nope", c)]["server_cpu_us_per_req"]
            n = cells[("nginx", "/nope", c)]["server_cpu_us_per_req"]
            r = ratios[("/nope", c)]["server_cpu_us_per_req"]
            limit = 0.9 if c in (64, 512) else 1.0
            out.append((f"GET /nope CPU/req ≤ {limit:g} × nginx (paired ratio), {c} conn",
                        f"{limit:.2f}", f"{r:.2f} ({o:.2f} / {n:.2f} µs)", r <= limit))
    for c in (x for x in conns if x >= 64):
        if ("ours", "/nope", c) in cells:
            o, n = cells[("ours", "/nope", c)]["p99_us"], cells[("nginx", "/nope", c)]["p99_us"]
            r = ratios[("/nope", c)]["p99_us"]
            out.append((f"GET /nope p99 ≤ 1.5 × nginx (paired ratio), {c} conn", "1.50",
                        f"{r:.2f} ({o:.0f} / {n:.0f} µs)", r <= 1.5))
        if ("ours", "/server_info", c) in cells:
            o = cells[("ours", "/server_info", c)]["p99_us"]
            n = cells[("nginx", "/server_info", c)]["p99_us"]
            extra = (snap_ns or 0) / 1e3
            out.append((f"GET /server_info p99 ≤ 1.5 × nginx + snapshot, {c} conn",
                        f"{1.5 * n + extra:.0f} µs", f"{o:.0f} µs", o <= 1.5 * n + extra))
    for m in memory:
        if m["server"] != "ours":
            continue
        per_conn, idle, after = mt.PER_IDLE_CONNECTION, mt.IDLE_RSS, mt.AFTER_CLOSE
        out.append((f"{per_conn.what} ({m['conns']})", per_conn.shown(),
                    f"{m['per_conn_bytes']:.0f} B", m["per_conn_bytes"] <= per_conn.limit))
        out.append((idle.what, idle.shown(), f"{m['idle_kib'] / MIB:.1f} MiB",
                    m["idle_kib"] <= idle.limit))
        out.append((after.what, after.shown(),
                    f"{(m['after_kib'] - m['idle_kib']) / MIB:.1f} MiB",
                    m["after_kib"] - m["idle_kib"] <= after.limit))
    # Against an earlier build measured in the same run: nothing may get worse beyond the noise
    # of paired rounds.
    for (p, c), r in summary.get("since", {}).items():
        if p == "/server_info":
            out.append((f"GET /server_info CPU/req ≤ before (paired ratio), {c} conn", "1.03",
                        f"{r['server_cpu_us_per_req']:.2f}", r["server_cpu_us_per_req"] <= 1.03))
        if c >= 64:
            out.append((f"GET {p} p99 ≤ before (paired ratio), {c} conn", "1.05",
                        f"{r['p99_us']:.2f}", r["p99_us"] <= 1.05))
    out.append(("socket errors and unexpected statuses, every cell", "0", str(len(problems)),
                not problems))
    return out


def _fmt(v: float, digits: int = 0) -> str:
    return f"{v:,.{digits}f}"


def cpu_split_table(cells: dict, paths: list[str], conns: list[int]) -> list[str]:
    """CPU per request parted into user space and kernel. The last column is the ratio to
    nginx that ours would reach if its user space cost nothing: how far work of our own can go."""
    lines = ["### Where the CPU of a request goes", "",
             "| path | conns | user µs/req ours / nginx | kernel µs/req ours / nginx | "
             "ours' kernel / nginx's whole |",
             "|---|---:|---:|---:|---:|"]
    for p in paths:
        for c in conns:
            o, n = cells[("ours", p, c)], cells[("nginx", p, c)]
            if not n["server_cpu_us_per_req"]:
                continue
            lines.append(
                f"| {p} | {c} | {o['server_user_us_per_req']:.2f} / "
                f"{n['server_user_us_per_req']:.2f} | {o['server_kernel_us_per_req']:.2f} / "
                f"{n['server_kernel_us_per_req']:.2f} | "
                f"{o['server_kernel_us_per_req'] / n['server_cpu_us_per_req']:.2f} |")
    return lines + [""]


def markdown(context: dict, summary: dict, micro: dict[str, float], memory: list[dict],
             tgts: list, problems: list[str], paths: list[str], conns: list[int]) -> str:
    m = context["machine"]
    lines = [
        f"Run `{context['command'].strip()}` of {context['stamp']}"
        f"{' (smoke)' if context['smoke'] else ''}: {context['rounds']} round(s) of "
        f"{context['seconds']:g} s cells, interleaved ours, nginx, ours, nginx, ...; medians over "
        "the rounds, ratios are medians of the per-round ours/nginx pairs.",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores ({m['virtualisation']}), {m['memory']}, "
        f"Linux {m['kernel']}; {m['compiler']}; {m['nginx']}; {m['wrk']}.",
        f"- Cores: {context['cores']}; {context['netns']}; open-file limit {context['fd_limit']}.",
        f"- Servers: ours with {context['threads']['ours']} threads, nginx with "
        f"{context['threads']['nginx']} workers; JSON body {context['body_bytes']} bytes "
        "(nginx serves a static file of the same bytes); both servers' stdout to /dev/null.",
        "",
    ]
    cells, ratios = summary["cells"], summary["ratios"]
    for p in paths:
        lines += [f"### GET {p}", "",
                  "| conns | req/s ours | req/s nginx | ratio | p50 µs ours / nginx | "
                  "p99 µs ours / nginx | p99 ratio | CPU µs/req ours | CPU µs/req nginx | "
                  "CPU ratio | server busy ours / nginx | wrk CPU ours / nginx |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for c in conns:
            o, n, r = cells[("ours", p, c)], cells[("nginx", p, c)], ratios[(p, c)]
            lines.append(
                f"| {c} | {_fmt(o['rps'])} | {_fmt(n['rps'])} | {r['rps']:.2f} | "
                f"{o['p50_us']:.0f} / {n['p50_us']:.0f} | {o['p99_us']:.0f} / {n['p99_us']:.0f} | "
                f"{r['p99_us']:.2f} | {o['server_cpu_us_per_req']:.2f} | "
                f"{n['server_cpu_us_per_req']:.2f} | {r['server_cpu_us_per_req']:.2f} | "
                f"{o['server_cpu_pct']:.0f}% / {n['server_cpu_pct']:.0f}% | "
                f"{o['wrk_cpu_pct']:.0f}% / {n['wrk_cpu_pct']:.0f}% |")
        lines.append("")
    if summary.get("since"):
        lines += ["### Before and after", "",
                  "The earlier build (\"before\") ran beside ours in every cell; ratios are "
                  "medians of the per-round ours/before pairs.", "",
                  "| path | conns | CPU µs/req before → ours | ratio | p99 µs before → ours | "
                  "ratio | req/s before → ours |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for (p, c), r in summary["since"].items():
            b, o = cells[("before", p, c)], cells[("ours", p, c)]
            lines.append(
                f"| {p} | {c} | {b['server_cpu_us_per_req']:.2f} → "
                f"{o['server_cpu_us_per_req']:.2f} | {r['server_cpu_us_per_req']:.2f} | "
                f"{b['p99_us']:.0f} → {o['p99_us']:.0f} | {r['p99_us']:.2f} | "
                f"{_fmt(b['rps'])} → {_fmt(o['rps'])} |")
        lines.append("")
    lines += cpu_split_table(cells, paths, conns)
    lines += ["\"server busy\" is the server's CPU time over the cell's length and its cores; "
              "\"wrk CPU\" is wrk's over the length and its threads: near 100% the cell measures "
              "wrk, not the server.", ""]
    if memory:
        lines += ["### Memory", "",
                  "| server | idle RSS | RSS with idle conns | per conn | after they close |"
                  " PSS with idle conns |",
                  "|---|---:|---:|---:|---:|---:|"]
        for r in memory:
            lines.append(
                f"| {r['server']} | {r['idle_kib'] / MIB:.1f} MiB | {r['held_kib'] / MIB:.1f} MiB "
                f"({r['conns']:,}) | {r['per_conn_bytes']:.0f} B | {r['after_kib'] / MIB:.1f} MiB |"
                f" {r['held_pss_kib'] / MIB:.1f} MiB |")
        lines += ["", "nginx figures add up its master and workers (RSS counts shared pages "
                  "once per process; PSS shares them out).", ""]
    if micro:
        lines += ["### Micro-benchmarks (one server core, median of the repetitions)", "",
                  "| benchmark | time | rate |", "|---|---:|---:|"]
        for k, v in micro.items():
            if k.endswith("/items_per_second"):
                continue
            rate = micro.get(k + "/items_per_second")
            lines.append(f"| {k} | {v / 1e3:.3f} µs | "
                         f"{_fmt(rate) + ' /s' if rate else ''} |")
        syscalls = snapshot_syscalls_ns(micro)
        if syscalls:
            lines += ["", f"The snapshot's system calls (sum of the `Syscall/` benchmarks): "
                      f"{syscalls / 1e3:.2f} µs."]
        lines.append("")
    lines += ["### Targets", "", "| target | limit | measured | met |", "|---|---:|---:|:---:|"]
    for name, limit, measured, met in tgts:
        mark = "n/a" if met is None else ("yes" if met else "**no**")
        lines.append(f"| {name} | {limit} | {measured} | {mark} |")
    lines.append("")
    if problems:
        lines += ["Problems seen:", ""] + [f"- {p}" for p in problems[:50]] + [""]
    lines += ["![requests/s against connections](perf-rps.svg)", ""]
    return "\n".join(lines)


def update_docs(text: str, svg: pathlib.Path | None) -> None:
    """Replaces the generated part of docs/PERFORMANCE.md; the prose around it is kept."""
    doc = h.ROOT / "docs" / "PERFORMANCE.md"
    if svg:
        shutil.copyfile(svg, h.ROOT / "docs" / "perf-rps.svg")
    block = f"{DOCS_BEGIN}\n{text}\n{DOCS_END}"
    old = doc.read_text() if doc.exists() else f"# Performance\n\n{DOCS_BEGIN}\n{DOCS_END}\n"
    if DOCS_BEGIN not in old:
        old += f"\n{DOCS_BEGIN}\n{DOCS_END}\n"
    new = re.sub(re.escape(DOCS_BEGIN) + ".*?" + re.escape(DOCS_END), lambda _: block, old,
                 flags=re.S)
    doc.write_text(new)
    h.log("updated", doc)
