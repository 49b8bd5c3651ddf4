"""The targets one comparison run is judged by: (group, target, limit, measured, met) for each,
met None when it can't be judged (a core left out, no earlier build, no perf, a set-up not in
the run, wrk the limit in every round of a cell).

Every target drawn from wrk cells is judged on the rounds where wrk was not the limit of any
cell it compares (its busiest thread below --generator-bound): those are the rounds that
measure the servers. A target that is a plain multiple of another server's figure is judged by
the paired ratio, the median of the per-round ratios: rounds differ more from each other than
two servers within one round, so two medians can come from different rounds."""

from __future__ import annotations

import figures as fg
import memory_targets as mt
from figures import CORES, TITLE

MIB = 1024

SCALE_GROUP = "Every scale: the servers the limit, from one connection to thousands"
URING_GROUP = "io_uring core: the targets of its issue"
BEFORE_GROUP = "No worse than before: the Asio core everywhere, /server_info on both cores"
STANDING_GROUP = "Standing targets, each core"
RUN_GROUP = "The snapshot and the run"

# Every scale.
URING_NOPE_VS_NGINX_LOADED = 0.83  # at 64 and 512 connections, every server-core count
CROWD_VS_LOADED = 1.25  # cost at 4,096 connections over the cost at 512, one server core
CROWD_P99_VS_NGINX = 1.5  # p99 at 4,096 connections, one server core
USER_TIME_BAND = 0.10  # user time per request on k server cores against one
URING_PER_IDLE_CONNECTION_WARM_COLD_B = 128
LOADED = (64, 512)
CROWD = 4096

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


def noise_band(ratio: dict, metric: str) -> float:
    values = ratio["rounds"]
    return max(NOISE_FLOOR[metric], (max(values) - min(values)) / 2)


def snapshot_syscalls_ns(micro: dict[str, float]) -> float | None:
    """The sum of the Syscall/ benchmarks: the raw system calls one snapshot makes."""
    syscalls = [v for k, v in micro.items() if k.startswith("Syscall/") and "/items" not in k]
    return sum(syscalls) if syscalls else None


def ratio_text(r: dict) -> str:
    values = r["rounds"]
    spread = f" (rounds {min(values):.2f}–{max(values):.2f})" if len(values) > 1 else ""
    return f"{r['median']:.2f}{spread}"


def left_out_text(p: dict) -> str:
    if not p["left_out"]:
        return ""
    return (f"; round{'s' if len(p['left_out']) > 1 else ''} "
            f"{', '.join(map(str, p['left_out']))} left out (wrk-bound)")


def setup(k: int, c: int) -> str:
    return f"{k} server core{'s' if k > 1 else ''}, {c:,} conn"


def _memory_row(memory: list[dict], name: str) -> dict | None:
    return next((m for m in memory if m["server"] == name), None)


def _at(m: dict, want: int) -> str:
    return f"{m['conns']:,}" + ("" if m["conns"] == want else f"; the target is at {want:,}")


def paired_row(g: str, what: str, p: dict | None, metric: str, limit: float,
               detail: str = "") -> tuple:
    """A target "paired ratio ≤ limit" on the rounds where wrk was the limit of neither cell."""
    if p is None:
        return (g, what, f"{limit:.2f}", "not in this run", None)
    if p["clean"] is None:
        return (g, what, f"{limit:.2f}", f"wrk-bound in every round (its busiest thread at "
                f"{p['busiest']:.0f}%)", None)
    r = p["clean"][metric]
    return (g, what, f"{limit:.2f}", ratio_text(r) + detail + left_out_text(p),
            r["median"] <= limit)


def _us_pair(summary: dict, mine: tuple, other: tuple, metric: str) -> str:
    o, n = fg.clean_median(summary, mine, metric), fg.clean_median(summary, other, metric)
    if o is None or n is None:
        return ""
    if metric == "p99_us":
        return f" ({o:,.0f} / {n:,.0f} µs)"
    return f" ({o:.2f} / {n:.2f} µs)"


# ---------------------------------------------------------------- every scale


def scale_targets(summary: dict, memory: list[dict], refused: dict[str, str],
                  hz: int | None) -> list[tuple]:
    g = SCALE_GROUP
    out = []
    names, ratios = summary["names"], summary["ratios"]
    if "uring" in names:
        for k in summary["server_cores"]:
            for c in LOADED:
                mine, other = ("uring", "/nope", c, k), ("nginx", "/nope", c, k)
                out.append(paired_row(
                    g, f"io_uring core: GET /nope CPU/req ≤ {URING_NOPE_VS_NGINX_LOADED:g} × "
                    f"nginx (paired ratio), {setup(k, c)}", ratios.get(("uring", "nginx", "/nope",
                                                                        c, k)),
                    "server_cpu_us_per_req", URING_NOPE_VS_NGINX_LOADED,
                    _us_pair(summary, mine, other, "server_cpu_us_per_req")))
    else:
        out.append((g, "the io_uring core measured", "",
                    refused.get("uring", "not asked for (--cores)"), None))
    for core in (c for c in CORES if c in names):
        out += crowd_targets(summary, core)
    for core in (c for c in CORES if c in names):
        out += user_time_targets(summary, core, hz)
    m = _memory_row(memory, "uring")
    if m:
        limit = URING_PER_IDLE_CONNECTION_WARM_COLD_B
        for key, when in (("per_conn_bytes", "cold: the first wave after start"),
                          ("warm_per_conn_bytes", "warm: the wave after it")):
            out.append((g, f"io_uring core: RSS per idle keep-alive connection, {when} "
                        f"({_at(m, 10000)})", f"{limit} B", f"{m[key]:.0f} B", m[key] <= limit))
    return out


def crowd_targets(summary: dict, core: str) -> list[tuple]:
    """On one server core: the cost at 4,096 connections against the cost at 512, and the p99
    there against nginx's."""
    g, who = SCALE_GROUP, TITLE[core]
    crowd, loaded = (core, "/nope", CROWD, 1), (core, "/nope", 512, 1)
    by_round = summary["by_round"]
    cost = (f"{who}: GET /nope CPU/req at {CROWD:,} conn ≤ {CROWD_VS_LOADED:g} × at 512, "
            "1 server core (paired by round)")
    p99 = (f"{who}: GET /nope p99 ≤ {CROWD_P99_VS_NGINX:g} × nginx (paired ratio), "
           f"{setup(1, CROWD)}")
    if crowd not in by_round or loaded not in by_round:
        why = "needs 1 server core (--server-cores) and 512 and 4,096 connections (--conns)"
        return [(g, cost, f"{CROWD_VS_LOADED:.2f}", why, None),
                (g, p99, f"{CROWD_P99_VS_NGINX:.2f}", why, None)]
    return [
        paired_row(g, cost, fg.paired(by_round[crowd], by_round[loaded]),
                   "server_cpu_us_per_req", CROWD_VS_LOADED,
                   _us_pair(summary, crowd, loaded, "server_cpu_us_per_req")),
        paired_row(g, p99, summary["ratios"].get((core, "nginx", "/nope", CROWD, 1)), "p99_us",
                   CROWD_P99_VS_NGINX,
                   _us_pair(summary, crowd, ("nginx", "/nope", CROWD, 1), "p99_us")),
    ]


def _user_text(figure: tuple[float, float] | None, hz: int | None) -> str:
    if figure is None:
        return "wrk-bound"
    error = fg.sampling_error(figure[1], hz)
    return f"{figure[0]:.3f}" + (f" ±{error * 100:.0f}%" if error is not None else "")


def user_time_targets(summary: dict, core: str, hz: int | None) -> list[tuple]:
    """User time per /nope request on each server-core count within ±10% of one core's, at the
    loaded connection counts; pooled over the rounds where wrk was not the limit."""
    g, who = SCALE_GROUP, TITLE[core]
    ks = summary["server_cores"]
    band = f"{1 - USER_TIME_BAND:.2f}–{1 + USER_TIME_BAND:.2f}"
    out = []
    for c in (c for c in LOADED if c in summary["conns"]):
        what = (f"{who}: user time per GET /nope request on {' / '.join(map(str, ks))} server "
                f"cores, each within ±{USER_TIME_BAND:.0%} of one core's, {c} conn")
        if 1 not in ks or len(ks) < 2:
            out.append((g, what, band, "needs 1 server core and more (--server-cores)", None))
            continue
        figures = {k: fg.pooled_user(summary, (core, "/nope", c, k)) for k in ks}
        shown = " / ".join(_user_text(figures[k], hz) for k in ks) + " µs"
        if any(f is None or f[0] == 0 for f in figures.values()):
            out.append((g, what, band, shown, None))
            continue
        factors = [figures[k][0] / figures[1][0] for k in ks if k != 1]
        texts = [f"×{x:.2f}" + _factor_error(figures[1], figures[k], hz)
                 for x, k in zip(factors, (k for k in ks if k != 1))]
        out.append((g, what, band, shown + " (" + ", ".join(texts) + ")",
                    all(abs(x - 1) <= USER_TIME_BAND + 1e-9 for x in factors)))
    return out


def _factor_error(one: tuple[float, float], other: tuple[float, float], hz: int | None) -> str:
    """The sampling error of other / one, both sampled at the kernel's tick."""
    e1, e2 = fg.sampling_error(one[1], hz), fg.sampling_error(other[1], hz)
    if e1 is None or e2 is None:
        return ""
    return f" ±{other[0] / one[0] * (e1 ** 2 + e2 ** 2) ** 0.5:.2f}"


# ---------------------------------------------------------------- no worse than before


def no_worse_row(g: str, what: str, p: dict | None) -> tuple:
    """CPU per request, p99 and requests/s of one cell against before's, in one row."""
    if p is None:
        return (g, what, "", "not in this run", None)
    if p["clean"] is None:
        return (g, what, "", f"wrk-bound in every round ({p['busiest']:.0f}%)", None)
    shown, limit_shown, met = [], [], True
    for metric, upward in (("server_cpu_us_per_req", True), ("p99_us", True), ("rps", False)):
        r = p["clean"][metric]
        band = noise_band(r, metric)
        ok = r["median"] <= 1 + band if upward else r["median"] >= 1 - band
        met &= ok
        limit_shown.append(f"{'≤' if upward else '≥'} {1 + band if upward else 1 - band:.2f}")
        shown.append(f"{r['median']:.2f}" if ok else f"**{r['median']:.2f}**")
    return (g, what, " · ".join(limit_shown), " · ".join(shown) + left_out_text(p), met)


def before_targets(summary: dict, memory: list[dict], refused: dict[str, str]) -> list[tuple]:
    g = BEFORE_GROUP
    names = summary["names"]
    if not any(summary["before_of"].values()):
        return [(g, "the node's cores against before", "", "needs --before", None)]
    out = []
    if "asio" not in names:
        out.append((g, "the Asio core measured", "",
                    refused.get("asio", "not asked for (--cores)"), None))
    for core in (c for c in CORES if c in names):
        paths = summary["paths"] if core == "asio" else [
            p for p in summary["paths"] if p == "/server_info"]
        for p in paths:
            for k in summary["server_cores"]:
                for c in summary["conns"]:
                    out.append(no_worse_row(
                        g, f"{TITLE[core]}: GET {p} CPU/req · p99 · req/s ÷ before, {setup(k, c)}",
                        summary["ratios"].get((core, "before", p, c, k))))
    a = _memory_row(memory, "asio")
    b = _memory_row(memory, summary["before_of"].get("asio") or "before")
    if a and b:
        for key, what, unit in (
                ("per_conn_bytes", f"RSS per idle connection, cold ({a['conns']:,})", "B"),
                ("warm_per_conn_bytes", f"RSS per idle connection, warm ({a['conns']:,})", "B"),
                ("idle_kib", "idle RSS", "KiB")):
            limit = b[key] + abs(b[key]) * MEMORY_NOISE
            shown = (lambda v: f"{v:.0f} B") if unit == "B" else (lambda v: f"{v / MIB:.1f} MiB")
            out.append((g, f"Asio core: {what} ÷ before", f"≤ {shown(limit)}",
                        f"{shown(a[key])} against {shown(b[key])}", a[key] <= limit))
    return out


# ---------------------------------------------------------------- the io_uring core's issue


def uring_targets(summary: dict, memory: list[dict], empty: list[dict], empty_note: str,
                  refused: dict[str, str]) -> list[tuple]:
    """On the reference server cores (the most of the run)."""
    g, k = URING_GROUP, summary["reference"]
    if "uring" not in summary["names"]:
        why = refused.get("uring", "not asked for (--cores)")
        return [(g, "the io_uring core measured", "", why, None)]
    out = []
    ratios = summary["ratios"]
    for c in (c for c in summary["conns"] if c in LOADED):
        if "/nope" in summary["paths"]:
            out.append(paired_row(
                g, f"GET /nope CPU/req ≤ {URING_NOPE_VS_NGINX:g} × nginx (paired ratio), "
                f"{setup(k, c)}", ratios.get(("uring", "nginx", "/nope", c, k)),
                "server_cpu_us_per_req", URING_NOPE_VS_NGINX,
                _us_pair(summary, ("uring", "/nope", c, k), ("nginx", "/nope", c, k),
                         "server_cpu_us_per_req")))
    m = _memory_row(memory, "uring")
    if m:
        out.append((g, f"RSS per idle keep-alive connection ({_at(m, 10000)})",
                    f"{URING_PER_IDLE_CONNECTION_B} B", f"{m['per_conn_bytes']:.0f} B",
                    m["per_conn_bytes"] <= URING_PER_IDLE_CONNECTION_B))
        grown = m["after_kib"] - m["idle_kib"]
        out.append((g, "RSS after they close, over idle", f"{URING_AFTER_CLOSE_KIB / MIB:g} MiB",
                    f"{grown / MIB:.1f} MiB", grown <= URING_AFTER_CLOSE_KIB))
    if "/server_info" in summary["paths"]:
        out += uring_info_targets(summary, k)
    row = next((e for e in empty if e["server"] == "uring"), None)
    if row:
        per = row["empty"] / row["requests"] if row["requests"] else float("inf")
        out.append((g, f"empty reads per GET /nope request under load ({row['conns']} conn)",
                    f"< {EMPTY_READS_LIMIT:g}", f"{per:.4f} ({row['empty']} in "
                    f"{row['requests']:,})", per < EMPTY_READS_LIMIT))
    else:
        out.append((g, "empty reads per GET /nope request under load", "", empty_note, None))
    return out


def uring_info_targets(summary: dict, k: int) -> list[tuple]:
    g = URING_GROUP
    out = []
    for c in summary["conns"]:
        key = ("uring", "before", "/server_info", c, k)
        cpu_what = f"GET /server_info CPU/req ≤ {URING_INFO_VS_BEFORE:g} × before (paired " \
                   f"ratio), {setup(k, c)}"
        if key not in summary["ratios"]:
            out.append((g, cpu_what, "", "needs --before", None))
            continue
        p = summary["ratios"][key]
        before = (summary["before_of"]["uring"], "/server_info", c, k)
        out.append(paired_row(g, cpu_what, p, "server_cpu_us_per_req", URING_INFO_VS_BEFORE,
                              _us_pair(summary, ("uring", "/server_info", c, k), before,
                                       "server_cpu_us_per_req")))
        what = f"GET /server_info p99 ÷ before, no worse (paired ratio), {setup(k, c)}"
        if p["clean"] is None:
            out.append((g, what, "", f"wrk-bound in every round ({p['busiest']:.0f}%)", None))
            continue
        p99 = p["clean"]["p99_us"]
        band = noise_band(p99, "p99_us")
        out.append((g, what, f"≤ {1 + band:.2f}", ratio_text(p99) + left_out_text(p),
                    p99["median"] <= 1 + band))
    return out


# ---------------------------------------------------------------- standing


def standing_targets(summary: dict, micro: dict[str, float], memory: list[dict],
                     core: str) -> list[tuple]:
    """The targets every core of the node is held to, on the reference server cores. The io_uring
    core's /nope CPU at 64 and 512 connections is among the targets of its own issue, so it is
    not repeated here."""
    g, who, k = STANDING_GROUP, TITLE[core], summary["reference"]
    out = []
    syscalls_ns = snapshot_syscalls_ns(micro)
    for c in summary["conns"]:
        out += standing_cpu(summary, core, c, k, syscalls_ns)
    for c in (x for x in summary["conns"] if x >= 64):
        out += standing_p99(summary, core, c, k, micro.get("ServerInfo"))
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


def standing_cpu(summary: dict, core: str, c: int, k: int,
                 syscalls_ns: float | None) -> list[tuple]:
    g, who = STANDING_GROUP, TITLE[core]
    out = []
    info = (core, "/server_info", c, k)
    if info in summary["cells"]:
        o = fg.clean_median(summary, info, "server_cpu_us_per_req")
        n = fg.clean_median(summary, ("nginx", "/server_info", c, k), "server_cpu_us_per_req")
        what = f"{who}: GET /server_info CPU/req ≤ 1.3 × (nginx + system calls), {setup(k, c)}"
        if syscalls_ns is None:
            out.append((g, what, "needs the system calls", "", None))
        elif o is None or n is None:
            out.append((g, what, "", "wrk-bound in every round", None))
        else:
            limit = 1.3 * (n + syscalls_ns / 1e3)
            out.append((g, what, f"{limit:.2f} µs", f"{o:.2f} µs", o <= limit))
    if (core, "/nope", c, k) in summary["cells"] and not (core == "uring" and c in LOADED):
        limit = 0.9 if c in LOADED else 1.0
        out.append(paired_row(
            g, f"{who}: GET /nope CPU/req ≤ {limit:g} × nginx (paired ratio), {setup(k, c)}",
            summary["ratios"].get((core, "nginx", "/nope", c, k)), "server_cpu_us_per_req",
            limit, _us_pair(summary, (core, "/nope", c, k), ("nginx", "/nope", c, k),
                            "server_cpu_us_per_req")))
    return out


def standing_p99(summary: dict, core: str, c: int, k: int, snap_ns: float | None) -> list[tuple]:
    g, who = STANDING_GROUP, TITLE[core]
    out = []
    if (core, "/nope", c, k) in summary["cells"]:
        out.append(paired_row(
            g, f"{who}: GET /nope p99 ≤ 1.5 × nginx (paired ratio), {setup(k, c)}",
            summary["ratios"].get((core, "nginx", "/nope", c, k)), "p99_us", 1.5,
            _us_pair(summary, (core, "/nope", c, k), ("nginx", "/nope", c, k), "p99_us")))
    if (core, "/server_info", c, k) in summary["cells"]:
        o = fg.clean_median(summary, (core, "/server_info", c, k), "p99_us")
        n = fg.clean_median(summary, ("nginx", "/server_info", c, k), "p99_us")
        what = f"{who}: GET /server_info p99 ≤ 1.5 × nginx + snapshot, {setup(k, c)}"
        if o is None or n is None:
            out.append((g, what, "", "wrk-bound in every round", None))
        else:
            limit = 1.5 * n + (snap_ns or 0) / 1e3
            out.append((g, what, f"{limit:,.0f} µs", f"{o:,.0f} µs", o <= limit))
    return out


# ---------------------------------------------------------------- all of them


def judge(summary: dict, micro: dict[str, float], memory: list[dict], empty: list[dict],
          empty_note: str, problems: list[str], refused: dict[str, str],
          hz: int | None) -> list[tuple[str, str, str, str, bool | None]]:
    out = scale_targets(summary, memory, refused, hz)
    out += uring_targets(summary, memory, empty, empty_note, refused)
    out += before_targets(summary, memory, refused)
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
