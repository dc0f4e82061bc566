#!/usr/bin/python3
"""Secret check of one isolated test run.

Usage: check_secrets.py SOCKET LOGFILE SECRETS

Waits until the syslog sink has written every line sent before this call (it sends a marker
through SOCKET and waits for it in LOGFILE), then fails (exit 1) when any line of LOGFILE
contains one of the secrets listed in SECRETS (one per line: tokens, passwords, client
secrets, session URLs that the fixtures handed out). The offending lines are printed with
the secret masked.

The log is read as a stream in pieces of bounded size, so the check needs the same little
memory however much a program logged.
"""
import os
import re
import socket
import sys
import time

# Longest piece of the log held at once; a longer line is read in several pieces that
# overlap by the length of the longest secret, so a secret across a cut is still found.
PIECE = 1 << 20


def flush(sock_path, log_path):
    try:
        start = os.path.getsize(log_path)
    except OSError:
        return
    marker = ("velmtest-secret-check-%d-%f" % (os.getpid(), time.time())).encode()
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.sendto(b"<14>check: " + marker, sock_path)
        s.close()
    except OSError:
        return
    # The marker is written after everything that was sent before it: look for it only in
    # what the log grew by since this call began.
    end = time.time() + 5
    while time.time() < end:
        try:
            with open(log_path, "rb") as f:
                f.seek(start)
                tail = b""
                while True:
                    piece = f.read(PIECE)
                    if not piece:
                        break
                    if marker in tail + piece:
                        return
                    tail = piece[-len(marker):]
        except OSError:
            return
        time.sleep(0.02)


def pieces(f, overlap):
    """Yields (text, complete) for each line of f, cutting lines longer than PIECE into
    pieces that share overlap bytes with the one before."""
    carry = b""
    while True:
        piece = f.readline(PIECE)
        if not piece:
            if carry:
                yield carry, True
            return
        complete = piece.endswith(b"\n")
        text = carry + piece.rstrip(b"\r\n")
        if complete:
            carry = b""
            yield text, True
        else:
            yield text, False
            carry = text[-overlap:] if overlap > 0 else b""


def main():
    sock_path, log_path, secrets_path = sys.argv[1:4]
    try:
        with open(secrets_path, "rb") as f:
            secrets = sorted({line.rstrip(b"\r\n") for line in f if len(line.rstrip(b"\r\n")) >= 6})
    except OSError:
        secrets = []
    if not secrets:
        return 0
    flush(sock_path, log_path)
    pattern = re.compile(b"|".join(re.escape(s) for s in sorted(secrets, key=len, reverse=True)))
    overlap = max(len(s) for s in secrets) - 1
    found = 0
    try:
        f = open(log_path, "rb")
    except OSError:
        return 0
    with f:
        for line, _ in pieces(f, overlap):
            if pattern.search(line) is None:
                continue
            found += 1
            if found > 20:
                continue
            shown = pattern.sub(lambda m: b"<secret:%d bytes>" % len(m.group(0)), line)[:4096]
            sys.stderr.write("isolate: secret in syslog: %s\n" % shown.decode("utf-8", "replace"))
    if found:
        sys.stderr.write("isolate: %d syslog line(s) carry a test secret; the run fails\n" % found)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
