"""Pieces the benchmark scripts share: cores, the private network namespace, the two servers,
wrk, HTTP probes, idle connections and the figures read from /proc."""

from __future__ import annotations

import errno
import gzip
import json
import os
import pathlib
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import atexit
import time
from dataclasses import dataclass, field

BENCH_DIR = pathlib.Path(__file__).resolve().parent
ROOT = BENCH_DIR.parent
NODE_PORT = 8088  # fixed by the node; cannot be changed
NGINX_PORT = 8089
CLK_TCK = os.sysconf("SC_CLK_TCK")
NETNS_MARK = "TALLYLOOM_BENCH_NETNS"


def log(*parts: object) -> None:
    print("bench:", *parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- cores and limits


@dataclass
class CoreSplit:
    server: list[int]
    wrk: list[int]
    note: str
    rest: list[int] = field(default_factory=list)  # neither the servers' nor wrk's

    @staticmethod
    def cpulist(cores: list[int]) -> str:
        return ",".join(str(c) for c in cores)


def split_cores(server_max: int = 4, wrk_max: int = 4,
                server_share: int = 2) -> CoreSplit:
    """Servers on the first cores we may use (at most one in server_share of them), wrk on the
    next ones, never the same core when there are two or more; the rest stay for this script
    and the system. A load generator at 100% of its cores measures itself, not the server:
    server_share 3 gives wrk twice the servers' cores where there are three or more. 15 cores
    give 4 + 4 (or 4 + 8 with wrk_max 8, and this script on 12-14); 2 give 1 + 1."""
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    if n == 1:
        return CoreSplit(cpus, cpus, "one core only: servers and wrk share it")
    server_n = max(1, min(server_max, n // server_share))
    wrk_n = max(1, min(wrk_max, n - server_n))
    split = CoreSplit(cpus[:server_n], cpus[server_n:server_n + wrk_n], "",
                      cpus[server_n + wrk_n:])
    split.note = (f"{n} cores found: servers on {CoreSplit.cpulist(split.server)}, "
                  f"wrk on {CoreSplit.cpulist(split.wrk)}" +
                  (f", {CoreSplit.cpulist(split.rest)} left" if split.rest else ""))
    return split


def kernel_hz() -> int | None:
    """The kernel's tick rate (CONFIG_HZ) when its config can be read: user and kernel time in
    /proc/PID/stat are sampled at that tick, so it says how many samples a figure rests on."""
    for path, opener in ((pathlib.Path("/proc/config.gz"), gzip.open),
                         (pathlib.Path(f"/boot/config-{os.uname().release}"), open)):
        try:
            with opener(path, "rt") as f:
                for line in f:
                    if line.startswith("CONFIG_HZ="):
                        return int(line.split("=", 1)[1])
        except (OSError, ValueError):
            continue
    return None


def raise_fd_limit(want: int = 65536) -> int:
    """Children inherit the limit: 10,000 idle connections need more than the usual 1024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            want = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


# ---------------------------------------------------------------- network namespace


def port_taken(port: int) -> bool:
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((addr, port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return True
            if e.errno == errno.EAFNOSUPPORT:
                continue
    return False


def enter_network_namespace(mode: str) -> str:
    """Re-executes this script inside a private network namespace with loopback up, unless it
    already runs in one or mode is "host". Returns a sentence for the report."""
    if os.environ.get(NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return "private network namespace (unshare --net, loopback up)"
    if mode == "host":
        if port_taken(NODE_PORT) or port_taken(NGINX_PORT):
            sys.exit(f"bench: port {NODE_PORT} or {NGINX_PORT} is taken on the host; "
                     "run without --netns host")
        return "host network"
    unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--net", "--map-root-user"]
    probe = subprocess.run(unshare + ["true"], capture_output=True)
    if probe.returncode != 0:
        if mode == "private" or port_taken(NODE_PORT):
            sys.exit("bench: cannot make a private network namespace (unshare --net needs root "
                     "or user namespaces) and port 8088 is taken or a namespace was asked for")
        log("no private network namespace available; using the host's loopback")
        return "host network"
    env = dict(os.environ, **{NETNS_MARK: "1"})
    argv = unshare + ["--", sys.executable, *sys.argv]
    os.execvpe(argv[0], argv, env)
    raise AssertionError("unreachable")


# ---------------------------------------------------------------- /proc figures


def _stat_fields(pid: int, task: int | None = None) -> list[str]:
    where = f"/proc/{pid}/stat" if task is None else f"/proc/{pid}/task/{task}/stat"
    text = pathlib.Path(where).read_text()
    return text[text.rindex(")") + 2:].split()  # fields from "state" on; comm may hold spaces


def thread_ticks(pid: int) -> dict[int, int]:
    """utime + stime of each thread of pid, in clock ticks."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return out
    for task in tasks:
        try:
            f = _stat_fields(pid, int(task))
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended meanwhile
        out[int(task)] = int(f[11]) + int(f[12])
    return out


def process_tree(pid: int) -> list[int]:
    """pid and its direct children (nginx's workers)."""
    pids = [pid]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if int(_stat_fields(int(entry))[1]) == pid:
                    pids.append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    return pids


def cpu_split(pids: list[int]) -> tuple[float, float]:
    """(user, kernel) seconds of each process (all its threads). The kernel part holds the
    system calls and, on loopback, the softirq work that a send does for the receiving socket."""
    user = kernel = 0
    for pid in pids:
        try:
            f = _stat_fields(pid)
        except (FileNotFoundError, ProcessLookupError):
            continue  # a process that ended since the list was made
        user += int(f[11])
        kernel += int(f[12])
    return user / CLK_TCK, kernel / CLK_TCK


def cpu_seconds(pids: list[int]) -> float:
    """utime + stime of each process (all its threads), system-call kernel work included."""
    return sum(cpu_split(pids))


def _status_kib(pids: list[int], file: str, key: str) -> int:
    total = 0
    for pid in pids:
        try:
            text = pathlib.Path(f"/proc/{pid}/{file}").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue
        for line in text.splitlines():
            if line.startswith(key):
                total += int(line.split()[1])
    return total


def rss_kib(pids: list[int]) -> int:
    return _status_kib(pids, "status", "VmRSS:")


def pss_kib(pids: list[int]) -> int:
    """Proportional set size: pages shared between nginx's processes counted once."""
    return _status_kib(pids, "smaps_rollup", "Pss:")


def open_files(pids: list[int]) -> list[str]:
    """What each descriptor of the processes names ("socket:[...]", "anon_inode:[io_uring]")."""
    names = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except (FileNotFoundError, ProcessLookupError):
            continue
        for fd in fds:
            try:
                names.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass  # closed meanwhile
    return names


def open_sockets(pids: list[int]) -> int:
    """Sockets only: event loops open their own descriptors (epoll, eventfd, timerfd) lazily, the
    first time a connection reaches them, and keep them."""
    return sum(name.startswith("socket:") for name in open_files(pids))


def cpu_ticks(cpus: list[int]) -> tuple[int, int]:
    """(all, steal) clock ticks the given CPUs have counted since boot (/proc/stat): steal is
    the time the hypervisor gave them to someone else."""
    total = steal = 0
    for line in pathlib.Path("/proc/stat").read_text().splitlines():
        name, _, rest = line.partition(" ")
        if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
            ticks = [int(x) for x in rest.split()]
            total += sum(ticks[:8])  # user .. steal; guest time is counted in user already
            steal += ticks[7]
    return total, steal


def steal_pct(before: tuple[int, int], after: tuple[int, int]) -> float:
    total = after[0] - before[0]
    return round((after[1] - before[1]) / total * 100, 2) if total else 0.0


def threads(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/task"))


# ---------------------------------------------------------------- HTTP probes


@dataclass
class Response:
    status: int
    headers: dict[str, str]
    body: bytes


def read_response(sock: socket.socket, buf: bytearray, head_only: bool = False) -> Response:
    """Reads one response with a Content-Length body from sock; leftover bytes stay in buf."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the response head")
        buf += chunk
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the body")
        rest += chunk
    buf[:] = rest[length:]
    return Response(status, headers, rest[:length])


def http_get(port: int, path: str, host: str = "127.0.0.1", timeout: float = 5) -> Response:
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        return read_response(s, bytearray())


def wait_until_serving(port: int, proc: subprocess.Popen, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server on port {port} exited with status {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                pass
            time.sleep(0.1)
            if proc.poll() is not None:  # someone else's listener answered
                raise RuntimeError(f"server for port {port} exited with status {proc.returncode}")
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port} after {timeout}s")


# Expected answers, checked before and after every cell so that a wrong status never hides
# behind a good requests/s figure.
def check_answers(port: int, json_body: bytes | None) -> list[str]:
    problems = []
    info = http_get(port, "/server_info")
    if info.status != 200:
        problems.append(f"GET /server_info on {port}: status {info.status}")
    elif json_body is not None and len(info.body) != len(json_body):
        problems.append(f"GET /server_info on {port}: {len(info.body)} bytes, "
                        f"expected {len(json_body)}")
    nope = http_get(port, "/nope")
    if nope.status != 404 or nope.body != b"404 page not found":
        problems.append(f"GET /nope on {port}: status {nope.status} body {nope.body[:40]!r}")
    return problems


# ---------------------------------------------------------------- idle connections


class IdleConnections:
    """n keep-alive connections that have each had one request answered, then sit idle.
    Source addresses rotate over 127.0.0.1-16 so that repeated cycles never run short of
    ephemeral ports while earlier sockets linger in TIME_WAIT."""

    def __init__(self, port: int, n: int, path: str = "/server_info", cycle: int = 0):
        self.socks: list[socket.socket] = []
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        try:
            for i in range(n):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.socks.append(s)
                s.settimeout(10)
                s.bind((f"127.0.0.{1 + (i + cycle * 7) % 16}", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(request)
                r = read_response(s, bytearray())
                if r.status != 200:
                    raise RuntimeError(f"idle connection {i}: status {r.status}")
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        for s in self.socks:
            s.close()
        self.socks.clear()


def wait_for_sockets(pids: list[int], at_most: int, timeout: float = 20) -> int:
    """Waits until the server has closed its side of the connections the client closed."""
    deadline = time.monotonic() + timeout
    n = open_sockets(pids)
    while n > at_most and time.monotonic() < deadline:
        time.sleep(0.05)
        n = open_sockets(pids)
    return n


# ---------------------------------------------------------------- servers


_running: list["Server"] = []


@atexit.register
def _stop_all() -> None:
    # A failed run must not leave a server holding the port for the next one.
    for server in list(_running):
        server.stop()


@dataclass
class Server:
    name: str
    port: int
    proc: subprocess.Popen
    workdir: pathlib.Path

    def __post_init__(self) -> None:
        _running.append(self)

    def pids(self) -> list[int]:
        return process_tree(self.proc.pid)

    def stop(self) -> None:
        if self in _running:
            _running.remove(self)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nginx: fast shutdown; the node: default end
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _limits_for_child() -> None:
    # Runs in the child between fork and exec; the parent already raised its own limit.
    os.setpgrp()


class NodeDidNotServe(RuntimeError):
    """The node ended before it served: what it said is in the message."""


def start_node(binary: pathlib.Path, cores: list[int], stdout, workdir: pathlib.Path,
               name: str = "ours", env: dict[str, str | None] | None = None) -> Server:
    """Our node in the release run mode (no debug lines), so only access-log lines are
    written, to stdout (/dev/null in the comparison, a file in the soak run). name tells the
    builds and cores apart in the figures; env is laid over the environment (None removes a
    variable), e.g. {"LOOM_CORE": "asio"}."""
    full = dict(os.environ, LOOM_MODE="release")
    full.pop("TERM", None)
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    stderr_path = workdir / "node.stderr"
    proc = subprocess.Popen(["taskset", "-c", CoreSplit.cpulist(cores), str(binary), "-mode",
                             "server"], stdout=stdout, stderr=open(stderr_path, "wb"), env=full,
                            preexec_fn=_limits_for_child)
    server = Server(name, NODE_PORT, proc, workdir)
    try:
        wait_until_serving(NODE_PORT, proc)
    except RuntimeError as e:
        server.stop()
        said = stderr_path.read_text(errors="replace").strip()
        raise NodeDidNotServe(f"{e}" + (f"; it said: {said[-300:]}" if said else "")) from e
    return server


def io_uring_rings(pids: list[int]) -> int:
    """The io_uring instances the processes hold open: the node's io_uring core keeps one per
    io thread, its Asio core none, so this tells which core a node took."""
    return open_files(pids).count("anon_inode:[io_uring]")


NGINX_CONF = """\
# Written by bench/harness.py: nginx as the ceiling for a small static answer.
daemon off;
master_process on;
worker_processes {workers};
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
worker_rlimit_nofile {nofile};
events {{
    # Enough for the 10,000 idle connections on any one worker (more when a run asks for more);
    # nginx allocates and touches its connection table up front, so this number is part of its
    # idle RSS.
    worker_connections {connections};
    # Every waiting connection taken at each turn of the event loop, as the node's acceptor
    # does: with nginx's default of one a turn, a worker busy with the connections it has
    # leaves thousands of new ones in the accept queue for seconds, so that a cell at 4,096
    # connections serves far fewer and its p99 is the queue's (bench/README.md).
    multi_accept on;
}}
http {{
    access_log /dev/null;
    server_tokens off;
    keepalive_timeout 3600s;
    keepalive_time 24h;
    keepalive_requests 4294967295;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    server {{
        # The accept queue the node's listener asks for (SOMAXCONN, which the kernel caps at
        # net.core.somaxconn) instead of nginx's own 511, so that thousands of connections
        # opening at once wait the same way on both.
        listen {port} backlog={backlog};
        listen [::]:{port} backlog={backlog};
        default_type text/plain;
        location = /server_info {{
            root {dir}/www;
            default_type "application/json; charset=utf-8";
        }}
        location / {{
            return 404 "404 page not found";
        }}
    }}
}}
"""


def somaxconn() -> int:
    try:
        return int(pathlib.Path("/proc/sys/net/core/somaxconn").read_text())
    except (OSError, ValueError):
        return 4096


def start_nginx(cores: list[int], body: bytes, workdir: pathlib.Path,
                connections: int = 11000) -> Server:
    """nginx in the foreground from a private directory; never the system's config. Each
    worker takes up to connections (never fewer than 11,000) at once."""
    d = workdir / "nginx"
    (d / "www").mkdir(parents=True, exist_ok=True)
    # Workers drop to an unprivileged user when started as root: they must read the file.
    for p in (workdir, d, d / "www"):
        p.chmod(0o755)
    (d / "tmp").mkdir(exist_ok=True)
    (d / "www" / "server_info").write_bytes(body)
    (d / "www" / "server_info").chmod(0o644)
    conf = d / "nginx.conf"
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    conf.write_text(NGINX_CONF.format(workers=len(cores), dir=d, port=NGINX_PORT, nofile=nofile,
                                      connections=max(11000, connections),
                                      backlog=somaxconn()))
    proc = subprocess.Popen(["taskset", "-c", CoreSplit.cpulist(cores), "nginx", "-p", str(d),
                             "-c", str(conf), "-e", str(d / "error.log")],
                            stdout=subprocess.DEVNULL, stderr=open(d / "stderr", "wb"),
                            preexec_fn=_limits_for_child)
    server = Server("nginx", NGINX_PORT, proc, d)
    wait_until_serving(NGINX_PORT, proc)
    deadline = time.monotonic() + 5
    while len(server.pids()) < 1 + len(cores) and time.monotonic() < deadline:
        time.sleep(0.05)  # workers are up when all of them exist
    return server


def fallback_body() -> bytes:
    """A body of the node's size when the node can't give one (used only to size nginx's file
    before the node has answered)."""
    u = os.uname()
    return json.dumps({"Hostname": u.nodename, "Platform": "linux", "CPU": "x" * 16, "RAM": 1,
                       "Disk": 1}, separators=(",", ":")).encode()


def new_workdir(prefix: str) -> pathlib.Path:
    return pathlib.Path(tempfile.mkdtemp(prefix=prefix))


def remove_workdir(d: pathlib.Path) -> None:
    shutil.rmtree(d, ignore_errors=True)


# ---------------------------------------------------------------- wrk


@dataclass
class WrkResult:
    requests: int
    seconds: float
    p50_us: float
    p99_us: float
    errors: dict[str, int]
    wrk_cpu_s: float  # wait4's rusage: the whole run, connecting and the summary included
    wrk_threads: int
    # wrk's CPU over the steady part of the run, from /proc/PID/task/*/stat: as a share of its
    # threads, and its busiest thread's share; near 100% the cell measures wrk, not the server.
    share_pct: float = 0.0
    busiest_pct: float = 0.0
    raw: dict = field(default_factory=dict)

    @property
    def rps(self) -> float:
        return self.requests / self.seconds if self.seconds else 0.0

    def socket_errors(self) -> int:
        return sum(self.errors[k] for k in ("connect", "read", "write", "timeout"))


# How often wrk's threads are read, and how long after its start the steady part begins (its
# threads open their connections first).
WRK_SAMPLE_S = 0.1
WRK_SETTLE_S = 1.0


def _wait_sampling(pid: int, seconds: int) -> tuple[int, object, tuple | None, tuple | None]:
    """Waits for wrk to end, reading its threads' CPU ticks as it runs. Returns its wait
    status, rusage, and the first reading of the steady part and the last one before it ended,
    each (time, {thread: ticks})."""
    start = time.monotonic()
    settle = min(WRK_SETTLE_S, 0.2 * seconds)
    first = last = None
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            return status, usage, first, last
        now, ticks = time.monotonic(), thread_ticks(pid)
        if ticks and now - start >= settle:
            if first is None:
                first = (now, ticks)
            elif ticks.keys() >= first[1].keys():  # not once its threads have begun to end
                last = (now, ticks)
        time.sleep(WRK_SAMPLE_S)


def _shares(first: tuple | None, last: tuple | None, nthreads: int) -> tuple[float, float] | None:
    """(share of wrk's threads, busiest thread's share), in percent, between two readings."""
    if first is None or last is None or last[0] - first[0] < 2 * WRK_SAMPLE_S:
        return None
    window = last[0] - first[0]
    used = [(last[1][t] - first[1][t]) / CLK_TCK for t in last[1] if t in first[1]]
    return (round(sum(used) / (window * nthreads) * 100, 1),
            round(max(used, default=0) / window * 100, 1))


def run_wrk(cores: list[int], conns: int, seconds: int, url: str,
            timeout_s: int = 5) -> WrkResult:
    """wrk pinned to its cores, one thread per core (never more than connections); its CPU is
    read from /proc while it runs so that a wrk-bound cell shows up."""
    nthreads = max(1, min(len(cores), conns))
    argv = ["taskset", "-c", CoreSplit.cpulist(cores), "wrk", "-t", str(nthreads), "-c",
            str(conns), "-d", f"{seconds}s", "--timeout", f"{timeout_s}s", "--latency", "-s",
            str(BENCH_DIR / "wrk_report.lua"), url]
    with tempfile.TemporaryFile() as out_f, tempfile.TemporaryFile() as err_f:
        proc = subprocess.Popen(argv, stdout=out_f, stderr=err_f)  # taskset execs wrk: same pid
        status, usage, first, last = _wait_sampling(proc.pid, seconds)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out_f.seek(0)
        err_f.seek(0)
        out, err = out_f.read().decode(), err_f.read().decode()
    marker = [line for line in out.splitlines() if line.startswith("WRK_JSON ")]
    if proc.returncode != 0 or not marker:
        raise RuntimeError(f"wrk failed ({proc.returncode}): {err.strip() or out.strip()}")
    raw = json.loads(marker[-1][len("WRK_JSON "):])
    wrk_cpu_s = usage.ru_utime + usage.ru_stime
    seconds_run = raw["duration_us"] / 1e6
    # A run too short for two readings: the whole run's share, for every thread alike.
    whole = round(wrk_cpu_s / (seconds_run * nthreads) * 100, 1) if seconds_run else 0.0
    share, busiest = _shares(first, last, nthreads) or (whole, whole)
    return WrkResult(
        requests=int(raw["requests"]), seconds=seconds_run, p50_us=raw["p50_us"],
        p99_us=raw["p99_us"],
        errors={k: int(raw[k]) for k in ("connect", "read", "write", "status", "timeout")},
        wrk_cpu_s=wrk_cpu_s, wrk_threads=nthreads, share_pct=share, busiest_pct=busiest,
        raw=raw)


# ---------------------------------------------------------------- machine


def machine_description() -> dict[str, str]:
    def first(cmd: list[str]) -> str:
        try:
            r = subprocess.run(cmd, capture_output=True, text=True)
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"

    model = "?"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    mem_kib = 0
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            mem_kib = int(line.split()[1])
    return {
        "cpu": model,
        "cores": str(os.cpu_count()),
        "memory": f"{mem_kib // 1024} MiB",
        "kernel": os.uname().release,
        "virtualisation": first(["systemd-detect-virt"]),
        "nginx": first(["nginx", "-v"]),
        "wrk": first(["wrk", "-v"]).split(" [")[0],
        "compiler": first(["g++", "--version"]),
    }
