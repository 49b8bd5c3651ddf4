#!/usr/bin/env python3
"""GET /server_info on 127.0.0.1:8088 one request after another, each on a new connection, until
the file STOP exists (or LIMIT seconds have passed), then prints one line of counts. The file
STOP.going appears once the first answer has come, for a caller to wait for:

    requests=N answered=N refused=N failed=N longest_ms=N [reset=N empty=N ...]

answered: a whole 200 answer; refused: the connection was refused; failed: anything else, by
kind after the counts (reset: the connection was reset; empty: closed without an answer; timeout;
status: another status; short: an answer cut short). longest_ms: the longest request, which
shows how long a restart kept a request waiting in the socket's backlog.

    get_loop.py STOP [LIMIT]
"""
import os
import socket
import sys
import time

REQUEST = b"GET /server_info HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n"
TIMEOUT = 20.0


def one_get():
    """'answered', 'refused', or the kind of failure."""
    try:
        with socket.create_connection(("127.0.0.1", 8088), timeout=TIMEOUT) as sock:
            sock.sendall(REQUEST)
            data = bytearray()
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data.extend(chunk)
    except ConnectionRefusedError:
        return "refused"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return "timeout"
    except OSError as e:
        return "error%d" % (e.errno or 0)
    if not data:
        return "empty"
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK\r\n"):
        return "status"
    length = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    if not length or int(length[0].split(b":")[1]) != len(body):
        return "short"
    return "answered"


def main():
    stop = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    counts = {"answered": 0, "refused": 0}
    failures = {}
    longest = 0.0
    end = time.monotonic() + limit
    while not os.path.exists(stop) and time.monotonic() < end:
        began = time.monotonic()
        outcome = one_get()
        longest = max(longest, time.monotonic() - began)
        if outcome in counts:
            counts[outcome] += 1
        else:
            failures[outcome] = failures.get(outcome, 0) + 1
        if counts["answered"] == 1 and outcome == "answered":
            open(stop + ".going", "w").close()
    failed = sum(failures.values())
    kinds = "".join(" %s=%d" % kind for kind in sorted(failures.items()))
    print("requests=%d answered=%d refused=%d failed=%d longest_ms=%d%s" %
          (sum(counts.values()) + failed, counts["answered"], counts["refused"], failed,
           longest * 1000, kinds))


if __name__ == "__main__":
    main()
