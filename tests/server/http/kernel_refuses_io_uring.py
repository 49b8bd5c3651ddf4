#!/usr/bin/env python3
"""Show that where the kernel refuses io_uring (a system-call filter) the node serves on its
Asio core, the same to peers and on the console, and that LOOM_CORE=uring, which forces the
io_uring core, ends it with the refused call instead.

    kernel_refuses_io_uring.py BINARY --netns|--shared
"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "testing"))
import node as n

REFUSE = str(pathlib.Path(__file__).resolve().parent / "refuse_io_uring.py")


def run(binary, **options):
    return n.Node(sys.executable, args=[REFUSE, binary, *n.SERVER_MODE], run_mode="", **options)


def main():
    args = n.parse_args()
    # The choice left to the node, whichever core the suite's run forces elsewhere.
    with run(args.binary, env={"LOOM_CORE": ""}) as node:
        answer = n.exchange(n.request(close=True)).data
        if not answer.startswith(b"HTTP/1.1 200 OK\r\n"):
            n.fail("answer %r" % answer[:200])
        node.stop()
    out, err = node.stdout_text(), node.stderr_text()
    if b"[ERROR]" in out + err or b"io_uring" in out + err:
        n.fail("the node said something of its core: %r" % (out + err))
    if b"Listening and serving HTTP on :8088\n" not in out or out.count(b"[LOOM] ") != 1:
        n.fail("console %r" % out)

    with run(args.binary, env={"LOOM_CORE": "uring"}, wait_for_port=False) as forced:
        status = forced.proc.wait(timeout=20)
    said = forced.stdout_text() + forced.stderr_text()
    if b"io_uring_setup: operation not permitted" not in said:
        n.fail("forced io_uring core under the filter: status %d, console %r" % (status, said))
    print("ok: the Asio core served where io_uring was refused; a forced io_uring core said why "
          "it could not")


if __name__ == "__main__":
    main()
