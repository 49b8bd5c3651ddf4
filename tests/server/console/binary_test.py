#!/usr/bin/env python3
"""The real binary's console: run mode, start-up lines, access-log lines, colour, failure
reports, listener messages and the closed-stdout case.

Usage: binary_test.py BINARY --netns|--shared --shim PATH [unittest arguments, e.g. Colour]
"""
import concurrent.futures
import os
import pathlib
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import tty
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n

BINARY = None
SHIM = None
TIMEOUT = 10.0
STAMP = r"\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d"
LOGGER_STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
HANDLER = "tallyloom::server::ServeServerInfo"

STARTUP = (
    "[LOOM-debug] [WARNING] Creating the router with the access logger and the failure guard "
    "already attached.\n"
    "\n"
    "[LOOM-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
    " - using env:\texport LOOM_MODE=release\n"
    " - using code:\ttallyloom::server::SetProcessRunMode(tallyloom::server::RunMode::kRelease)\n"
    "\n"
    "[LOOM-debug] GET    /server_info              --> " + HANDLER + " (3 handlers)\n"
).encode()
LISTENING = b"[LOOM-debug] Listening and serving HTTP on :8088\n"
REPORT_HEADER = (r"\n\n\x1b\[31m" + LOGGER_STAMP + r" \[Recovery\] " + STAMP +
                 r" panic recovered:\n")
RESET = "\x1b[0m\n"


class ConsoleNode(n.Node):
    """One run of the binary whose console the test reads itself, a piece at a time: standard
    output on a pipe or a pseudo-terminal, standard error on a pipe or joined to it. mode is
    LOOM_MODE, or None to leave it unset."""

    def __init__(self, mode=None, args=n.SERVER_MODE, term="xterm", on_terminal=False,
                 stderr_to_stdout=False, preload=None):
        slave = None
        if on_terminal:
            master, slave = pty.openpty()
            tty.setraw(slave)  # no "\n" -> "\r\n" translation: the bytes as written
            stdout = slave
        else:
            stdout = subprocess.PIPE
        super().__init__(BINARY, args=args, run_mode=mode, term=term, preload=preload,
                         stdout=stdout,
                         stderr=subprocess.STDOUT if stderr_to_stdout else subprocess.PIPE,
                         drain=False, wait_for_port=False)
        if slave is not None:
            os.close(slave)
            self.out_fd = master
        else:
            self.out_fd = self.proc.stdout.fileno()
        self.err_fd = None if stderr_to_stdout else self.proc.stderr.fileno()
        self.pending = {self.out_fd: b"", self.err_fd: b""}

    def _fill(self, fd, deadline):
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return False
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # a pty reports EIO once the process is gone
            chunk = b""
        self.pending[fd] += chunk
        return bool(chunk)

    def _read_while(self, fd, more):
        deadline = time.monotonic() + TIMEOUT
        while more(self.pending[fd]) and self._fill(fd, deadline):
            pass

    def read(self, fd, count):
        """Exactly count bytes (fewer only if the stream ends or times out)."""
        self._read_while(fd, lambda data: len(data) < count)
        data, self.pending[fd] = self.pending[fd][:count], self.pending[fd][count:]
        return data

    def read_until(self, fd, marker):
        self._read_while(fd, lambda data: marker not in data)
        head, sep, rest = self.pending[fd].partition(marker)
        self.pending[fd] = rest
        return head + sep

    def read_line(self, fd):
        return self.read_until(fd, b"\n").decode("utf-8", "replace")

    def rest(self, fd):
        """Everything still to come on fd; call after the process has ended."""
        self._read_while(fd, lambda data: True)
        data, self.pending[fd] = self.pending[fd], b""
        return data

    def close(self):
        super().close()
        if self.proc.stdout is None:
            os.close(self.out_fd)


def get(target, method="GET", headers="", address=n.HOST):
    """One request on a fresh connection; the whole answer."""
    request = n.request(target, method, host="node", fields=headers.encode(), close=True)
    return n.exchange(request, TIMEOUT, address).data


def access_line(status, ip, method, quoted_path, colour=False):
    """The pattern of one access-log line; the latency is checked for form and width."""
    if colour:
        status_colour = {2: "\x1b[97;42m", 3: "\x1b[90;47m", 4: "\x1b[90;43m"}.get(
            status // 100, "\x1b[97;41m")
        method_colour = {"GET": "\x1b[97;44m", "HEAD": "\x1b[97;45m"}.get(method, "\x1b[0m")
        reset = "\x1b[0m"
    else:
        status_colour = method_colour = reset = ""
    latency = r"(?=[ 0-9.µnms]{13} \|) *[0-9.]+(ns|µs|ms|s)"
    return re.compile(
        r"\[LOOM\] " + STAMP + r" \|" + re.escape(status_colour) + f" {status:3d} " +
        re.escape(reset) + r"\| " + latency + r" \| " + re.escape(f"{ip:>15}") + r" \|" +
        re.escape(method_colour + f" {method:<7} " + reset) + " " + re.escape(quoted_path) +
        r"\n\Z")


class NodeTest(unittest.TestCase):
    def start(self, **options):
        node = ConsoleNode(**options)
        self.addCleanup(node.close)
        return node


class RunMode(NodeTest):
    def test_unknown_value_stops_every_mode_with_status_2(self):
        for value in ("Release", "DEBUG", " test", "release ", "prod"):
            for args in (["-mode", "server"], [], ["-h"], ["-v"], ["help"]):
                with self.subTest(value=value, args=args):
                    node = self.start(mode=value, args=args)
                    node.proc.wait(TIMEOUT)
                    self.assertEqual(node.proc.returncode, 2)
                    self.assertEqual(node.rest(node.out_fd), b"")
                    self.assertEqual(node.rest(node.err_fd),
                                     b"LOOM mode unknown: " + value.encode() + b"\n")

    def test_known_values_reach_the_command_line(self):
        for value in (None, "", "debug", "release", "test"):
            with self.subTest(value=value):
                node = self.start(mode=value, args=[])
                node.proc.wait(TIMEOUT)
                self.assertEqual((node.proc.returncode, node.rest(node.out_fd),
                                  node.rest(node.err_fd)), (0, b"", b""))


class Startup(NodeTest):
    def test_debug_lines_then_one_access_line_per_routed_request(self):
        node = self.start()
        self.assertEqual(node.read(node.out_fd, len(STARTUP + LISTENING)), STARTUP + LISTENING)
        node.wait_until_listening()

        self.assertTrue(get("/server_info").startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertRegex(node.read_line(node.out_fd),
                         access_line(200, "127.0.0.1", "GET", '"/server_info"'))

        # The connection's own address, whatever the headers claim.
        get("/server_info?x=1", headers="X-Forwarded-For: 10.1.2.3\r\nX-Real-Ip: 10.9.9.9\r\n")
        self.assertRegex(node.read_line(node.out_fd),
                         access_line(200, "127.0.0.1", "GET", '"/server_info?x=1"'))

        get("/server_info", address="::1")
        self.assertRegex(node.read_line(node.out_fd),
                         access_line(200, "::1", "GET", '"/server_info"'))

        # A redirect writes its own line and no access-log line.
        self.assertTrue(get("/server_info/?a=1").startswith(b"HTTP/1.1 301 "))
        self.assertEqual(node.read_line(node.out_fd),
                         "[LOOM-debug] redirecting request 301: /server_info --> "
                         "/server_info?a=1\n")

        get("/server_info", method="HEAD")
        self.assertRegex(node.read_line(node.out_fd),
                         access_line(404, "127.0.0.1", "HEAD", '"/server_info"'))

        get("/server%0Ainfo%C3%A9%C2%A0")
        self.assertRegex(node.read_line(node.out_fd),
                         access_line(404, "127.0.0.1", "GET", '"/server\\ninfoé\\u00a0"'))
        node.stop()
        self.assertEqual(node.rest(node.out_fd), b"")
        self.assertEqual(node.rest(node.err_fd), b"")

    def test_release_and_test_write_nothing_until_a_request(self):
        for mode in ("release", "test"):
            with self.subTest(mode=mode):
                node = self.start(mode=mode)
                node.wait_until_listening()
                get("/nowhere")
                self.assertRegex(node.read_line(node.out_fd),
                                 access_line(404, "127.0.0.1", "GET", '"/nowhere"'))
                get("/server_info/")  # no redirect line outside debug
                node.stop()
                self.assertEqual(node.rest(node.out_fd), b"")
                self.assertEqual(node.rest(node.err_fd), b"")


class ConcurrentLines(NodeTest):
    def test_long_lines_of_concurrent_requests_never_mix(self):
        # Lines well past the pipe's atomic write size, from many connections at once, with a
        # reader that takes little at a time so that the pipe runs full.
        node = self.start(mode="release")
        node.wait_until_listening()
        clients, requests, length = 8, 10, 20000
        received = []

        def read_slowly():
            while True:
                chunk = os.read(node.out_fd, 1000)
                if not chunk:
                    return
                received.append(chunk)

        def client(letter):
            for _ in range(requests):
                get("/" + letter * length)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        workers = [threading.Thread(target=client, args=(chr(ord("a") + i),))
                   for i in range(clients)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        node.stop()
        reader.join(TIMEOUT)
        lines = b"".join(received).decode().split("\n")
        self.assertEqual(lines.pop(), "")
        self.assertEqual(len(lines), clients * requests)
        pattern = re.compile(r'\[LOOM\] .* \| 404 \| .* \| GET      "/([a-h])\1{%d}"'
                             % (length - 1))
        mixed = [line[:100] + "..." for line in lines if not pattern.fullmatch(line)]
        self.assertEqual(mixed, [])


class TakenPort(NodeTest):
    def test_debug_reports_the_bind_failure_release_says_nothing(self):
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            # Earlier runs may leave connections in TIME_WAIT; a second listener is still refused.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("::", n.PORT))
            taken.listen()
            for mode, want_out, want_err in (
                    (None, STARTUP + LISTENING,
                     b"[LOOM-debug] [ERROR] listen tcp :8088: bind: address already in use\n"),
                    ("release", b"", b"")):
                with self.subTest(mode=mode):
                    node = self.start(mode=mode)
                    node.proc.wait(TIMEOUT)
                    self.assertEqual(node.proc.returncode, 0)
                    self.assertEqual(node.rest(node.out_fd), want_out)
                    self.assertEqual(node.rest(node.err_fd), want_err)


class Colour(NodeTest):
    def test_colour_only_on_a_terminal_that_is_not_dumb(self):
        for term, on_terminal, colour in (("xterm-256color", True, True), ("dumb", True, False),
                                          ("xterm-256color", False, False)):
            with self.subTest(term=term, on_terminal=on_terminal):
                node = self.start(mode="release", term=term, on_terminal=on_terminal)
                node.wait_until_listening()
                get("/server_info")
                line = node.read_line(node.out_fd)
                node.stop()  # frees the port for the next case
                self.assertRegex(line, access_line(200, "127.0.0.1", "GET", '"/server_info"',
                                                   colour))


class FailureReport(NodeTest):
    CREDENTIALS = ("Authorization: Basic c2VjcmV0\r\nCookie: session=hunter2\r\n"
                   "Proxy-Authorization: Bearer t0ken\r\n")

    def report_after_failing_request(self, mode):
        # stderr joins stdout so that the order of report and access-log line is visible.
        node = self.start(mode=mode, stderr_to_stdout=True, preload=SHIM)
        if mode is None:
            node.read(node.out_fd, len(STARTUP + LISTENING))
        node.wait_until_listening()
        answer = get("/server_info", headers=self.CREDENTIALS)
        report = node.read_until(node.out_fd, RESET.encode()).decode()
        line = node.read_line(node.out_fd)
        again = get("/server_info")  # the failure went no further: the node still answers
        node.stop()

        self.assertTrue(answer.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"), answer)
        self.assertIn(b"\r\nContent-Length: 0\r\n", answer)
        self.assertNotIn(b"Content-Type", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n"), answer)
        self.assertTrue(again.startswith(b"HTTP/1.1 500 "), again)
        self.assertRegex(line, access_line(500, "127.0.0.1", "GET", '"/server_info"'))
        header = re.match(REPORT_HEADER, report)
        self.assertIsNotNone(header, report)
        self.assertTrue(report.endswith(RESET), report)
        for secret in ("c2VjcmV0", "hunter2", "t0ken"):
            self.assertNotIn(secret, report)
        return report[header.end():-len(RESET)]

    def check_message_and_trace(self, text):
        message, _, trace = text.partition("\n")
        self.assertNotEqual(message, "")
        self.assertNotIn("GET /server_info", message)
        entries = re.findall(r"^.+:\d+ \(0x[0-9a-f]+\)\n(?:\t.+: .*\n)?", trace, re.M)
        self.assertEqual("".join(entries), trace)
        self.assertRegex(trace, r"\tServeServerInfo: .+\n")  # the sources are on this host

    def test_debug_report_has_the_masked_request_head(self):
        body = self.report_after_failing_request(None)
        head = ("GET /server_info HTTP/1.1\r\nHost: node\r\nConnection: close\r\n"
                "Authorization: *\r\nConnection: close\r\nCookie: *\r\n"
                "Proxy-Authorization: *\r\n\r\n")
        self.assertTrue(body.startswith(head + "\n"), body)
        self.check_message_and_trace(body[len(head) + 1:])

    def test_release_report_has_no_request_head(self):
        self.check_message_and_trace(self.report_after_failing_request("release"))


class ClosedStdout(NodeTest):
    def test_next_access_line_ends_the_process_by_sigpipe(self):
        for mode in (None, "release"):
            with self.subTest(mode=mode):
                node = self.start(mode=mode)
                node.wait_until_listening()
                node.proc.stdout.close()
                try:
                    get("/server_info")
                except OSError:
                    pass  # the node may die before it answers
                node.proc.wait(TIMEOUT)
                self.assertEqual(node.proc.returncode, -signal.SIGPIPE)


class StalledTerminal(NodeTest):
    def test_a_stopped_terminal_holds_up_only_the_requests_it_logs(self):
        # Standard output a terminal whose reader has stopped (^S, a paused ssh session): the
        # master side is never read while peers send requests with long lines.
        node = self.start(mode="release", on_terminal=True, term="dumb")
        node.wait_until_listening()
        stop = time.monotonic() + 3
        long_get = n.request("/f?" + "x" * 2900, host="node")

        def flood():
            while time.monotonic() < stop:
                try:
                    with socket.create_connection((n.HOST, n.PORT), timeout=TIMEOUT) as s:
                        s.settimeout(0.5)
                        s.sendall(long_get)
                        s.recv(65536)
                except OSError:
                    pass  # held up: its line waits for the terminal

        workers = [threading.Thread(target=flood) for _ in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        # Well past what the terminal takes, answers that log nothing still come.
        options = n.exchange(b"OPTIONS * HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n",
                             TIMEOUT).data
        self.assertTrue(options.startswith(b"HTTP/1.1 200 OK\r\n"), options)
        refused = n.exchange(b"GET / HTTP/1.1\r\n\r\n", TIMEOUT).data
        self.assertTrue(refused.startswith(b"HTTP/1.1 400 "), refused)
        # Once the terminal is read again, the lines that waited come, each whole.
        with concurrent.futures.ThreadPoolExecutor() as pool:
            after = pool.submit(get, "/after")
            lines = node.read_until(node.out_fd, b'"/after"\n').decode().split("\n")
            self.assertTrue(after.result(TIMEOUT).startswith(b"HTTP/1.1 404 "))
        self.assertEqual(lines.pop(), "")
        pattern = re.compile(r'\[LOOM\] .* \| 404 \| .* \| GET      "/(f\?x{2900}|after)"')
        self.assertEqual([line[:80] for line in lines if not pattern.fullmatch(line)], [])


class LongTargets(NodeTest):
    def test_a_megabyte_path_and_a_long_method_are_logged_as_received(self):
        node = self.start(mode="release")
        node.wait_until_listening()
        path = "/" + "p" * 999_999
        method = "M" * 70_000
        for target, verb, quoted in ((path, "GET", '"' + path + '"'), ("/x", method, '"/x"')):
            # The answer waits for its line, which is longer than the pipe: read both at once.
            with concurrent.futures.ThreadPoolExecutor() as pool:
                answer = pool.submit(get, target, verb)
                self.assertRegex(node.read_line(node.out_fd),
                                 access_line(404, "127.0.0.1", verb, quoted))
                self.assertTrue(answer.result(TIMEOUT).startswith(b"HTTP/1.1 404 "))


class ProcessStart(NodeTest):
    def test_closed_standard_streams_are_given_dev_null(self):
        for closed in ((0, 2), (0, 1)):
            with self.subTest(closed=closed):
                proc = subprocess.Popen(
                    [BINARY, *n.SERVER_MODE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    env=dict(os.environ, LOOM_MODE="release"),
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.addCleanup(proc.wait)
                self.addCleanup(proc.kill)
                node = n.Node.__new__(n.Node)  # only for its wait
                node.proc = proc
                node.stderr_text = lambda: b""
                node.wait_until_listening()
                for fd in closed:
                    self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{fd}"), "/dev/null")
                self.assertTrue(get("/x").startswith(b"HTTP/1.1 404 "))
                proc.kill()
                proc.wait()
                if 1 not in closed:
                    self.assertRegex(proc.stdout.read().decode(),
                                     access_line(404, "127.0.0.1", "GET", '"/x"'))
                proc.stdout.close()
                proc.stderr.close()

    def test_the_local_time_zone_is_read_at_start(self):
        # In a mount namespace of its own, the node starts with one zone as /etc/localtime, which
        # is then taken away before its first time stamp: the stamp keeps the zone of the start.
        zone = "Asia/Kolkata"
        zone_file = "/usr/share/zoneinfo/" + zone
        if not os.path.exists(zone_file) or os.geteuid() != 0:
            self.skipTest("needs root and the zone data")
        env = dict(os.environ, LOOM_MODE="release")
        env.pop("TZ", None)
        proc = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /etc/localtime && exec "$2" -mode server', "sh", zone_file,
             BINARY], stdout=subprocess.PIPE, env=env)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        node = n.Node.__new__(n.Node)
        node.proc = proc
        node.stderr_text = lambda: b""
        node.wait_until_listening()
        subprocess.run(["nsenter", "-t", str(proc.pid), "-m", "umount", "/etc/localtime"],
                       check=True)
        get("/x")
        proc.kill()
        proc.wait()
        line = proc.stdout.read().decode()
        proc.stdout.close()
        import datetime
        import zoneinfo
        stamp = re.search(r"\[LOOM\] (\d{4}/\d\d/\d\d - \d\d:\d\d)", line).group(1)
        now = datetime.datetime.now(zoneinfo.ZoneInfo(zone))
        candidates = {(now + datetime.timedelta(minutes=d)).strftime("%Y/%m/%d - %H:%M")
                      for d in (-1, 0)}
        self.assertIn(stamp, candidates, line)


def main():
    global BINARY, SHIM

    def add_arguments(parser):
        parser.add_argument("--shim", required=True)
        # After "--", options for unittest too: -- -k Colour
        parser.add_argument("unittest_args", nargs="*", help="test classes or methods to run")

    args = n.parse_args(add_arguments)
    BINARY, SHIM = os.path.abspath(args.binary), os.path.abspath(args.shim)
    unittest.main(argv=[sys.argv[0], *args.unittest_args], verbosity=2)


if __name__ == "__main__":
    main()
