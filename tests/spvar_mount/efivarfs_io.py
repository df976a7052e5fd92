#!/usr/bin/env python3
"""One file-system call on an efivarfs-like mount, printing "ok" (or the value read) or the
errno name it failed with, so the shell tests can compare errno values exactly.

  efivarfs_io.py write FILE HEX       one write(2) of the bytes (the file created if missing)
  efivarfs_io.py read FILE            the file's bytes in hex
  efivarfs_io.py flags FILE           "immutable" or "mutable" (FS_IOC_GETFLAGS)
  efivarfs_io.py setflags FILE 0|1    FS_IOC_SETFLAGS with or without the immutable flag
  efivarfs_io.py unlink FILE
"""
import errno
import fcntl
import os
import struct
import sys

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10


def run(op, path, arg):
    if op == "write":
        fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            written = os.write(fd, bytes.fromhex(arg))
        finally:
            os.close(fd)
        return "ok" if written == len(bytes.fromhex(arg)) else "short write of %d" % written
    if op == "read":
        with open(path, "rb") as f:
            return f.read().hex()
    if op in ("flags", "setflags"):
        fd = os.open(path, os.O_RDONLY)
        try:
            if op == "flags":
                (flags,) = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))
                return "immutable" if flags & FS_IMMUTABLE_FL else "mutable"
            fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", FS_IMMUTABLE_FL if arg == "1" else 0))
            return "ok"
        finally:
            os.close(fd)
    if op == "unlink":
        os.unlink(path)
        return "ok"
    raise SystemExit("unknown operation " + op)


try:
    print(run(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""))
except OSError as e:
    print(errno.errorcode[e.errno])
