"""The Markdown of one comparison run, the report that docs/PERFORMANCE.md shows between its
markers: the cost curve, who was the limit in each cell, the cells in full on the reference
server cores, before against now, memory, empty reads, the micro-benchmarks and the targets."""

from __future__ import annotations

import pathlib
import re
import shutil

import figures as fg
import harness as h
import targets as tg
from figures import CORES, TITLE

DOCS_BEGIN = "<!-- bench:begin (written by bench/run; edit outside these markers) -->"
DOCS_END = "<!-- bench:end -->"
MIB = 1024
BOUND = "‡"  # marks a figure with a round where wrk was the limit


def _fmt(v: float, digits: int = 0) -> str:
    return f"{v:,.{digits}f}"


def latency(us: float) -> str:
    if us < 1000:
        return f"{us:.0f} µs"
    return f"{us / 1000:.1f} ms" if us < 100_000 else f"{us / 1000:,.0f} ms"


def cores_word(k: int | list[int]) -> str:
    """ "1 server core", "4 server cores", "1, 2 and 4 server cores"."""
    ks = [k] if isinstance(k, int) else k
    counts = ", ".join(map(str, ks[:-1])) + " and " + str(ks[-1]) if len(ks) > 1 else str(ks[0])
    return f"{counts} server core{'s' if len(ks) > 1 or ks[0] > 1 else ''}"


def _mark(cell: dict) -> str:
    return BOUND if cell["bound_rounds"] else ""


# ---------------------------------------------------------------- the run


def servers_line(context: dict, summary: dict) -> str:
    def threads(name: str) -> str:
        by_k = []
        for k in summary["server_cores"]:
            rows = [r for key, rounds in summary["by_round"].items()
                    if key[0] == name and key[3] == k for r in rounds.values()]
            by_k.append(str(max(r["server_threads"] for r in rows)) if rows else "?")
        return "/".join(by_k)

    ks = "/".join(map(str, summary["server_cores"]))
    workers = "a worker" if ks == "1" else f"{ks} workers"
    said = {
        "uring": f"the io_uring core (`LOOM_CORE=uring`, {threads('uring')} threads)",
        "asio": f"the Asio core (`LOOM_CORE=asio`, the same binary, {threads('asio')} threads)",
        "before": f"before (the `--before` build, started without `LOOM_CORE`: it has one "
                  f"core, {threads('before')} threads)",
        "before-uring": f"before on its io_uring core (the `--before` build, `LOOM_CORE=uring`, "
                        f"{threads('before-uring')} threads)",
        "before-asio": f"before on its Asio core (`LOOM_CORE=asio`, {threads('before-asio')} "
                       "threads)",
        "nginx": f"nginx (master and {workers}, {threads('nginx')} threads)",
    }
    return (f"- Servers, in each cell's order, with their threads on "
            f"{cores_word(summary['server_cores'])}: "
            + "; ".join(said[n] for n in context["servers"])
            + f". JSON body {context['body_bytes']} bytes (nginx serves a static file of the "
            "same bytes); every server's stdout to /dev/null. Each core is checked at start by "
            "the io_uring rings the node holds (one per io thread on the io_uring core, checked "
            "in every cell against its server cores; none on the Asio core).")


def header(context: dict, summary: dict) -> list[str]:
    m = context["machine"]
    order = ", ".join(TITLE[n] for n in context["servers"])
    cpus, ks = context["server_cpus"], summary["server_cores"]
    on = "; ".join(f"{k} on {h.CoreSplit.cpulist(cpus[:k])}" for k in ks)
    lines = [
        f"Run `{context['command'].strip()}` of {context['stamp']}"
        f"{' (smoke)' if context['smoke'] else ''}: {context['rounds']} round(s) of "
        f"{context['seconds']:g} s cells on {cores_word(ks)}, each cell "
        f"taken in turn by {order}, each server started for its cell; medians over the "
        "rounds, ratios are medians of the per-round pairs. The run took "
        f"{context['took_s'] / 60:.0f} min, {context['cells_took_s'] / 60:.0f} of them in the "
        f"{sum(len(r) for r in summary['by_round'].values())} wrk cells.",
        "",
        f"- Machine: {m['cpu']}, {m['cores']} cores ({m['virtualisation']}), {m['memory']}, "
        f"Linux {m['kernel']}; {m['compiler']}; {m['nginx']}; {m['wrk']}.",
        f"- Cores: {context['cores']}. Server cores per set-up: {on}; wrk on all of "
        f"{h.CoreSplit.cpulist(context['wrk_cpus'])} in every cell, one thread per core (never "
        f"more than connections). Network: {context['netns']}; open-file limit "
        f"{context['fd_limit']}. "
        f"Steal over the wrk cells (/proc/stat): {context['steal_pct']['servers']:g}% of the "
        f"servers' cores' time, {context['steal_pct']['wrk']:g}% of wrk's.",
        servers_line(context, summary),
        f"- wrk-bound: a cell where wrk's busiest thread was at {context['generator_bound']:g}% "
        "of its core or more over the steady part of the cell (its threads' CPU from "
        f"/proc/PID/task/*/stat) measured wrk, not the server. Such figures are marked {BOUND} "
        "below, and every target is judged on the other rounds only.",
    ]
    if context["dropped"]:
        lines.append(f"- {context['dropped'][0].upper()}{context['dropped'][1:]}.")
    for why in context["refused"].values():
        lines.append(f"- **Left out**: {why}")
    return lines + [""]


# ---------------------------------------------------------------- the cost curve


def cost_table(summary: dict, p: str) -> list[str]:
    names = summary["names"]
    nodes = [n for n in names if n != "nginx"]
    lines = [f"#### GET {p}", "",
             "| server cores | conns | " + " | ".join(TITLE[n] for n in names) + " | "
             + " | ".join(f"{TITLE[n]} ÷ nginx" for n in nodes) + " |",
             "|---:|---:|" + "---:|" * (len(names) + len(nodes))]
    for k in summary["server_cores"]:
        for c in summary["conns"]:
            row = [str(k), f"{c:,}"]
            for n in names:
                cell = summary["cells"].get((n, p, c, k))
                row.append(f"{cell['server_cpu_us_per_req']:.2f} · {latency(cell['p99_us'])}"
                           f"{_mark(cell)}" if cell else "—")
            for n in nodes:
                r = summary["ratios"].get((n, "nginx", p, c, k))
                row.append(f"{r['all']['server_cpu_us_per_req']['median']:.2f} · "
                           f"{r['all']['p99_us']['median']:.2f}" if r else "—")
            lines.append("| " + " | ".join(row) + " |")
    return lines + [""]


def user_table(summary: dict, hz: int | None) -> list[str]:
    ks = summary["server_cores"]
    names = summary["names"]
    lines = ["#### User time per request (µs), on " + " / ".join(map(str, ks)) + " server core"
             + ("s" if len(ks) > 1 or ks[0] > 1 else ""),
             "",
             "utime from `/proc/PID/stat` over the cell, divided by its requests, pooled over "
             "the rounds. The kernel counts user time by sampling at its tick"
             + (f" ({hz} Hz here)" if hz else "") + ", so a figure resting on n samples is "
             "good to about 1/√n (given as ± where the tick is known).", "",
             "| path | conns | " + " | ".join(TITLE[n] for n in names) + " |",
             "|---|---:|" + "---:|" * len(names)]
    for p in summary["paths"]:
        for c in summary["conns"]:
            row = [p, f"{c:,}"]
            for n in names:
                shown = []
                for k in ks:
                    f = fg.pooled_user(summary, (n, p, c, k), clean=False)
                    err = fg.sampling_error(f[1], hz) if f else None
                    shown.append("—" if f is None else f"{f[0]:.2f}" + (
                        f" ±{err * 100:.0f}%" if err is not None else "")
                        + _mark(summary["cells"][(n, p, c, k)]))
                row.append(" / ".join(shown))
            lines.append("| " + " | ".join(row) + " |")
    return lines + [""]


def limit_table(summary: dict) -> list[str]:
    names = summary["names"]
    lines = ["#### Who was the limit: the server's CPU share of its cores / wrk's busiest "
             "thread", "",
             "| path | server cores | conns | " + " | ".join(TITLE[n] for n in names) + " |",
             "|---|---:|---:|" + "---:|" * len(names)]
    bound = []
    for p in summary["paths"]:
        for k in summary["server_cores"]:
            for c in summary["conns"]:
                row = [p, str(k), f"{c:,}"]
                for n in names:
                    cell = summary["cells"].get((n, p, c, k))
                    if not cell:
                        row.append("—")
                        continue
                    row.append(f"{cell['server_cpu_pct']:.0f}% / {cell['wrk_busiest_pct']:.0f}%"
                               f"{_mark(cell)}")
                    if cell["bound_rounds"]:
                        bound.append(f"{TITLE[n]} GET {p} on {cores_word(k)} at {c:,} conn "
                                     f"(wrk up to {cell['busiest_max']:.0f}%, round"
                                     f"{'s' if len(cell['bound_rounds']) > 1 else ''} "
                                     f"{', '.join(map(str, cell['bound_rounds']))})")
                lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    if bound:
        lines += ["wrk-bound cells (left out of the targets):", ""] + [
            f"- {b}" for b in bound]
    else:
        lines.append("No cell was wrk-bound.")
    return lines + [""]


def cost_section(context: dict, summary: dict) -> list[str]:
    lines = ["### The cost curve", "",
             "CPU per request (µs: the server's utime + stime over the cell, all its processes "
             "and threads, divided by the requests wrk counted) · p99, from one connection to "
             "thousands on each server-core count; the ratio columns are the paired CPU and "
             f"p99 ratios to nginx. {BOUND}: wrk-bound in a round.", ""]
    for p in summary["paths"]:
        lines += cost_table(summary, p)
    lines += user_table(summary, context["kernel_hz"])
    lines += limit_table(summary)
    lines += ["![CPU per request against connections](perf-cost.svg)", ""]
    return lines


# ---------------------------------------------------------------- the cells in full


def path_table(summary: dict, p: str) -> list[str]:
    cells, ratios, k = summary["cells"], summary["ratios"], summary["reference"]
    lines = [f"### GET {p}, {cores_word(k)}", "",
             "| conns | server | req/s | p50 µs | p99 µs | CPU µs/req | user / kernel µs/req | "
             "CPU ÷ nginx | p99 ÷ nginx | req/s ÷ nginx | kernel ÷ nginx's CPU | server busy | "
             "wrk CPU (busiest thread) |",
             "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for c in summary["conns"]:
        n = cells.get(("nginx", p, c, k))
        for name in summary["names"]:
            o = cells.get((name, p, c, k))
            if o is None:
                continue
            if name == "nginx" or n is None:
                vs = "| — | — | — | — |"
            else:
                r = ratios[(name, "nginx", p, c, k)]["all"]
                kernel = (f"{o['server_kernel_us_per_req'] / n['server_cpu_us_per_req']:.2f}"
                          if n["server_cpu_us_per_req"] else "—")
                vs = (f"| {r['server_cpu_us_per_req']['median']:.2f} | "
                      f"{r['p99_us']['median']:.2f} | {r['rps']['median']:.2f} | {kernel} |")
            lines.append(
                f"| {c} | {TITLE[name]} | {_fmt(o['rps'])} | {o['p50_us']:.0f} | "
                f"{o['p99_us']:.0f} | {o['server_cpu_us_per_req']:.2f} | "
                f"{o['server_user_us_per_req']:.2f} / {o['server_kernel_us_per_req']:.2f} "
                f"{vs} {o['server_cpu_pct']:.0f}% | {o['wrk_cpu_pct']:.0f}% "
                f"({o['wrk_busiest_pct']:.0f}%){_mark(o)} |")
    return lines + [""]


def before_table(summary: dict) -> list[str]:
    cells, ratios, k = summary["cells"], summary["ratios"], summary["reference"]
    lines = [f"### Each core against before, {cores_word(k)}", "",
             "The earlier build (\"before\", on each core when it has both) ran beside both "
             "cores in every cell; ratios are medians of the per-round core/before pairs, with "
             "the range over the rounds (every server-core count is in the targets below).", "",
             "| path | conns | core | CPU µs/req before → core | ratio | p99 µs before → core | "
             "ratio | req/s before → core | ratio |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|"]
    for p in summary["paths"]:
        for c in summary["conns"]:
            for core in (x for x in CORES if x in summary["names"]):
                key = (core, "before", p, c, k)
                if key not in ratios:
                    continue
                b = cells[(summary["before_of"][core], p, c, k)]
                o = cells[(core, p, c, k)]
                r = ratios[key]["all"]
                lines.append(
                    f"| {p} | {c} | {TITLE[core]} | {b['server_cpu_us_per_req']:.2f} → "
                    f"{o['server_cpu_us_per_req']:.2f} | "
                    f"{tg.ratio_text(r['server_cpu_us_per_req'])} | {b['p99_us']:.0f} → "
                    f"{o['p99_us']:.0f} | {tg.ratio_text(r['p99_us'])} | {_fmt(b['rps'])} → "
                    f"{_fmt(o['rps'])} | {tg.ratio_text(r['rps'])} |")
    return lines + [""]


# ---------------------------------------------------------------- the rest


def memory_table(memory: list[dict]) -> list[str]:
    k = memory[0]["server_cores"]
    lines = [f"### Memory, {cores_word(k)}", "",
             "Each server fresh: a first wave of idle keep-alive connections after start "
             "(cold: RSS with them over RSS at start), and once they have all closed a second "
             "wave (warm: RSS with them over RSS just before it opened).", "",
             "| server | idle RSS | RSS with idle conns | per conn, cold | after they close |"
             " per conn, warm | after the second wave | PSS with idle conns |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in memory:
        lines.append(
            f"| {TITLE[r['server']]} | {r['idle_kib'] / MIB:.1f} MiB | "
            f"{r['held_kib'] / MIB:.1f} MiB ({r['conns']:,}) | {r['per_conn_bytes']:.0f} B | "
            f"{r['after_kib'] / MIB:.1f} MiB | {r['warm_per_conn_bytes']:.0f} B | "
            f"{r['after_warm_kib'] / MIB:.1f} MiB | {r['held_pss_kib'] / MIB:.1f} MiB |")
    return lines + ["", "nginx figures add up its master and workers (RSS counts shared pages "
                    "once per process; PSS shares them out).", ""]


def empty_reads_table(empty: list[dict], note: str) -> list[str]:
    lines = ["### Reads that come back empty under load", ""]
    if not empty:
        return lines + [f"Empty reads {note}.", ""]
    titles = [k for k in empty[0] if k not in ("server", "conns", "requests", "empty")]
    lines += ["`perf stat` on each server's processes over one GET /nope cell of its own at "
              f"{empty[0]['conns']} connections on the reference server cores, apart from the "
              "timed cells (tracepoints cost CPU): system calls that returned -EAGAIN (-11), "
              "and io_uring completions with that result (a multishot receive that finds "
              "nothing completes nothing: it waits in the kernel, at no system call)."
              + (f" Note: {note}." if note else ""), "",
              "| server | requests | " + " | ".join(titles) + " | empty reads per request |",
              "|---|---:|" + "---:|" * len(titles) + "---:|"]
    for e in empty:
        per = e["empty"] / e["requests"] if e["requests"] else float("inf")
        lines.append(f"| {TITLE[e['server']]} | {_fmt(e['requests'])} | "
                     + " | ".join(_fmt(e[t]) for t in titles) + f" | {per:.4f} |")
    return lines + [""]


def micro_table(micro: dict[str, float]) -> list[str]:
    lines = ["### Micro-benchmarks (one server core, median of the repetitions)", "",
             "| benchmark | time | rate |", "|---|---:|---:|"]
    for k, v in micro.items():
        if k.endswith("/items_per_second"):
            continue
        rate = micro.get(k + "/items_per_second")
        lines.append(f"| {k} | {v / 1e3:.3f} µs | {_fmt(rate) + ' /s' if rate else ''} |")
    syscalls = tg.snapshot_syscalls_ns(micro)
    if syscalls:
        lines += ["", f"The snapshot's system calls (sum of the `Syscall/` benchmarks): "
                  f"{syscalls / 1e3:.2f} µs."]
    return lines + [""]


def targets_section(tgts: list) -> list[str]:
    judged = [t for t in tgts if t[4] is not None]
    missed = [t for t in judged if not t[4]]
    lines = ["### Targets", "",
             f"{len(judged) - len(missed)} of {len(judged)} judged targets met"
             + (f", {len(tgts) - len(judged)} not judged (n/a)" if len(judged) < len(tgts)
                else "") + ". Every target drawn from wrk cells is judged on the rounds where "
             "wrk was not the limit of any cell it compares."]
    group = None
    for g, name, limit, measured, met in tgts:
        if g != group:
            group = g
            lines += ["", f"#### {g}", ""]
            if g == tg.BEFORE_GROUP:
                lines += [tg.NOISE_RULE, ""]
            lines += ["| target | limit | measured | met |", "|---|---:|---:|:---:|"]
        mark = "n/a" if met is None else ("yes" if met else "**no**")
        lines.append(f"| {name} | {limit} | {measured} | {mark} |")
    return lines + [""]


def markdown(context: dict, summary: dict, micro: dict[str, float], memory: list[dict],
             empty: list[dict], tgts: list, problems: list[str]) -> str:
    lines = header(context, summary)
    lines += cost_section(context, summary)
    for p in summary["paths"]:
        lines += path_table(summary, p)
    lines += ["\"kernel ÷ nginx's CPU\" is the ratio to nginx a server would reach if its user "
              "space cost nothing: how far work of our own can go. \"server busy\" is the "
              "server's CPU time over the cell's length and its cores; \"wrk CPU\" is wrk's over "
              "the steady part of the cell and its threads, with its busiest thread's share: "
              "near 100% the cell measures wrk, not the server.", ""]
    if any(summary["before_of"].values()):
        lines += before_table(summary)
    if memory:
        lines += memory_table(memory)
    lines += empty_reads_table(empty, context["empty_reads_note"])
    if micro:
        lines += micro_table(micro)
    lines += targets_section(tgts)
    if problems:
        lines += ["Problems seen:", ""] + [f"- {p}" for p in problems[:50]] + [""]
    lines += [f"![requests/s against connections, {cores_word(summary['reference'])}]"
              "(perf-rps.svg)", ""]
    return "\n".join(lines)


def update_docs(text: str, svgs: list[pathlib.Path]) -> None:
    """Replaces the generated part of docs/PERFORMANCE.md; the prose around it is kept."""
    doc = h.ROOT / "docs" / "PERFORMANCE.md"
    for svg in svgs:
        shutil.copyfile(svg, h.ROOT / "docs" / svg.name)
    block = f"{DOCS_BEGIN}\n{text}\n{DOCS_END}"
    old = doc.read_text() if doc.exists() else f"# Performance\n\n{DOCS_BEGIN}\n{DOCS_END}\n"
    if DOCS_BEGIN not in old:
        old += f"\n{DOCS_BEGIN}\n{DOCS_END}\n"
    new = re.sub(re.escape(DOCS_BEGIN) + ".*?" + re.escape(DOCS_END), lambda _: block, old,
                 flags=re.S)
    doc.write_text(new)
    h.log("updated", doc)
