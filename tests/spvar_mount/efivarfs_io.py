#!/usr/bin/env python3
"""One file-system call on an efivarfs-like mount, printing "ok" (or the value read) or the
errno name it failed with, so the shell tests can compare errno values exactly.

  efivarfs_io.py write FILE HEX       one write(2) of the bytes (the file created if missing)
  efivarfs_io.py read FILE            the file's bytes in hex
  efivarfs_io.py flags FILE           "immutable" or "mutable" (FS_IOC_GETFLAGS)
  efivarfs_io.py setflags FILE 0|1    FS_IOC_SETFLAGS with or without the immutable flag
  efivarfs_io.py unlink FILE
  efivarfs_io.py orphan FILE          open FILE read-write, unlink it, then read, fstat, ioctl and
                                      write the descriptor that outlived it
  efivarfs_io.py deleting-write FILE  three descriptors on FILE; a write of attributes only through
                                      one of them; then what the other two see and the directory
  efivarfs_io.py fresh FILE HEX       read FILE through one descriptor, write HEX through another,
                                      then read and fstat the first again
  efivarfs_io.py call OP PATH [ARG]   one call: rename, link, symlink, mkdir, rmdir, mknod-fifo,
                                      mknod-file, truncate, fsync, chmod, utime, listxattr, getxattr
"""
import errno
import fcntl
import os
import stat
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
    if op == "orphan":
        return orphan(path)
    if op == "deleting-write":
        return deleting_write(path)
    if op == "fresh":
        return fresh(path, arg)
    if op == "call":
        return call(path, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    raise SystemExit("unknown operation " + op)


def outcome(action):
    """The value of ACTION, or the name of the errno it failed with."""
    try:
        return action()
    except OSError as e:
        return errno.errorcode[e.errno]


def flags_of(fd):
    (flags,) = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 4))
    return "immutable" if flags & FS_IMMUTABLE_FL else "mutable"


def orphan(path):
    fd = os.open(path, os.O_RDWR)
    try:
        os.unlink(path)
        seen = [
            "read=" + outcome(lambda: os.read(fd, 100).hex()),
            "nlink=" + outcome(lambda: str(os.fstat(fd).st_nlink)),
            "flags=" + outcome(lambda: flags_of(fd)),
            "setflags=" + outcome(lambda: fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", 0)) and "ok"),
            "write=" + outcome(lambda: str(os.write(fd, bytes.fromhex("0700000001")))),
            "read-again=" + outcome(lambda: os.pread(fd, 100, 0).hex()),
        ]
    finally:
        os.close(fd)
    return " ".join(seen)


def deleting_write(path):
    directory, name = os.path.split(path)
    reader = os.open(path, os.O_RDONLY)
    other = os.open(path, os.O_RDONLY)
    writer = os.open(path, os.O_WRONLY)
    try:
        seen = ["delete=" + outcome(lambda: str(os.write(writer, bytes.fromhex("07000000"))))]
        seen.append("listed=" + str(name in os.listdir(directory)))
        seen.append("stat=" + outcome(lambda: str(os.stat(path).st_size)))
        seen.append("fstat=" + outcome(lambda: "nlink %d size %d" % (os.fstat(reader).st_nlink, os.fstat(reader).st_size)))
        seen.append("read=" + outcome(lambda: os.read(reader, 100).hex()))
        seen.append("flags=" + outcome(lambda: flags_of(other)))
    finally:
        for fd in (reader, other, writer):
            os.close(fd)
    seen.append("after-close=" + outcome(lambda: str(os.stat(path).st_size)))
    return " ".join(seen)


def fresh(path, value):
    reader = os.open(path, os.O_RDONLY)
    try:
        before = os.pread(reader, 100, 0).hex()
        writer = os.open(path, os.O_WRONLY)
        try:
            os.write(writer, bytes.fromhex(value))
        finally:
            os.close(writer)
        return "before=%s after=%s size=%d" % (before, os.pread(reader, 100, 0).hex(), os.fstat(reader).st_size)
    finally:
        os.close(reader)


def call(op, path, arg):
    def fsync():
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    actions = {
        "rename": lambda: os.rename(path, arg),
        "link": lambda: os.link(path, arg),
        "symlink": lambda: os.symlink(arg, path),
        "mkdir": lambda: os.mkdir(path),
        "rmdir": lambda: os.rmdir(path),
        "mknod-fifo": lambda: os.mknod(path, 0o644 | stat.S_IFIFO),
        "mknod-file": lambda: os.mknod(path, 0o644 | stat.S_IFREG),
        "truncate": lambda: os.truncate(path, int(arg or 0)),
        "fsync": fsync,
        "chmod": lambda: os.chmod(path, int(arg, 8)),
        "utime": lambda: os.utime(path),
        "listxattr": lambda: ",".join(os.listxattr(path)) or "none",
        "getxattr": lambda: os.getxattr(path, arg).hex(),
        "stat": lambda: "size %d mode %o" % (os.stat(path).st_size, os.stat(path).st_mode & 0o7777),
    }
    result = actions[op]()
    return result if isinstance(result, str) else "ok"


try:
    print(run(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ""))
except OSError as e:
    print(errno.errorcode[e.errno])
