#!/usr/bin/env python3
"""Runs a command under a system-call filter that refuses io_uring_setup with EPERM, as a
container's seccomp profile or a unit's SystemCallFilter= does.

    refuse_io_uring.py COMMAND [ARGS...]
"""
import ctypes
import os
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
IO_URING_SETUP = 425  # the same number on every architecture the node is built for
EPERM = 1


def bpf(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    program = b"".join([
        bpf(0x20, 0, 0, 0),                    # load the system call's number
        bpf(0x15, 0, 1, IO_URING_SETUP),       # io_uring_setup?
        bpf(0x06, 0, 0, 0x00050000 | EPERM),   # then fail it with EPERM
        bpf(0x06, 0, 0, 0x7FFF0000),           # let everything else through
    ])
    filters = ctypes.create_string_buffer(program)

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = Program(len(program) // 8, ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit("refuse_io_uring: prctl: " + os.strerror(ctypes.get_errno()))
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
