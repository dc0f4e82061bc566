#!/usr/bin/python3
"""Secret check of one isolated test run.

Usage: check_secrets.py SOCKET LOGFILE SECRETS

Waits until the syslog sink has written every line sent before this call (it sends a marker
through SOCKET and waits for it in LOGFILE), then fails (exit 1) when any line of LOGFILE
contains one of the secrets listed in SECRETS (one per line: tokens, passwords, client
secrets, session URLs that the fixtures handed out). The offending lines are printed with
the secret masked.
"""
import os
import socket
import sys
import time


def flush(sock_path, log_path):
    marker = "velmtest-secret-check-%d-%f" % (os.getpid(), time.time())
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.sendto(("<14>check: " + marker).encode(), sock_path)
        s.close()
    except OSError:
        return
    end = time.time() + 5
    while time.time() < end:
        try:
            with open(log_path, "rb") as f:
                if marker.encode() in f.read():
                    return
        except OSError:
            return
        time.sleep(0.02)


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
    try:
        with open(log_path, "rb") as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    found = 0
    for line in lines:
        hits = [s for s in secrets if s in line]
        if not hits:
            continue
        found += 1
        shown = line
        for s in hits:
            shown = shown.replace(s, b"<secret:%d bytes>" % len(s))
        if found <= 20:
            sys.stderr.write("isolate: secret in syslog: %s\n" % shown.decode("utf-8", "replace"))
    if found:
        sys.stderr.write("isolate: %d syslog line(s) carry a test secret; the run fails\n" % found)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
