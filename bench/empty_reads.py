"""Counts the reads a server makes that come back empty (-EAGAIN) while it is under load, with
perf's tracepoints on the server's own processes: strace can't show them, because under strace
the next request has always arrived by the time the read is made. io_uring completions with
-EAGAIN are counted beside the system calls; a multishot receive that finds nothing posts no
completion at all (it waits, armed, in the kernel), so the kernel's own tries are not counted:
they cost no system call, and without kprobes they can't be seen."""

from __future__ import annotations

import pathlib
import shutil
import signal
import subprocess
import time
from typing import Callable

EAGAIN = 11
# (tracepoint, filter, column title): every way a server here reads a socket.
EVENTS = (
    ("syscalls:sys_exit_recvfrom", f"ret == -{EAGAIN}", "recvfrom"),
    ("syscalls:sys_exit_read", f"ret == -{EAGAIN}", "read"),
    ("syscalls:sys_exit_recvmsg", f"ret == -{EAGAIN}", "recvmsg"),
    ("io_uring:io_uring_complete", f"res == -{EAGAIN}", "io_uring completion"),
)
# perf attaches to the running threads after it starts; the load must not begin before that.
ATTACH_S = 0.5


def _perf_argv(events: list[tuple[str, str, str]], out: pathlib.Path) -> list[str]:
    argv = ["perf", "stat", "-x", ",", "-o", str(out)]
    for event, filt, _ in events:
        argv += ["-e", event, "--filter", filt]
    return argv


def usable_events(scratch: pathlib.Path) -> tuple[list[tuple[str, str, str]], str]:
    """The events perf can count here, and a sentence for the report when it can count none
    (perf missing, tracepoints hidden, not permitted) or only some of them."""
    if not shutil.which("perf"):
        return [], "perf not found (Debian package linux-perf, in scripts/deps/bench.txt)"
    found, refused = [], []
    for event in EVENTS:
        r = subprocess.run(_perf_argv([event], scratch / "probe.perf") + ["--", "true"],
                           capture_output=True, text=True)
        if r.returncode == 0:
            found.append(event)
        else:
            why = (r.stderr.strip().splitlines() or ["?"])[0]
            refused.append(f"{event[0]}: {why}")
    if not found:
        return [], "perf can count none of the read tracepoints here: " + "; ".join(refused)
    return found, ("" if not refused else "not counted: " + "; ".join(refused))


def count(pids: list[int], events: list[tuple[str, str, str]], scratch: pathlib.Path,
          load: Callable[[], object]) -> tuple[dict[str, int], object]:
    """Counts events in pids while load() runs; returns the count per column title and what
    load() returned."""
    out = scratch / "empty_reads.perf"
    argv = _perf_argv(events, out) + ["-p", ",".join(str(p) for p in pids)]
    perf = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        time.sleep(ATTACH_S)
        if perf.poll() is not None:
            raise RuntimeError("perf stat ended at once: " + perf.stderr.read().decode().strip())
        result = load()
    finally:
        perf.send_signal(signal.SIGINT)  # perf stat writes its counts when interrupted
        perf.wait(30)
    counts = {title: 0 for _, _, title in events}
    by_event = {event: title for event, _, title in events}
    for line in out.read_text().splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] in by_event and fields[0].strip().isdigit():
            counts[by_event[fields[2]]] += int(fields[0])
    return counts, result
