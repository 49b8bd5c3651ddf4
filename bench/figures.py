"""The figures of one comparison run, from its rows: medians per cell, paired ratios between
servers (and between two cells of one server), and what is left when the cells where wrk was
the limit are set aside. The report's tables and the targets both read them from here."""

from __future__ import annotations

import csv
import math
import pathlib
import statistics

METRICS = ("rps", "p50_us", "p99_us", "server_cpu_us_per_req", "server_user_us_per_req",
           "server_kernel_us_per_req", "server_cpu_pct", "wrk_cpu_pct", "wrk_busiest_pct")
RATIOS = ("rps", "p99_us", "server_cpu_us_per_req")
CORES = ("uring", "asio")
TITLE = {"uring": "io_uring core", "asio": "Asio core", "before": "before",
         "before-uring": "before (io_uring core)", "before-asio": "before (Asio core)",
         "nginx": "nginx"}


def before_of(core: str, names: list[str]) -> str | None:
    """The earlier build's server a core is compared with: the same core of it when it ran on
    both, else the one it ran as."""
    if f"before-{core}" in names:
        return f"before-{core}"
    return "before" if "before" in names else None


def summarise(rows: list[dict], paths: list[str], conns: list[int], names: list[str],
              server_cores: list[int]) -> dict:
    """Medians per (server, path, conns, server cores), and the paired ratios of each of the
    node's servers to nginx and of each core to the earlier build, when it ran."""
    cells, by_round, ratios = {}, {}, {}
    for name in names:
        for path in paths:
            for c in conns:
                for k in server_cores:
                    mine = [r for r in rows if r["server"] == name and r["path"] == path
                            and r["conns"] == c and r["server_cores"] == k]
                    if not mine:
                        continue
                    by_round[(name, path, c, k)] = {r["round"]: r for r in mine}
                    cell = {m: statistics.median(r[m] for r in mine) for m in METRICS}
                    cell["requests"] = sum(r["requests"] for r in mine)
                    cell["bound_rounds"] = sorted(r["round"] for r in mine
                                                  if r["generator_bound"])
                    cell["busiest_max"] = max(r["wrk_busiest_pct"] for r in mine)
                    cells[(name, path, c, k)] = cell
    befores = {core: before_of(core, names) for core in CORES if core in names}
    for (name, path, c, k), mine in by_round.items():
        # Each core against its own earlier server is filed under "before".
        others = ([] if name == "nginx" else [("nginx", "nginx")]) + (
            [("before", befores[name])] if befores.get(name) else [])
        for label, other in others:
            if (other, path, c, k) in by_round:
                ratios[(name, label, path, c, k)] = paired(mine, by_round[(other, path, c, k)])
    return {"names": names, "paths": paths, "conns": conns, "server_cores": server_cores,
            "reference": max(server_cores), "cells": cells, "by_round": by_round,
            "ratios": ratios, "before_of": befores}


def paired(mine: dict[int, dict], other: dict[int, dict]) -> dict:
    """Per-round ratios mine / other for each figure of RATIOS, over every round ("all") and
    over the rounds where wrk was the limit of neither cell ("clean", None when there is no
    such round); "left_out" names the rounds set aside, "busiest" is wrk's busiest thread's
    highest share in either."""
    rounds = sorted(set(mine) & set(other))
    clean = [r for r in rounds if not mine[r]["generator_bound"]
             and not other[r]["generator_bound"]]

    def view(which: list[int]) -> dict | None:
        if not which:
            return None
        out = {}
        for m in RATIOS:
            values = [mine[r][m] / other[r][m] if other[r][m] else math.inf for r in which]
            out[m] = {"median": statistics.median(values), "rounds": values}
        return out

    return {"all": view(rounds), "clean": view(clean),
            "left_out": [r for r in rounds if r not in clean],
            "busiest": max((x[r]["wrk_busiest_pct"] for x in (mine, other) for r in rounds),
                           default=0)}


def clean_rows(summary: dict, key: tuple) -> list[dict]:
    """The rounds of one cell where wrk was not the limit."""
    return [r for r in summary["by_round"].get(key, {}).values() if not r["generator_bound"]]


def clean_median(summary: dict, key: tuple, metric: str) -> float | None:
    rows = clean_rows(summary, key)
    return statistics.median(r[metric] for r in rows) if rows else None


def pooled_user(summary: dict, key: tuple, clean: bool = True) -> tuple[float, float] | None:
    """User time per request over the cell's rounds (only those where wrk was not the limit,
    unless clean is False), pooled: (µs per request, user seconds it rests on)."""
    rows = clean_rows(summary, key) if clean else list(summary["by_round"].get(key, {}).values())
    requests = sum(r["requests"] for r in rows)
    if not requests:
        return None
    user = sum(r["server_user_s"] for r in rows)
    return user / requests * 1e6, user


def sampling_error(user_s: float, hz: int | None) -> float | None:
    """The relative error of a user time that the kernel sampled at each of hz ticks a second:
    one over the square root of the samples it counted."""
    if not hz or user_s <= 0:
        return None
    return 1 / math.sqrt(user_s * hz)


def write_summary_csv(summary: dict, path: pathlib.Path) -> None:
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["server", "path", "conns", "server_cores", *METRICS, "requests",
                    "wrk_bound_rounds"])
        for (name, p, c, k), v in summary["cells"].items():
            w.writerow([name, p, c, k, *(v[m] for m in METRICS), v["requests"],
                        " ".join(map(str, v["bound_rounds"]))])
        w.writerow([])
        w.writerow(["ratio", "to", "path", "conns", "server_cores", *RATIOS,
                    *(f"{m} without wrk-bound rounds" for m in RATIOS)])
        for (name, other, p, c, k), v in summary["ratios"].items():
            clean = v["clean"]
            w.writerow([name, other, p, c, k, *(round(v["all"][m]["median"], 3) for m in RATIOS),
                        *((round(clean[m]["median"], 3) if clean else "") for m in RATIOS)])
