"""The run's plots, drawn by gnuplot: requests/s against connections on the reference server
cores (plot.gp), and the cost curve, CPU per request against connections on every server-core
count (cost.gp)."""

from __future__ import annotations

import pathlib
import shutil
import subprocess

import harness as h
from figures import TITLE

# One colour for each server in both plots, whichever of them ran.
COLOUR = {"uring": "#1b6ac9", "asio": "#2a9d3f", "before": "#8a8a8a",
          "before-uring": "#8fb4e3", "before-asio": "#93cf9f", "nginx": "#d9531e"}


def _colours(names: list[str]) -> str:
    return " ".join(COLOUR[n] for n in names)


def _gnuplot(script: str, variables: str) -> bool:
    r = subprocess.run(["gnuplot", "-e", variables, str(h.BENCH_DIR / script)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        h.log(f"gnuplot {script} failed: {r.stderr.strip()}")
    return r.returncode == 0  # its warnings (a panel with nothing wrk-bound) are left unsaid


def rps_plot(summary: dict, out: pathlib.Path) -> pathlib.Path | None:
    """requests/s against connections, every server and every path, on the reference cores."""
    names, paths, k = summary["names"], summary["paths"], summary["reference"]
    dat = out / "rps.dat"
    columns = [(name, p) for p in paths for name in names]
    with open(dat, "w") as f:
        f.write("conns " + " ".join(f'"{TITLE[name]} GET {p}"' for name, p in columns) + "\n")
        for c in summary["conns"]:
            f.write(f"{c} " + " ".join(
                f"{summary['cells'][(name, p, c, k)]['rps']:.0f}"
                if (name, p, c, k) in summary["cells"] else "?" for name, p in columns) + "\n")
    svg = out / "perf-rps.svg"
    title = f"GET requests/s against open connections (medians), {k} server cores"
    ok = _gnuplot("plot.gp", f"data='{dat}'; out='{svg}'; n={len(columns)}; k={len(names)}; "
                  f"title='{title}'; colours='{_colours(names)}'")
    return svg if ok else None


def cost_plot(summary: dict, out: pathlib.Path) -> pathlib.Path | None:
    names, paths, ks = summary["names"], summary["paths"], summary["server_cores"]
    dat = out / "cost.dat"
    with open(dat, "w") as f:
        for p in paths:
            for k in ks:
                f.write("conns " + " ".join(f'"{TITLE[n]}" "wrk-bound"' for n in names) + "\n")
                for c in summary["conns"]:
                    values = []
                    for n in names:
                        cell = summary["cells"].get((n, p, c, k))
                        cpu = f"{cell['server_cpu_us_per_req']:.3f}" if cell else "?"
                        values += [cpu, cpu if cell and cell["bound_rounds"] else "?"]
                    f.write(f"{c} " + " ".join(values) + "\n")
                f.write("\n\n")
    svg = out / "perf-cost.svg"
    ok = _gnuplot("cost.gp", f"data='{dat}'; out='{svg}'; rows={len(paths)}; cols={len(ks)}; "
                  f"s={len(names)}; paths='{' '.join(paths)}'; "
                  f"cores='{' '.join(map(str, ks))}'; colours='{_colours(names)}'")
    return svg if ok else None


def draw(summary: dict, out: pathlib.Path) -> list[pathlib.Path]:
    if not shutil.which("gnuplot"):
        h.log("gnuplot not found: no plots")
        return []
    return [svg for svg in (rps_plot(summary, out), cost_plot(summary, out)) if svg]
