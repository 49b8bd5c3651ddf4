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
CORES = ("uring", "asio")
TITLE = {"uring": "io_uring core", "asio": "Asio core", "before": "before", "nginx": "nginx"}
DOCS_BEGIN = "<!-- bench:begin (written by bench/run; edit outside these markers) -->"
DOCS_END = "<!-- bench:end -->"
MIB = 1024

# "No worse than before": how far a paired ratio may stray from 1 in the worse direction before
# the figure counts as worse. The run's own noise decides (half the range of the per-round
# ratios); these floors hold when it moved less, or when there was one round only.
NOISE_FLOOR = {"server_cpu_us_per_req": 0.03, "rps": 0.03, "p99_us": 0.05}
MEMORY_NOISE = 0.05  # the memory run is one measurement per server: no spread to read
NOISE_RULE = (
    "A figure counts as worse than before's when the median of its per-round ratios to "
    "before is past 1, in the worse direction, by more than the run's noise: half the range "
    "of those per-round ratios (how far the same pair moved from round to round), never less "
    "than 3% for CPU per request and requests/s and 5% for p99 (the floor alone decides with "
    "one round). Memory is measured once per server: worse is more than 5% above before's.")
# "No empty read per request under load": fewer than one in a hundred requests.
EMPTY_READS_LIMIT = 0.01
# The io_uring core's own targets.
URING_NOPE_VS_NGINX = 0.9
URING_INFO_VS_BEFORE = 0.8
URING_PER_IDLE_CONNECTION_B = 256
URING_AFTER_CLOSE_KIB = 4 * MIB


def summarise(rows: list[dict], paths: list[str], conns: list[int], names: list[str]) -> dict:
    """Medians per (server, path, conns), and the medians of the per-round ratios of each of
    the node's servers to nginx and of each core to the earlier build, when it ran."""
    cells, by_round, ratios = {}, {}, {}
    for name in names:
        for path in paths:
            for c in conns:
                mine = [r for r in rows if r["server"] == name and r["path"] == path
                        and r["conns"] == c]
                by_round[(name, path, c)] = {r["round"]: r for r in mine}
                cells[(name, path, c)] = {m: statistics.median(r[m] for r in mine)
                                          for m in METRICS}
                cells[(name, path, c)]["requests"] = sum(r["requests"] for r in mine)
    for name in names:
        others = ([] if name == "nginx" else ["nginx"]) + (
            ["before"] if name in CORES and "before" in names else [])
        for other in others:
            for path in paths:
                for c in conns:
                    ratios[(name, other, path, c)] = paired_ratios(by_round[(name, path, c)],
                                                                   by_round[(other, path, c)])
    return {"names": names, "paths": paths, "conns": conns, "cells": cells, "ratios": ratios}


def paired_ratios(mine: dict[int, dict], other: dict[int, dict]) -> dict:
    """For each figure: the median of the per-round ratios and the ratios themselves."""
    rounds = sorted(set(mine) & set(other))
    out = {}
    for m in RATIOS:
        values = [mine[r][m] / other[r][m] if other[r][m] else float("inf") for r in rounds]
        out[m] = {"median": statistics.median(values), "rounds": values}
    return out


def noise_band(ratio: dict, metric: str) -> float:
    values = ratio["rounds"]
    return max(NOISE_FLOOR[metric], (max(values) - min(values)) / 2)


def write_summary_csv(summary: dict, path: pathlib.Path) -> None:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["server", "path", "conns", *METRICS, "requests"])
        for (name, p, c), v in summary["cells"].items():
            w.writerow([name, p, c, *(v[m] for m in METRICS), v["requests"]])
        w.writerow([])
        w.writerow(["ratio", "to", "path", "conns", *RATIOS])
        for (name, other, p, c), v in summary["ratios"].items():
            w.writerow([name, other, p, c, *(round(v[m]["median"], 3) for m in RATIOS)])


def plot(summary: dict, paths: list[str], conns: list[int],
         out: pathlib.Path) -> pathlib.Path | None:
    """requests/s against connections, every server and both paths, drawn by gnuplot."""
    names = summary["names"]
    dat = out / "rps.dat"
    columns = [(name, p) for p in paths for name in names]
    with open(dat, "w") as f:
        f.write("conns " + " ".join(f'"{TITLE[name]} GET {p}"' for name, p in columns) + "\n")
        for c in conns:
            f.write(f"{c} " + " ".join(f"{summary['cells'][(name, p, c)]['rps']:.0f}"
                                       for name, p in columns) + "\n")
    svg = out / "perf-rps.svg"
    if not shutil.which("gnuplot"):
        h.log("gnuplot not found: no plot")
        return None
    subprocess.run(["gnuplot", "-e", f"data='{dat}'; out='{svg}'; n={len(columns)}; "
                    f"k={len(names)}", str(h.BENCH_DIR / "plot.gp")], check=True)
    return svg


def snapshot_syscalls_ns(micro: dict[str, float]) -> float | None:
    """The sum of the Syscall/ benchmarks: the raw system calls one snapshot makes."""
    syscalls = [v for k, v in micro.items() if k.startswith("Syscall/") and "/items" not in k]
    return sum(syscalls) if syscalls else None


# ---------------------------------------------------------------- targets

URING_GROUP = "io_uring core: the targets of its issue"
ASIO_GROUP = "Asio core: no worse than before on every figure"
STANDING_GROUP = "Standing targets, each core"
RUN_GROUP = "The snapshot and the run"


def _ratio_text(r: dict) -> str:
    values = r["rounds"]
    spread = f" (rounds {min(values):.2f}–{max(values):.2f})" if len(values) > 1 else ""
    return f"{r['median']:.2f}{spread}"


def _memory_row(memory: list[dict], name: str) -> dict | None:
    return next((m for m in memory if m["server"] == name), None)


def _at(m: dict, want: int) -> str:
    return f"{m['conns']:,}" + ("" if m["conns"] == want else f"; the target is at {want:,}")


def uring_targets(summary: dict, memory: list[dict], empty: list[dict], empty_note: str,
                  refused: dict[str, str]) -> list[tuple]:
    g = URING_GROUP
    if "uring" not in summary["names"]:
        why = refused.get("uring", "not asked for (--cores)")
        return [(g, "the io_uring core measured", "", why, None)]
    out = []
    cells, ratios = summary["cells"], summary["ratios"]
    for c in (c for c in summary["conns"] if c in (64, 512)):
        if "/nope" in summary["paths"]:
            r = ratios[("uring", "nginx", "/nope", c)]["server_cpu_us_per_req"]
            o = cells[("uring", "/nope", c)]["server_cpu_us_per_req"]
            n = cells[("nginx", "/nope", c)]["server_cpu_us_per_req"]
            out.append((g, f"GET /nope CPU/req ≤ {URING_NOPE_VS_NGINX:g} × nginx (paired "
                        f"ratio), {c} conn", f"{URING_NOPE_VS_NGINX:.2f}",
                        f"{_ratio_text(r)} ({o:.2f} / {n:.2f} µs)",
                        r["median"] <= URING_NOPE_VS_NGINX))
    m = _memory_row(memory, "uring")
    if m:
        out.append((g, f"RSS per idle keep-alive connection ({_at(m, 10000)})",
                    f"{URING_PER_IDLE_CONNECTION_B} B", f"{m['per_conn_bytes']:.0f} B",
                    m["per_conn_bytes"] <= URING_PER_IDLE_CONNECTION_B))
        grown = m["after_kib"] - m["idle_kib"]
        out.append((g, "RSS after they close, over idle", f"{URING_AFTER_CLOSE_KIB / MIB:g} MiB",
                    f"{grown / MIB:.1f} MiB", grown <= URING_AFTER_CLOSE_KIB))
    if "/server_info" in summary["paths"]:
        for c in summary["conns"]:
            key = ("uring", "before", "/server_info", c)
            if key not in ratios:
                out.append((g, f"GET /server_info CPU/req ≤ {URING_INFO_VS_BEFORE:g} × before, "
                            f"{c} conn", "", "needs --before", None))
                continue
            cpu, p99 = ratios[key]["server_cpu_us_per_req"], ratios[key]["p99_us"]
            b = cells[("before", "/server_info", c)]["server_cpu_us_per_req"]
            o = cells[("uring", "/server_info", c)]["server_cpu_us_per_req"]
            out.append((g, f"GET /server_info CPU/req ≤ {URING_INFO_VS_BEFORE:g} × before "
                        f"(paired ratio), {c} conn", f"{URING_INFO_VS_BEFORE:.2f}",
                        f"{_ratio_text(cpu)} ({o:.2f} / {b:.2f} µs)",
                        cpu["median"] <= URING_INFO_VS_BEFORE))
            band = noise_band(p99, "p99_us")
            out.append((g, f"GET /server_info p99 ÷ before, no worse (paired ratio), {c} conn",
                        f"≤ {1 + band:.2f}", _ratio_text(p99), p99["median"] <= 1 + band))
    row = next((e for e in empty if e["server"] == "uring"), None)
    if row:
        per = row["empty"] / row["requests"] if row["requests"] else float("inf")
        out.append((g, f"empty reads per GET /nope request under load ({row['conns']} conn)",
                    f"< {EMPTY_READS_LIMIT:g}", f"{per:.4f} ({row['empty']} in "
                    f"{row['requests']:,})", per < EMPTY_READS_LIMIT))
    else:
        out.append((g, "empty reads per GET /nope request under load", "", empty_note, None))
    return out


def asio_targets(summary: dict, memory: list[dict], refused: dict[str, str]) -> list[tuple]:
    g = ASIO_GROUP
    if "asio" not in summary["names"]:
        return [(g, "the Asio core measured", "", refused.get("asio", "not asked for (--cores)"),
                 None)]
    if "before" not in summary["names"]:
        return [(g, "the Asio core against before", "", "needs --before", None)]
    out = []
    worse_up = (("server_cpu_us_per_req", "CPU/req"), ("p99_us", "p99"))
    for p in summary["paths"]:
        for c in summary["conns"]:
            r = summary["ratios"][("asio", "before", p, c)]
            for metric, what in worse_up:
                band = noise_band(r[metric], metric)
                out.append((g, f"GET {p} {what} ÷ before, {c} conn", f"≤ {1 + band:.2f}",
                            _ratio_text(r[metric]), r[metric]["median"] <= 1 + band))
            band = noise_band(r["rps"], "rps")
            out.append((g, f"GET {p} req/s ÷ before, {c} conn", f"≥ {1 - band:.2f}",
                        _ratio_text(r["rps"]), r["rps"]["median"] >= 1 - band))
    a, b = _memory_row(memory, "asio"), _memory_row(memory, "before")
    if a and b:
        for key, what, unit in (("per_conn_bytes", f"RSS per idle connection ({a['conns']:,})",
                                 "B"), ("idle_kib", "idle RSS", "KiB")):
            limit = b[key] * (1 + MEMORY_NOISE)
            shown = (lambda v: f"{v:.0f} B") if unit == "B" else (lambda v: f"{v / MIB:.1f} MiB")
            out.append((g, f"{what} ÷ before", f"≤ {shown(limit)}",
                        f"{shown(a[key])} against {shown(b[key])}", a[key] <= limit))
    return out


def standing_targets(summary: dict, micro: dict[str, float], memory: list[dict],
                     core: str) -> list[tuple]:
    """The targets every core of the node is held to. The io_uring core's /nope CPU at 64 and
    512 connections is among the targets of its own issue, so it is not repeated here."""
    g, who = STANDING_GROUP, TITLE[core]
    out = []
    cells, conns = summary["cells"], summary["conns"]
    syscalls_ns = snapshot_syscalls_ns(micro)
    snap_ns = micro.get("ServerInfo")
    syscalls_us = syscalls_ns / 1e3 if syscalls_ns is not None else None
    for c in conns:
        if (core, "/server_info", c) in cells:
            o = cells[(core, "/server_info", c)]["server_cpu_us_per_req"]
            n = cells[("nginx", "/server_info", c)]["server_cpu_us_per_req"]
            if syscalls_us is None:
                out.append((g, f"{who}: GET /server_info CPU/req, {c} conn",
                            "needs the system calls", f"{o:.2f} µs", None))
            else:
                limit = 1.3 * (n + syscalls_us)
                out.append((g, f"{who}: GET /server_info CPU/req ≤ 1.3 × (nginx + system "
                            f"calls), {c} conn", f"{limit:.2f} µs", f"{o:.2f} µs", o <= limit))
        # Targets that are a plain multiple of nginx's figure are judged by the paired ratio:
        # rounds differ more from each other than the two servers within a round do, so the
        # medians of the two servers' figures can come from different rounds.
        if (core, "/nope", c) in cells and not (core == "uring" and c in (64, 512)):
            o = cells[(core, "/nope", c)]["server_cpu_us_per_req"]
            n = cells[("nginx", "/nope", c)]["server_cpu_us_per_req"]
            r = summary["ratios"][(core, "nginx", "/nope", c)]["server_cpu_us_per_req"]
            limit = 0.9 if c in (64, 512) else 1.0
            out.append((g, f"{who}: GET /nope CPU/req ≤ {limit:g} × nginx (paired ratio), "
                        f"{c} conn", f"{limit:.2f}", f"{r['median']:.2f} ({o:.2f} / {n:.2f} µs)",
                        r["median"] <= limit))
    for c in (x for x in conns if x >= 64):
        if (core, "/nope", c) in cells:
            o, n = cells[(core, "/nope", c)]["p99_us"], cells[("nginx", "/nope", c)]["p99_us"]
            r = summary["ratios"][(core, "nginx", "/nope", c)]["p99_us"]["median"]
            out.append((g, f"{who}: GET /nope p99 ≤ 1.5 × nginx (paired ratio), {c} conn",
                        "1.50", f"{r:.2f} ({o:.0f} / {n:.0f} µs)", r <= 1.5))
        if (core, "/server_info", c) in cells:
            o = cells[(core, "/server_info", c)]["p99_us"]
            n = cells[("nginx", "/server_info", c)]["p99_us"]
            extra = (snap_ns or 0) / 1e3
            out.append((g, f"{who}: GET /server_info p99 ≤ 1.5 × nginx + snapshot, {c} conn",
                        f"{1.5 * n + extra:.0f} µs", f"{o:.0f} µs", o <= 1.5 * n + extra))
    m = _memory_row(memory, core)
    if m:
        per_conn, idle, after = mt.PER_IDLE_CONNECTION, mt.IDLE_RSS, mt.AFTER_CLOSE
        out.append((g, f"{who}: {per_conn.what} ({m['conns']:,})", per_conn.shown(),
                    f"{m['per_conn_bytes']:.0f} B", m["per_conn_bytes"] <= per_conn.limit))
        out.append((g, f"{who}: {idle.what}", idle.shown(), f"{m['idle_kib'] / MIB:.1f} MiB",
                    m["idle_kib"] <= idle.limit))
        out.append((g, f"{who}: {after.what}", after.shown(),
                    f"{(m['after_kib'] - m['idle_kib']) / MIB:.1f} MiB",
                    m["after_kib"] - m["idle_kib"] <= after.limit))
    return out


def targets(summary: dict, micro: dict[str, float], memory: list[dict], empty: list[dict],
            empty_note: str, problems: list[str],
            refused: dict[str, str]) -> list[tuple[str, str, str, str, bool | None]]:
    """(group, target, limit, measured, met) for every target; met is None when it can't be
    judged (a core left out, no earlier build, no perf)."""
    out = uring_targets(summary, memory, empty, empty_note, refused)
    out += asio_targets(summary, memory, refused)
    for core in (c for c in CORES if c in summary["names"]):
        out += standing_targets(summary, micro, memory, core)
    syscalls_ns, snap_ns = snapshot_syscalls_ns(micro), micro.get("ServerInfo")
    if snap_ns is not None and syscalls_ns:
        out.append((RUN_GROUP, "`ServerInfo()` ≤ 1.2 × its raw system calls",
                    f"{1.2 * syscalls_ns / 1e3:.2f} µs", f"{snap_ns / 1e3:.2f} µs",
                    snap_ns <= 1.2 * syscalls_ns))
    out.append((RUN_GROUP, "socket errors and unexpected statuses, every cell", "0",
                str(len(problems)), not problems))
    return out


# ---------------------------------------------------------------- the Markdown


def _fmt(v: float, digits: int = 0) -> str:
    return f"{v:,.{digits}f}"


def servers_line(context: dict) -> str:
    threads = context["threads"]
    said = {
        "uring": f"the io_uring core (`LOOM_CORE=uring`, {threads.get('uring')} threads)",
        "asio": f"the Asio core (`LOOM_CORE=asio`, the same binary, {threads.get('asio')} "
                "threads)",
        "before": f"before (the `--before` build, which has the Asio core only, "
                  f"{threads.get('before')} threads)",
        "nginx": f"nginx with {threads.get('nginx')} workers",
    }
    return ("- Servers, in each cell's order: " + "; ".join(said[n] for n in context["servers"])
            + f". JSON body {context['body_bytes']} bytes (nginx serves a static file of the "
            "same bytes); every server's stdout to /dev/null. Each core is checked at start by "
            "the io_uring rings the node holds (one per io thread on the io_uring core, none on "
            "the Asio core).")


def path_table(summary: dict, p: str) -> list[str]:
    cells, ratios = summary["cells"], summary["ratios"]
    lines = [f"### GET {p}", "",
             "| conns | server | req/s | p50 µs | p99 µs | CPU µs/req | user / kernel µs/req | "
             "CPU ÷ nginx | p99 ÷ nginx | req/s ÷ nginx | kernel ÷ nginx's CPU | server busy | "
             "wrk CPU |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c in summary["conns"]:
        n = cells[("nginx", p, c)]
        for name in summary["names"]:
            o = cells[(name, p, c)]
            if name == "nginx":
                vs = "| — | — | — | — |"
            else:
                r = ratios[(name, "nginx", p, c)]
                kernel = (f"{o['server_kernel_us_per_req'] / n['server_cpu_us_per_req']:.2f}"
                          if n["server_cpu_us_per_req"] else "—")
                vs = (f"| {r['server_cpu_us_per_req']['median']:.2f} | "
                      f"{r['p99_us']['median']:.2f} | {r['rps']['median']:.2f} | {kernel} |")
            lines.append(
                f"| {c} | {TITLE[name]} | {_fmt(o['rps'])} | {o['p50_us']:.0f} | "
                f"{o['p99_us']:.0f} | {o['server_cpu_us_per_req']:.2f} | "
                f"{o['server_user_us_per_req']:.2f} / {o['server_kernel_us_per_req']:.2f} "
                f"{vs} {o['server_cpu_pct']:.0f}% | {o['wrk_cpu_pct']:.0f}% |")
    return lines + [""]


def before_table(summary: dict) -> list[str]:
    cells, ratios = summary["cells"], summary["ratios"]
    lines = ["### Each core against before", "",
             "The earlier build (\"before\") ran beside both cores in every cell; ratios are "
             "medians of the per-round core/before pairs, with the range over the rounds.", "",
             "| path | conns | core | CPU µs/req before → core | ratio | p99 µs before → core | "
             "ratio | req/s before → core | ratio |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|"]
    for p in summary["paths"]:
        for c in summary["conns"]:
            for core in (x for x in CORES if x in summary["names"]):
                b, o, r = cells[("before", p, c)], cells[(core, p, c)], ratios[
                    (core, "before", p, c)]
                lines.append(
                    f"| {p} | {c} | {TITLE[core]} | {b['server_cpu_us_per_req']:.2f} → "
                    f"{o['server_cpu_us_per_req']:.2f} | "
                    f"{_ratio_text(r['server_cpu_us_per_req'])} | {b['p99_us']:.0f} → "
                    f"{o['p99_us']:.0f} | {_ratio_text(r['p99_us'])} | {_fmt(b['rps'])} → "
                    f"{_fmt(o['rps'])} | {_ratio_text(r['rps'])} |")
    return lines + [""]


def empty_reads_table(empty: list[dict], note: str) -> list[str]:
    lines = ["### Reads that come back empty under load", ""]
    if not empty:
        return lines + [f"Empty reads {note}.", ""]
    titles = [k for k in empty[0] if k not in ("server", "conns", "requests", "empty")]
    lines += ["`perf stat` on each server's processes over one GET /nope cell of its own at "
              f"{empty[0]['conns']} connections, apart from the timed cells (tracepoints cost "
              "CPU): system calls that returned -EAGAIN (-11), and io_uring completions with "
              "that result (a multishot receive that finds nothing completes nothing: it waits "
              "in the kernel, at no system call)." + (f" Note: {note}." if note else ""), "",
              "| server | requests | " + " | ".join(titles) + " | empty reads per request |",
              "|---|---:|" + "---:|" * len(titles) + "---:|"]
    for e in empty:
        per = e["empty"] / e["requests"] if e["requests"] else float("inf")
        lines.append(f"| {TITLE[e['server']]} | {_fmt(e['requests'])} | "
                     + " | ".join(_fmt(e[t]) for t in titles) + f" | {per:.4f} |")
    return lines + [""]


def markdown(context: dict, summary: dict, micro: dict[str, float], memory: list[dict],
             empty: list[dict], tgts: list, problems: list[str]) -> str:
    m = context["machine"]
    order = ", ".join(TITLE[n] for n in context["servers"])
    lines = [
        f"Run `{context['command'].strip()}` of {context['stamp']}"
        f"{' (smoke)' if context['smoke'] else ''}: {context['rounds']} round(s) of "
        f"{context['seconds']:g} s cells, each cell taken in turn by {order}; medians over "
        "the rounds, ratios are medians of the per-round pairs.",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores ({m['virtualisation']}), {m['memory']}, "
        f"Linux {m['kernel']}; {m['compiler']}; {m['nginx']}; {m['wrk']}.",
        f"- Cores: {context['cores']}; {context['netns']}; open-file limit {context['fd_limit']}.",
        servers_line(context),
    ]
    for why in context["refused"].values():
        lines.append(f"- **Left out**: {why}")
    lines.append("")
    for p in summary["paths"]:
        lines += path_table(summary, p)
    lines += ["\"kernel ÷ nginx's CPU\" is the ratio to nginx a server would reach if its user "
              "space cost nothing: how far work of our own can go. \"server busy\" is the "
              "server's CPU time over the cell's length and its cores; \"wrk CPU\" is wrk's over "
              "the length and its threads: near 100% the cell measures wrk, not the server.", ""]
    if "before" in summary["names"]:
        lines += before_table(summary)
    if memory:
        lines += ["### Memory", "",
                  "| server | idle RSS | RSS with idle conns | per conn | after they close |"
                  " PSS with idle conns |",
                  "|---|---:|---:|---:|---:|---:|"]
        for r in memory:
            lines.append(
                f"| {TITLE[r['server']]} | {r['idle_kib'] / MIB:.1f} MiB | "
                f"{r['held_kib'] / MIB:.1f} MiB ({r['conns']:,}) | {r['per_conn_bytes']:.0f} B | "
                f"{r['after_kib'] / MIB:.1f} MiB | {r['held_pss_kib'] / MIB:.1f} MiB |")
        lines += ["", "nginx figures add up its master and workers (RSS counts shared pages "
                  "once per process; PSS shares them out).", ""]
    lines += empty_reads_table(empty, context["empty_reads_note"])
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
    lines.append("### Targets")
    group = None
    for g, name, limit, measured, met in tgts:
        if g != group:
            group = g
            lines += ["", f"#### {g}", ""]
            if g == ASIO_GROUP:
                lines += [NOISE_RULE, ""]
            lines += ["| target | limit | measured | met |", "|---|---:|---:|:---:|"]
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
