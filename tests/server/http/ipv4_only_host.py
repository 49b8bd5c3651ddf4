#!/usr/bin/env python3
"""Show that on a host without IPv6 the node falls back to an IPv4 socket on port 8088 and
serves there, instead of ending because its dual-stack socket can't be made.

    ipv4_only_host.py BINARY NO_IPV6_SHIM --netns|--shared
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n


def main():
    args = n.parse_args(lambda parser: parser.add_argument("no_ipv6_shim"))
    with n.Node(args.binary, run_mode="", preload=args.no_ipv6_shim) as node:
        answer = n.exchange(n.request(close=True)).data
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            n.fail("answer %r" % answer[:200])
        if not node.alive():
            n.fail("the node ended with %d" % node.proc.returncode)
        node.stop()
    out, err = node.stdout_text(), node.stderr_text()
    if b"[ERROR]" in out + err:
        n.fail("the node reported a listener failure: %r" % (out + err))
    if b"Listening and serving HTTP on :8088\n" not in out:
        n.fail("no listening line: %r" % out)
    print("ok: served over IPv4 alone")


if __name__ == "__main__":
    main()
