#!/usr/bin/python3
"""Syslog sink and sweeper for one isolated test run.

Usage: syslog_listener.py SOCKET LOGFILE PID

Binds a datagram socket at SOCKET, then detaches (the caller's foreground call
returns once the socket accepts datagrams) and appends every datagram as one
line to LOGFILE.  When process PID ends (the test program that the harness
execs in place of itself), every process left in this network namespace is
killed so that nothing of the run outlives it, and the sink exits.
"""
import os
import select
import signal
import socket
import sys
import time


def namespace_id(pid):
    try:
        return os.readlink("/proc/%s/ns/net" % pid)
    except OSError:
        return None


def sweep():
    mine = namespace_id("self")
    me = os.getpid()
    for _ in range(20):
        left = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me:
                continue
            if namespace_id(entry) != mine:
                continue
            try:
                os.kill(int(entry), signal.SIGKILL)
                left += 1
            except OSError:
                pass
        if left == 0:
            return
        time.sleep(0.02)


def main():
    sock_path, log_path, pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
    watched = os.pidfd_open(pid)
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    os.chmod(sock_path, 0o666)
    log = open(log_path, "ab", buffering=0)
    os.chmod(log_path, 0o644)

    # Detach: the first process returns to the caller, the second serves.
    if os.fork() != 0:
        os._exit(0)
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    devnull = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)

    while True:
        ready, _, _ = select.select([sock, watched], [], [])
        if sock in ready:
            data = sock.recv(65536)
            data = data.rstrip(b"\0\n")
            log.write(data.replace(b"\n", b" ") + b"\n")
            continue
        if watched in ready:
            # Drain what was sent before the end, then clear the namespace.
            sock.setblocking(False)
            try:
                while True:
                    data = sock.recv(65536).rstrip(b"\0\n")
                    log.write(data.replace(b"\n", b" ") + b"\n")
            except BlockingIOError:
                pass
            sweep()
            os._exit(0)


if __name__ == "__main__":
    main()
