"""The real node under test, one harness for every driver that runs the binary.

The node is started and stopped (a sanitizer report on its standard error fails the test),
waited for until port 8088 accepts, watched through /proc, and spoken to over raw sockets, byte
for byte.

A driver takes the binary's path and then --netns or --shared, which tests/CMakeLists.txt picks
once for this host: with --netns the driver runs in a network namespace of its own, so port
8088 is private to it and it needs no lock; with --shared it uses the host's loopback, under
the port8088 lock. Drivers find this file through sys.path, as in:

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "testing"))
    import node as n
"""

import argparse
import functools
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

PORT = 8088
HOST = "127.0.0.1"
SERVER_MODE = ("-mode", "server")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Set in the driver's second run, the one inside the namespace.
IN_PRIVATE_NETWORK = "TALLYLOOM_IN_NETNS"
# A sanitizer report on the node's standard error fails the test that caused it.
SANITIZER_REPORT = re.compile(rb"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:")

# UndefinedBehaviorSanitizer's vptr check reads an object's vtable through a pipe the first time
# it meets a pair of type and vtable. With no descriptor left the pipe fails, and the check
# reports a sound object as one with an invalid vptr whose memory "cannot be printed": a
# static Boost error category, say, that passes the same check whenever a descriptor is free.
# This program shows it with g++ -fsanitize=undefined, and stays quiet without the argument:
#   struct B { virtual int f() const { return 1; } };  struct D : B { int f() const override
#   { return 2; } };  int main(int argc, char**) { static D d; if (argc > 1) { int low = dup(0);
#   close(low); rlimit r{}; getrlimit(RLIMIT_NOFILE, &r); r.rlim_cur = low;
#   setrlimit(RLIMIT_NOFILE, &r); }  return static_cast<const B&>(d).f(); }
# A node run out of descriptors on purpose recovers from these reports (the sanitizer build
# makes the vptr check recoverable) and its test drops them, each of its three lines. A report
# on an object the sanitizer could read shows that memory instead of the last line, so it still
# fails the test, as does every other report.
BLIND_VPTR_LINES = [
    re.compile(rb"^.*runtime error: .* address 0x[0-9a-f]+ which does not point to an object "
               rb"of type '.*'$"),
    re.compile(rb"^0x[0-9a-f]+: note: object has invalid vptr$"),
    re.compile(rb"^<memory cannot be printed>$"),
]


def without_blind_vptr_reports(err):
    """err without the reports above; unchanged when their lines do not come in whole sets."""
    kept, dropped = [], [0] * len(BLIND_VPTR_LINES)
    for line in err.split(b"\n"):
        kind = next((i for i, p in enumerate(BLIND_VPTR_LINES) if p.match(line)), None)
        if kind is None:
            kept.append(line)
        else:
            dropped[kind] += 1
    return b"\n".join(kept) if len(set(dropped)) == 1 else err


def parse_args(add_arguments=None):
    """The driver's command line: BINARY, --netns or --shared, and what add_arguments(parser)
    adds. With --netns the driver goes on inside its own network namespace."""
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    network = parser.add_mutually_exclusive_group()
    network.add_argument("--netns", action="store_true", help="run in a private network namespace")
    network.add_argument("--shared", action="store_true", help="use the host's loopback")
    if add_arguments:
        add_arguments(parser)
    # Intermixed: a driver's own positional arguments may follow the options.
    args = parser.parse_intermixed_args()
    if args.netns:
        enter_private_network()
    return args


def enter_private_network():
    """Runs this driver again, from the start, under `unshare --net` (root) or `unshare --net
    --map-root-user` (anyone else, where user namespaces are allowed), and returns in that run
    once its loopback is up. The same process goes on, so CTest's timeout still reaches it."""
    if os.environ.get(IN_PRIVATE_NETWORK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = [shutil.which("unshare"), "--net"]
    if os.geteuid() != 0:
        unshare.append("--map-root-user")
    env = {**os.environ, IN_PRIVATE_NETWORK: "1"}
    os.execve(unshare[0], unshare + ["--", sys.executable] + sys.argv, env)


def fail(message):
    """Ends a driver that stops at its first failed check."""
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Failures:
    """Collects failed checks so one run reports all of them, then exits non-zero."""

    def __init__(self):
        self.items = []
        self.lock = threading.Lock()

    def check(self, ok, message):
        if not ok:
            with self.lock:
                self.items.append(message)
        return ok

    def finish(self, what):
        if self.items:
            print(f"FAILED: {what}: {len(self.items)} problem(s)")
            for item in self.items:
                print("  - " + item)
            sys.exit(1)
        print(f"ok: {what}")


class NotListening(AssertionError):
    """The node ended, or never accepted a connection on port 8088."""


class Node:
    """One run of the binary, by default in server mode with the release run mode.

    stdout and stderr are what subprocess.Popen takes; pipes are read all the time into
    stdout_text() and stderr_text(), so neither ever fills, unless drain is False: then the
    test reads them itself (node.proc.stdout, node.proc.stderr).

    run_mode: LOOM_MODE, or None to leave it unset. preload: a library for LD_PRELOAD.
    nofile: the descriptor limit (prlimit). cores: the CPUs it may run on (taskset -c); fewer
    cores, fewer io threads, and one core makes every connection share one io thread.
    measures_memory: the test reads the node's memory figures. wait_for_port: return only once
    port 8088 accepts connections (it says nothing when ready in the release run mode).
    handed_sockets: descriptors handed to the node as systemd's socket activation does: as
    descriptors 3, 4, ... with LISTEN_FDS their count and LISTEN_PID the node's process id.
    """

    def __init__(self, binary, *, args=SERVER_MODE, run_mode="release", term="dumb", env=None,
                 preload=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, drain=True,
                 nofile=None, cores=None, measures_memory=False, wait_for_port=True,
                 handed_sockets=()):
        self.binary = binary
        cmd = [binary, *args]
        if cores is not None:
            cmd = ["taskset", "-c", cores] + cmd
        if nofile is not None:
            cmd = ["prlimit", f"--nofile={nofile}", "--"] + cmd
        if handed_sockets:
            # The shell's process id is the node's: exec keeps it, through taskset and prlimit too.
            moves = " ".join(f"{3 + i}<&{fd}" for i, fd in enumerate(handed_sockets))
            cmd = ["sh", "-c", f'export LISTEN_PID=$$ LISTEN_FDS={len(handed_sockets)}; '
                   f'exec "$@" {moves}', "sh"] + cmd
        full_env = dict(os.environ, TERM=term)
        full_env.pop("LOOM_MODE", None)
        if run_mode is not None:
            full_env["LOOM_MODE"] = run_mode
        if preload is not None:
            full_env["LD_PRELOAD"] = preload
            # A sanitizer build wants its runtime first in the list; the preload comes before it.
            _append_options(full_env, "ASAN_OPTIONS", "verify_asan_link_order=0")
        # Run out of descriptors on purpose: see BLIND_VPTR_LINES.
        self.blind_vptr = nofile is not None
        if nofile is not None:
            _append_options(full_env, "UBSAN_OPTIONS", "halt_on_error=0", "print_stacktrace=0")
        if measures_memory:
            # Sanitizer builds: give freed memory back at once, so memory figures show what the
            # node holds rather than what the allocator keeps in quarantine.
            _append_options(full_env, "ASAN_OPTIONS", "quarantine_size_mb=1", "detect_leaks=0")
        full_env.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                     env=full_env, pass_fds=tuple(handed_sockets))
        self.pid = self.proc.pid
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = []
        if drain and self.proc.stdout is not None:
            self._readers.append(self._drain(self.proc.stdout, self._out))
        if drain and self.proc.stderr is not None:
            self._readers.append(self._drain(self.proc.stderr, self._err))
        if wait_for_port:
            self.wait_until_listening()

    def _drain(self, pipe, into):
        def run():
            while True:
                chunk = pipe.read1(65536) if hasattr(pipe, "read1") else pipe.read(65536)
                if not chunk:
                    return
                with self._lock:
                    into.extend(chunk)
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    @functools.cached_property
    def sanitized(self):
        """Whether the binary runs under a sanitizer, whose shadow memory and allocator make
        the node's memory figures meaningless."""
        with open(self.binary, "rb") as f:
            image = f.read()
        return b"__asan_init" in image or b"__tsan_init" in image

    def wait_until_listening(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise NotListening("the node ended at start: " +
                                   self.stderr_text().decode(errors="replace"))
            try:
                socket.create_connection((HOST, PORT), timeout=1).close()
                return
            except OSError:
                time.sleep(0.01)
        raise NotListening(f"the node did not start listening on port {PORT}")

    def alive(self):
        return self.proc.poll() is None

    def stdout_text(self):
        with self._lock:
            return bytes(self._out)

    def stderr_text(self):
        with self._lock:
            return bytes(self._err)

    def log_lines(self):
        return self.stdout_text().split(b"\n")[:-1]

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def wait_for_exit(self, timeout=10.0):
        """The exit status of a node that ends by itself, once its output has been read whole;
        subprocess.TimeoutExpired if it runs on."""
        status = self.proc.wait(timeout=timeout)
        self._join_readers()
        return status

    def stop(self, failures=None):
        """Ends the node (as an operator would, by signal) and, given failures, checks it
        reported no sanitizer finding. Returns its exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self._join_readers()
        if failures is not None:
            err = self.stderr_text()
            if self.blind_vptr:
                kept = without_blind_vptr_reports(err)
                if kept != err:
                    print(f"  dropped {err.count(b'object has invalid vptr')} blind vptr "
                          "report(s) of the sanitizer")
                err = kept
            failures.check(not SANITIZER_REPORT.search(err),
                           "sanitizer report on the node's stderr:\n" +
                           err.decode(errors="replace")[-4000:])
        return status

    def _join_readers(self):
        for reader in self._readers:
            reader.join(timeout=5)

    def close(self):
        """Stops the node if it still runs and closes the pipes to it."""
        self.stop()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream is not None:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _append_options(env, name, *options):
    """Adds options to a sanitizer's colon-separated option list in env."""
    env[name] = ":".join(filter(None, [env.get(name), *options]))


def request(path="/server_info", method="GET", host="n", fields=b"", close=False):
    """The bytes of one HTTP/1.1 request with a Host field, then fields, then (with close)
    Connection: close."""
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n".encode() + fields
    if close:
        head += b"Connection: close\r\n"
    return head + b"\r\n"


def connect(timeout=5.0, address=HOST):
    sock = socket.create_connection((address, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Received:
    """What came back on one connection: the bytes, and how the connection ended."""

    def __init__(self, data, ending):
        self.data = data
        self.ending = ending  # "closed", "reset" or "open" (nothing more within the wait)


def read_until_end(sock, wait=5.0, enough=None):
    """Reads until the peer closes, resets, or wait passes; or, with enough, as soon as
    enough(bytes so far) is true (the connection then counts as "open")."""
    data = bytearray()
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (enough and enough(data)):
            return Received(bytes(data), "open")
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            continue
        try:
            chunk = sock.recv(1 << 20)
        except ConnectionResetError:
            return Received(bytes(data), "reset")
        if not chunk:
            return Received(bytes(data), "closed")
        data.extend(chunk)


def exchange(data, wait=5.0, address=HOST):
    """Sends data on a fresh connection, half-closes it and reads until the node is done."""
    with connect(wait, address) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)
        return read_until_end(sock, wait)


class Answer:
    def __init__(self, status, headers, body, whole):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body
        # All the body its Content-Length gives has come; never so for an answer without one,
        # which runs to the end of the connection.
        self.whole = whole

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if len(values) == 1 else None


def split_answers(data, head_requests=()):
    """Cuts received bytes into answers. An answer without Content-Length runs to the end of
    the connection (the HTTP layer's own error answers). Returns (answers, leftover bytes)."""
    answers = []
    pos = 0
    while pos < len(data):
        end = data.find(b"\r\n\r\n", pos)
        if end < 0:
            break
        head = data[pos:end].decode("latin-1").split("\r\n")
        status_line = head[0].split(" ", 2)
        if len(status_line) < 2 or not status_line[0].startswith("HTTP/1."):
            break
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        body_start = end + 4
        lengths = headers.get("content-length")
        whole = lengths is not None
        if lengths is None:
            body = data[body_start:]
            pos = len(data)
        else:
            n = 0 if len(answers) in head_requests else int(lengths[0])
            body = data[body_start:body_start + n]
            pos = body_start + n
        answers.append(Answer(int(status_line[1]), headers, body, whole and pos <= len(data)))
    return answers, data[pos:]


def round_trip(data, wait=5.0):
    """One request on a fresh connection; the answers that came back."""
    return split_answers(exchange(data, wait).data)[0]


def answered_within(seconds, path="/server_info"):
    """The status of a fresh request, or None if it is not answered within seconds."""
    try:
        answers = round_trip(request(path, close=True), wait=seconds)
    except OSError:
        return None
    return answers[0].status if answers else None


class MemoryWatch:
    """Samples the node's resident memory every few milliseconds while a block runs; peak()
    is the highest sample above the figure taken at the start, in MiB."""

    def __init__(self, node, period=0.005):
        self.node = node
        self.period = period
        self.base = node.rss_kib()
        self.top = self.base
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.top = max(self.top, self.node.rss_kib())
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(self.period)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        try:
            self.top = max(self.top, self.node.rss_kib())
        except (FileNotFoundError, ProcessLookupError):
            pass

    def peak(self):
        return (self.top - self.base) / 1024.0
