"""Hostile requests over real sockets, one fresh connection per row, all rows at once.

Each row sends its bytes and then, unless it says otherwise, one more request
(GET /server_info?after=<row>), then half-closes. The statuses that come back must be one of the
row's acceptable outcomes. For every row: the HTTP layer's own error answer is whole, the last
thing on the connection and followed by a clean close (no reset); a request hidden where correct
framing sees body bytes (GET /hidden-<row>) is never answered and never logged; and meanwhile
the node keeps answering other connections.

Where RFC 9112 lets a server either reject or repair, the rows accept only the rejection when
repairing could let two readers disagree about where a request ends (Content-Length with
Transfer-Encoding, codings other than one "chunked", whitespace before a colon or before the
first field, folded lines, bare CR or LF).
"""

import pathlib
import random
import re
import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "testing"))
import node as n

H = b"Host: n\r\n"
REFUSALS = {
    400: b"400 Bad Request",
    431: b"431 Request Header Fields Too Large",
    501: b"Unsupported transfer encoding",
}
SERVED = (404, 200)  # the row's own request (not routed) and the request after it
REFUSED = (400,)


class Row:
    def __init__(self, name, build, accept, after=True):
        self.name = name
        self.build = build  # hidden request -> bytes, or a list of pieces sent 50 ms apart
        self.accept = {tuple(a) for a in accept}
        self.after = after


def hidden(i):
    return b"GET /hidden-%d HTTP/1.1\r\nHost: n\r\n\r\n" % i


def chunked_body(h):
    return b"%x\r\n" % len(h) + h + b"\r\n0\r\n\r\n"


def post(fields, body=b"", version=b"HTTP/1.1"):
    return b"POST /upload " + version + b"\r\n" + H + fields + b"\r\n" + body


def te(value, version=b"HTTP/1.1"):
    """A chunked-looking body behind Transfer-Encoding: value."""
    return lambda h: post(b"Transfer-Encoding: " + value + b"\r\n", chunked_body(h), version)


def cl(value):
    """The hidden request as the body, behind Content-Length: value (% the body's length)."""
    return lambda h: post(b"Content-Length: " + (value % len(h) if b"%" in value else value) +
                          b"\r\n", h)


def chunks(body):
    return lambda h: post(b"Transfer-Encoding: chunked\r\n", body)


def raw(data):
    return lambda h: data


def line(request_line, fields=H):
    return raw(request_line + b"\r\n" + fields + b"\r\n")


TLS_CLIENT_HELLO = bytes.fromhex(
    "16030100c4010000c00303" + "5a" * 32 + "00" + "0020" + "c02bc02fc02cc030cca9cca8c013c014"
    "009c009d002f0035000a0100" + "0077" + "0000000e000c0000096c6f63616c686f7374" +
    "00170000ff01000100000a00080006001d00170018000b00020100002300000010000e000c02683208687474"
    "702f312e31000500050100000000000d0018001604030503060308040805080604010501060102030201")

ROWS = [
    # Request smuggling: Content-Length and Transfer-Encoding together, in both orders.
    Row("content-length then transfer-encoding",
        lambda h: post(b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" %
                       len(chunked_body(h)), chunked_body(h)), [REFUSED]),
    Row("transfer-encoding then content-length",
        lambda h: post(b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n" %
                       len(chunked_body(h)), chunked_body(h)), [REFUSED]),
    Row("short content-length with chunked",
        lambda h: post(b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
                       b"0\r\n\r\n" + h), [REFUSED]),
    # Every Transfer-Encoding that is not a single "chunked".
    Row("te gzip", te(b"gzip"), [(501,)]),
    Row("te identity", te(b"identity"), [(501,)]),
    Row("te gzip, chunked", te(b"gzip, chunked"), [(501,)]),
    Row("te chunked, gzip", te(b"chunked, gzip"), [(501,)]),
    Row("te chunked, chunked", te(b"chunked, chunked"), [(501,)]),
    Row("te chunked list with empty item", te(b"chunked,"), [(501,)]),
    Row("te empty", te(b""), [(501,), REFUSED]),
    Row("te xchunked", te(b"xchunked"), [(501,)]),
    Row("te chunked with parameter", te(b"chunked;q=1"), [(501,), REFUSED]),
    Row("te chunked with vertical tab", te(b"chunked\x0b"), [(501,), REFUSED]),
    Row("te chunked with NUL", te(b"chun\x00ked"), [REFUSED]),
    Row("te twice",
        lambda h: post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                       chunked_body(h)), [(501,), REFUSED]),
    Row("te space before colon",
        lambda h: post(b"Transfer-Encoding : chunked\r\n", chunked_body(h)), [REFUSED]),
    Row("te tab before colon",
        lambda h: post(b"Transfer-Encoding\t: chunked\r\n", chunked_body(h)), [REFUSED]),
    Row("te folded onto its own line",
        lambda h: post(b"Transfer-Encoding:\r\n chunked\r\n", chunked_body(h)), [REFUSED]),
    Row("te hidden in a folded field",
        lambda h: post(b"X-A: a\r\n Transfer-Encoding: chunked\r\n", chunked_body(h)),
        [REFUSED]),
    Row("cl folded onto its own line", lambda h: post(b"Content-Length:\r\n %d\r\n" % len(h), h),
        [REFUSED]),
    # Codings that are a single "chunked" once optional whitespace and case are set aside.
    Row("te chunked in capitals", te(b"CHUNKED"), [SERVED]),
    Row("te chunked behind a tab", te(b"\tchunked"), [SERVED]),
    Row("te chunked with trailing blank", te(b"chunked "), [SERVED]),
    Row("chunked on HTTP/1.0", te(b"chunked", b"HTTP/1.0"), [REFUSED]),
    # Content-Length: differing and repeated values, signs, hex, overflow.
    Row("cl plain", cl(b"%d"), [SERVED]),
    Row("cl differing fields",
        lambda h: post(b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(h), len(h) + 1),
                       h), [REFUSED]),
    Row("cl differing list", lambda h: post(b"Content-Length: %d, %d\r\n" % (len(h), len(h) - 1),
                                            h), [REFUSED]),
    Row("cl same value twice",
        lambda h: post(b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(h), len(h)), h),
        [SERVED, REFUSED]),
    Row("cl same value listed", lambda h: post(b"Content-Length: %d, %d\r\n" % (len(h), len(h)),
                                               h), [SERVED, REFUSED]),
    Row("cl plus sign", cl(b"+%d"), [REFUSED]),
    Row("cl minus sign", cl(b"-%d"), [REFUSED]),
    Row("cl hex", cl(b"0x%x"), [REFUSED]),
    Row("cl decimal point", cl(b"%d.0"), [REFUSED]),
    Row("cl two numbers", cl(b"%d 1"), [REFUSED]),
    Row("cl empty", cl(b""), [REFUSED]),
    Row("cl overflow by one", cl(b"18446744073709551616"), [REFUSED]),
    Row("cl far too large", cl(b"99999999999999999999999999"), [REFUSED]),
    Row("cl leading zeros", cl(b"000%d"), [SERVED, REFUSED]),
    # Bad chunk sizes and extensions.
    Row("chunk size not hex", chunks(b"zz\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk size overflow", chunks(b"10000000000000000\r\na\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk size negative", chunks(b"-1\r\na\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk size with 0x", chunks(b"0x3\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk size empty", chunks(b"\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk data longer than its size", chunks(b"3\r\nabcdef\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk size line ends in bare LF", chunks(b"3\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk extension with control byte", chunks(b"3;a=\x01\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk extension with bare LF", chunks(b"3;a\nb\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    # A quoted value holds no control byte and no DEL, and escapes none: a front end that ends
    # chunk lines at a bare LF would read the rest as chunk data and the hidden request as ours.
    Row("chunk extension quoting LF",
        lambda h: post(b"Transfer-Encoding: chunked\r\n",
                       b"6;a=\"\nzzz\"\r\n\r\n%04x\r\n0\r\n\r\n" % (len(h) + 2) + h + b"\r\n0\r\n\r\n"),
        [REFUSED]),
    Row("chunk extension quoting NUL", chunks(b"3;a=\"\x00\"\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk extension quoting DEL", chunks(b"3;a=\"\x7f\"\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk extension escaping LF", chunks(b"3;a=\"\\\n\"\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("last chunk extension quoting VT", chunks(b"3\r\nabc\r\n0;a=\"\x0b\"\r\n\r\n"), [REFUSED]),
    # Refused as soon as the line has ended, not after 64 KiB more.
    Row("chunk extension quote left open", chunks(b"3;a=\"b\r\nabc\r\n0\r\n\r\n"), [REFUSED]),
    Row("chunk extension quote escaped open", chunks(b"1;a=\"\\\"\r\n"), [REFUSED]),
    Row("chunk extension well formed", chunks(b"3;a=b;c=\"d e\"\r\nabc\r\n0\r\n\r\n"), [SERVED]),
    # An empty chunked body arriving in pieces: Beast's checks must not see "0\r\n" alone.
    Row("last chunk in pieces",
        lambda h: [post(b"Transfer-Encoding: chunked\r\n") + b"0\r\n", b"\r", b"\n"], [SERVED]),
    Row("trailer naming content-length",
        chunks(b"3\r\nabc\r\n0\r\nContent-Length: 99\r\n\r\n"), [SERVED, REFUSED]),
    # Field names and values with control bytes, NUL, bare CR, bare LF; whitespace.
    Row("field name with control byte", line(b"GET / HTTP/1.1", H + b"X\x01Y: v\r\n"), [REFUSED]),
    Row("field value with NUL", line(b"GET / HTTP/1.1", H + b"X: a\x00b\r\n"), [REFUSED]),
    Row("field value with bare CR", line(b"GET / HTTP/1.1", H + b"X: a\rb\r\n"), [REFUSED]),
    Row("field value with DEL", line(b"GET / HTTP/1.1", H + b"X: a\x7fb\r\n"),
        [REFUSED, SERVED]),
    Row("bare LF line ends", raw(b"GET / HTTP/1.1\nHost: n\n\n"), [REFUSED]),
    Row("bare CR line ends", raw(b"GET / HTTP/1.1\rHost: n\r\r"), [REFUSED]),
    Row("whitespace before the colon", line(b"GET / HTTP/1.1", b"Host : n\r\n"), [REFUSED]),
    Row("whitespace before the first field",
        line(b"GET / HTTP/1.1", b" X: y\r\n" + H), [REFUSED]),
    Row("field without a colon", line(b"GET / HTTP/1.1", H + b"Xy\r\n"), [REFUSED]),
    Row("field with empty name", line(b"GET / HTTP/1.1", H + b": y\r\n"), [REFUSED]),
    Row("folded ordinary field", line(b"GET / HTTP/1.1", H + b"X: a\r\n\tb\r\n"), [REFUSED]),
    # Over 4 KiB folded, with more bytes behind it: a bad field, not a header over the limit.
    Row("long folded field", line(b"GET / HTTP/1.1", H + b"X: a\r\n " + b"b" * 5000 + b"\r\n"),
        [REFUSED]),
    Row("missing Host", line(b"GET / HTTP/1.1", b""), [REFUSED]),
    Row("duplicate Host", line(b"GET / HTTP/1.1", H + H), [REFUSED]),
    Row("HTTP/1.0 without Host", line(b"GET / HTTP/1.0", b""), [(404,)]),
    # Host values outside RFC 9112 3.2, and the forms it allows.
    Row("Host with a space", line(b"GET / HTTP/1.1", b"Host: a b\r\n"), [REFUSED]),
    Row("Host with a tab", line(b"GET / HTTP/1.1", b"Host: a\tb\r\n"), [REFUSED]),
    Row("Host with a quote", line(b"GET / HTTP/1.1", b"Host: a\"b\r\n"), [REFUSED]),
    Row("Host with a backslash", line(b"GET / HTTP/1.1", b"Host: a\\b\r\n"), [REFUSED]),
    Row("Host with obs-text", line(b"GET / HTTP/1.1", b"Host: a\xffb\r\n"), [REFUSED]),
    Row("Host empty", line(b"GET / HTTP/1.1", b"Host:\r\n"), [SERVED]),
    Row("Host IPv6 literal and port", line(b"GET / HTTP/1.1", b"Host: [::1]:8088\r\n"), [SERVED]),
    Row("Host every reg-name character",
        line(b"GET / HTTP/1.1", b"Host: aZ09-._~!$&'()*+,;=%41:80\r\n"), [SERVED]),
    # On HTTP/1.0 too, "close" wins over "keep-alive".
    Row("HTTP/1.0 keep-alive and close then more",
        line(b"GET / HTTP/1.0", b"Connection: keep-alive, close\r\n"), [(404,)]),
    Row("HTTP/1.0 keep-alive then more", line(b"GET / HTTP/1.0", b"Connection: keep-alive\r\n"),
        [SERVED]),
    # Versions other than 1.0 and 1.1.
    Row("HTTP/1.2", line(b"GET / HTTP/1.2"), [REFUSED]),
    Row("HTTP/2.0", line(b"GET / HTTP/2.0"), [REFUSED]),
    Row("HTTP/3.0", line(b"GET / HTTP/3.0"), [REFUSED]),
    Row("HTTP/0.9", line(b"GET / HTTP/0.9"), [REFUSED]),
    Row("HTTP/1.10", line(b"GET / HTTP/1.10"), [REFUSED]),
    Row("lower-case version", line(b"GET / http/1.1"), [REFUSED]),
    Row("no version", line(b"GET /"), [REFUSED]),
    Row("HTTP/2 preface", raw(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), [REFUSED]),
    Row("two spaces in the request line", line(b"GET  / HTTP/1.1"), [REFUSED]),
    # Control bytes and %00 in the target.
    Row("target with control byte", line(b"GET /a\x01b HTTP/1.1"), [REFUSED]),
    Row("target with DEL", line(b"GET /a\x7fb HTTP/1.1"), [REFUSED]),
    Row("target with %00", line(b"GET /server_info%00 HTTP/1.1"), [SERVED]),
    Row("target with %0A", line(b"GET /a%0Ab HTTP/1.1"), [SERVED]),
    Row("target with stray %", line(b"GET /a%zz HTTP/1.1"), [REFUSED]),
    Row("target not a path", line(b"GET server_info HTTP/1.1"), [REFUSED]),
    # Not HTTP at all.
    Row("TLS ClientHello", raw(TLS_CLIENT_HELLO), [REFUSED, ()]),
    Row("random binary", raw(random.Random(7).randbytes(4096)), [REFUSED, ()]),
    # Ends that must not be answered more than once.
    Row("partial request then half-close", raw(b"GET /server_info HTTP/1.1\r\nHost: n\r\n"),
        [()], after=False),
    Row("connection close then more", line(b"GET / HTTP/1.1", H + b"Connection: close\r\n"),
        [(404,)]),
]


def after_request(i):
    return b"GET /server_info?after=%d HTTP/1.1\r\nHost: n\r\n\r\n" % i


def run_row(i, row):
    """Plays one row; returns (statuses, problems)."""
    try:
        return play_row(i, row)
    except OSError as e:
        return (), [f"connection failed: {e}"]


def play_row(i, row):
    problems = []
    pieces = row.build(hidden(i))
    if not isinstance(pieces, list):
        pieces = [pieces]
    if row.after:
        pieces[-1] += after_request(i)
    with n.connect() as sock:
        try:
            for k, piece in enumerate(pieces):
                if k:
                    time.sleep(0.05)
                sock.sendall(piece)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the node may refuse and close before the last bytes are sent
        received = n.read_until_end(sock, wait=10)
    answers, leftover = n.split_answers(received.data)
    statuses = tuple(a.status for a in answers)
    if statuses not in row.accept:
        problems.append(f"statuses {statuses}, acceptable {sorted(row.accept)}")
    if received.ending != "closed":
        problems.append(f"connection {received.ending} instead of a clean close")
    if leftover:
        problems.append(f"unparsed bytes after the answers: {leftover[:80]!r}")
    for k, a in enumerate(answers):
        if a.status not in REFUSALS:
            continue
        if k != len(answers) - 1:
            problems.append("an answer followed the error answer")
        text = REFUSALS[a.status]
        if not (a.body == text or (a.status == 400 and a.body.startswith(text + b": "))):
            problems.append(f"error answer body {a.body!r}")
        if (a.header("content-type") != "text/plain; charset=utf-8" or
                a.header("connection") != "close" or "content-length" in a.headers):
            problems.append(f"error answer headers {a.headers}")
    return statuses, problems


def check_http10_keep_alive(failures):
    """An HTTP/1.0 client reuses a connection only when the answer says keep-alive: every answer
    given through routing on a kept HTTP/1.0 connection says so, and the connection serves on."""
    requests = [b"GET /server_info", b"GET /nope", b"GET /server_info/", b"HEAD /server_info"]
    with n.connect() as sock:
        for k, request in enumerate(requests):
            sock.sendall(request + b" HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data or (not request.startswith(b"HEAD") and
                                                 not n.split_answers(data)[0]):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            heads = () if not request.startswith(b"HEAD") else (0,)
            answers, _ = n.split_answers(data, head_requests=heads)
            failures.check(len(answers) == 1 and answers[0].header("connection") == "keep-alive",
                           f"HTTP/1.0 keep-alive, {request.decode()}: {data[:200]!r}")


class Prober:
    """Asks for /server_info on fresh connections while the rows run: all must be served."""

    def __init__(self):
        self.stop = threading.Event()
        self.misses = []
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            status = n.answered_within(5)
            self.count += 1
            if status != 200:
                self.misses.append(status)
            time.sleep(0.02)


def main():
    args = n.parse_args()
    failures = n.Failures()
    node = n.Node(args.binary)
    with node:
        prober = Prober()
        prober.thread.start()
        with ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(lambda ir: run_row(*ir), enumerate(ROWS)))
        prober.stop.set()
        prober.thread.join()
        time.sleep(0.2)  # the last access-log lines are written after the answers
        log = node.log_lines()
        for i, (row, (statuses, problems)) in enumerate(zip(ROWS, results)):
            if any(b"/hidden-%d\"" % i in line for line in log):
                problems.append("the hidden request was logged")
            for problem in problems:
                failures.check(False, f"{row.name}: {problem}")
        failures.check(not prober.misses,
                       f"{len(prober.misses)} of {prober.count} probes not served: "
                       f"{prober.misses[:5]}")
        failures.check(node.alive(), "the node ended")
        failures.check(n.answered_within(5) == 200, "not served after the rows")
        check_http10_keep_alive(failures)
        access = re.compile(rb"^\[LOOM\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| \d{3} \|.*\"$")
        bad = [line for line in log if not access.match(line)]
        failures.check(not bad, f"access-log lines not whole: {bad[:3]}")
        node.stop(failures)
    failures.finish(f"{len(ROWS)} hostile rows")


if __name__ == "__main__":
    main()
