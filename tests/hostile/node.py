"""The real node under test: started on port 8088 in a private network namespace, watched
through /proc, and spoken to over raw sockets, byte for byte.

Used by the hostile-input, limit, flood and fault scripts next to this file. Each script is
started by CTest with the binary's path and --netns (a private namespace of its own, so no lock
is needed) or --shared (the host's loopback, under the port8088 lock).
"""

import argparse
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
CLK_TCK = os.sysconf("SC_CLK_TCK")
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


def parse_args(extra=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--netns", action="store_true", help="run in a private network namespace")
    parser.add_argument("--shared", action="store_true", help="use the host's loopback")
    if extra:
        extra(parser)
    args = parser.parse_args()
    if args.netns:
        enter_private_network()
    return args


def enter_private_network():
    """Re-runs this script inside a new network namespace with its loopback up."""
    if os.environ.get("TALLYLOOM_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, TALLYLOOM_IN_NETNS="1")
    unshare = shutil.which("unshare")
    os.execve(unshare, [unshare, "--net", sys.executable] + sys.argv, env)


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


class Node:
    """One node process in server mode. Its standard output (the access log) and standard
    error are read all the time, so neither pipe ever fills unless a test wants it to."""

    def __init__(self, binary, run_mode="release", nofile=None, env=None, stdout=None,
                 cores=None):
        cmd = [binary, "-mode", "server"]
        # A sanitizer's shadow memory and allocator make the node's memory figures meaningless.
        with open(binary, "rb") as f:
            image = f.read()
        self.sanitized = b"__asan_init" in image or b"__tsan_init" in image
        # Fewer cores, fewer io threads: one core makes every connection share one io thread.
        if cores is not None:
            cmd = ["taskset", "-c", cores] + cmd
        full_env = dict(os.environ, LOOM_MODE=run_mode, TERM="dumb")
        # Run out of descriptors on purpose: see BLIND_VPTR_LINES.
        self.blind_vptr = nofile is not None
        if nofile is not None:
            cmd = ["prlimit", f"--nofile={nofile}", "--"] + cmd
            ubsan = full_env.get("UBSAN_OPTIONS", "")
            full_env["UBSAN_OPTIONS"] = ":".join(filter(None, [ubsan, "halt_on_error=0",
                                                               "print_stacktrace=0"]))
        # Sanitizer builds: give freed memory back at once, so memory figures show what the
        # node holds rather than what the allocator keeps in quarantine.
        asan = full_env.get("ASAN_OPTIONS", "")
        full_env["ASAN_OPTIONS"] = ":".join(filter(None, [asan, "quarantine_size_mb=1",
                                                           "detect_leaks=0"]))
        full_env.update(env or {})
        self.own_stdout = stdout is None
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if stdout is None else stdout,
                                     stderr=subprocess.PIPE, env=full_env)
        self.pid = self.proc.pid
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._readers = []
        if self.own_stdout:
            self._readers.append(self._drain(self.proc.stdout, self._out))
        self._readers.append(self._drain(self.proc.stderr, self._err))
        wait_until_listening(self)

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
        return _status_field(self.pid, "VmRSS")

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def stop(self, failures=None):
        """Ends the node (as an operator would, by signal) and checks it reported no
        sanitizer finding. Returns its exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


def _status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def wait_until_listening(node, timeout=20.0):
    """The node says nothing when it is ready (release mode), so try to connect."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not node.alive():
            raise RuntimeError("the node ended at start: " +
                               node.stderr_text().decode(errors="replace"))
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError("the node did not start listening")


def connect(timeout=5.0):
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Received:
    """What came back on one connection: the bytes, and how the connection ended."""

    def __init__(self, data, ending):
        self.data = data
        self.ending = ending  # "closed", "reset" or "open" (nothing more within the wait)


def read_until_end(sock, wait=5.0, idle=None):
    """Reads until the peer closes, resets, or (with idle) nothing arrives for idle seconds."""
    data = bytearray()
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return Received(bytes(data), "open")
        ready, _, _ = select.select([sock], [], [], min(left, idle) if idle else left)
        if not ready:
            if idle:
                return Received(bytes(data), "open")
            continue
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return Received(bytes(data), "reset")
        if not chunk:
            return Received(bytes(data), "closed")
        data.extend(chunk)


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> list of values
        self.body = body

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
        if lengths is None:
            body = data[body_start:]
            pos = len(data)
        else:
            n = 0 if len(answers) in head_requests else int(lengths[0])
            body = data[body_start:body_start + n]
            pos = body_start + n
        answers.append(Answer(int(status_line[1]), headers, body))
    return answers, data[pos:]


def get(path="/server_info", extra=b"", close=False):
    """A plain request for path with a Host field."""
    request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: n\r\n" + extra
    if close:
        request += b"Connection: close\r\n"
    return request + b"\r\n"


def round_trip(request, wait=5.0):
    """One request on a fresh connection; the answers that came back."""
    with connect(wait) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        received = read_until_end(sock, wait)
    return split_answers(received.data)[0]


def answered_within(seconds, path="/server_info"):
    """The status of a fresh request, or None if it is not answered within seconds."""
    try:
        answers = round_trip(get(path, close=True), wait=seconds)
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
