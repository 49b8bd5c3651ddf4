#!/usr/bin/env python3
"""What the node holds for a request whose body never comes: for each case, CONNS connections
send a request head of about 1 MiB (the long part in the path or in a field) and then nothing,
and the node's resident set is read once it has settled. Prints, per case and run mode, the
growth per connection, the bytes each peer sent, and their ratio.

    bench/held_request_memory.py BINARY [--conns 40] [--modes debug,release]

Run as root or where user namespaces are allowed: it runs in a private network namespace.
"""
import argparse
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "testing"))
import node as n

MIB = 1 << 20
LONG = b"a" * MIB
CASES = [
    ("1 MiB path, Content-Length: 10",
     b"POST /" + LONG + b" HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"),
    ("1 MiB path with one escape",
     b"POST /%41" + LONG + b" HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n"),
    ("1 MiB field, Content-Length: 10",
     b"POST / HTTP/1.1\r\nHost: a\r\nX: " + LONG + b"\r\nContent-Length: 10\r\n\r\n"),
    ("1 MiB field, Expect: 100-continue",
     b"POST / HTTP/1.1\r\nHost: a\r\nX: " + LONG +
     b"\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"),
    ("1 MiB field, chunked, half a chunk",
     b"POST / HTTP/1.1\r\nHost: a\r\nX: " + LONG +
     b"\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabcdefgh"),
]


def settled_rss_kib(node, wait=30.0, still=1.0):
    """The resident set once it has not moved for `still` seconds (at most `wait` seconds)."""
    last, since, deadline = node.rss_kib(), time.monotonic(), time.monotonic() + wait
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = node.rss_kib()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            break
    return last


def measure(binary, mode, request, conns):
    with n.Node(binary, run_mode=mode, measures_memory=True) as node:
        before = settled_rss_kib(node)
        socks = []
        for _ in range(conns):
            s = n.connect()
            s.sendall(request)
            socks.append(s)
        after = settled_rss_kib(node)
        for s in socks:
            s.close()
        node.stop()
    return (after - before) * 1024 / conns


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--conns", type=int, default=40)
    p.add_argument("--modes", default="debug,release")
    args = p.parse_args()
    n.enter_private_network()
    print(f"{args.binary}, {args.conns} connections per case")
    print(f"{'case':38} {'run mode':8} {'held per conn':>14} {'sent':>10} {'ratio':>6}")
    for label, request in CASES:
        for mode in args.modes.split(","):
            held = measure(args.binary, mode, request, args.conns)
            print(f"{label:38} {mode:8} {held / MIB:11.2f} MiB {len(request) / MIB:6.2f} MiB"
                  f" {held / len(request):6.2f}", flush=True)


main()
