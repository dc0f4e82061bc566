#!/usr/bin/env python3
"""A tiny read-only FUSE file system for tests: its tree and the extended attributes of its
entries come from a JSON file that is read again on every request, so a test can change
them while it is mounted. FUSE passes any attribute name to the file system, which is how
the GVFS FUSE bridge shows GIO attributes such as "id::file"; a plain tmpfs refuses names
outside the "user." namespace.

Usage: xattr_fs.py MOUNTPOINT MAPFILE READYFILE   (as root; speaks the kernel protocol on
/dev/fuse directly, so it needs no FUSE library)

MAPFILE: {"/docs": {"dir": true, "xattr": {"id::file": "ID"}}, "/docs/a.txt": {"size": 5,
"xattr": {...}}}. Values are text; a value "hex:..." stands for those raw bytes.
"""

import ctypes
import errno
import json
import os
import struct
import sys

LOOKUP, FORGET, GETATTR, GETXATTR, INTERRUPT, INIT, DESTROY, BATCH_FORGET = 1, 2, 3, 22, 36, 26, 38, 42
MS_NOSUID, MS_NODEV = 2, 4
ATTR = "<QQQQQQIIIIIIIIII"


def main():
    mnt, mapfile, ready = sys.argv[1:4]
    fd = os.open("/dev/fuse", os.O_RDWR)
    libc = ctypes.CDLL(None, use_errno=True)
    opts = "fd=%d,rootmode=40755,user_id=0,group_id=0,allow_other" % fd
    if libc.mount(b"velmtestfs", mnt.encode(), b"fuse.velmtestfs", MS_NOSUID | MS_NODEV, opts.encode()) != 0:
        sys.stderr.write("mount failed: %s\n" % os.strerror(ctypes.get_errno()))
        return 1
    with open(ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(ready + ".tmp", ready)

    paths = {1: "/"}
    ids = {"/": 1}

    def load():
        try:
            with open(mapfile) as f:
                m = json.load(f)
        except (OSError, ValueError):
            m = {}
        m["/"] = dict(m.get("/", {}), dir=True)
        return m

    def attr(nodeid, entry):
        mode = 0o40755 if entry.get("dir") else 0o100644
        return struct.pack(ATTR, nodeid, int(entry.get("size", 0)), 0, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0, 4096, 0)

    def reply(unique, err=0, payload=b""):
        os.write(fd, struct.pack("<IiQ", 16 + len(payload), -err, unique) + payload)

    while True:
        try:
            buf = os.read(fd, 1 << 20)
        except OSError as e:
            if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            return 0  # ENODEV: unmounted
        _, opcode, unique, nodeid = struct.unpack("<IIQQ", buf[:24])
        body = buf[40:]
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            continue
        if opcode == INIT:
            major, minor = struct.unpack("<II", body[:8])
            out = struct.pack("<IIIIHHIIHHI", 7, min(minor, 31), 0, 0, 16, 12, 65536, 1, 32, 0, 0) + b"\0" * 28
            reply(unique, 0, out)
            continue
        if opcode == DESTROY:
            reply(unique)
            return 0
        m = load()
        path = paths.get(nodeid)
        if opcode == LOOKUP and path is not None:
            name = body.split(b"\0")[0].decode("utf-8", "replace")
            child = (path.rstrip("/") + "/" + name)
            entry = m.get(child)
            if entry is None or not m.get(path, {}).get("dir"):
                reply(unique, errno.ENOENT)
                continue
            if child not in ids:
                ids[child] = len(ids) + 1
                paths[ids[child]] = child
            nid = ids[child]
            reply(unique, 0, struct.pack("<QQQQII", nid, 0, 0, 0, 0, 0) + attr(nid, entry))
        elif opcode == GETATTR and path in m:
            reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr(nodeid, m[path]))
        elif opcode == GETXATTR and path in m:
            size = struct.unpack("<I", body[:4])[0]
            name = body[8:].split(b"\0")[0].decode("utf-8", "replace")
            value = m[path].get("xattr", {}).get(name)
            if value is None:
                reply(unique, errno.ENODATA)
                continue
            data = bytes.fromhex(value[4:]) if value.startswith("hex:") else value.encode("utf-8")
            if size == 0:
                reply(unique, 0, struct.pack("<II", len(data), 0))
            elif len(data) > size:
                reply(unique, errno.ERANGE)
            else:
                reply(unique, 0, data)
        elif path is None or path not in m:
            reply(unique, errno.ENOENT)
        else:
            reply(unique, errno.ENOSYS)


if __name__ == "__main__":
    sys.exit(main())
