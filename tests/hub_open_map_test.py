#!/usr/bin/env python3
"""roavik-hub warns at start when it serves the map beyond loopback without a view token. Runs in
a private network namespace (only loopback up), so that an address of every interface reaches
no other machine.

    hub_open_map_test.py ROAVIK_HUB
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

HUB = sys.argv[1]
WARNING = "warning: the map on %s is open to anyone who reaches it; set ROAVIK_VIEW_TOKEN"
TOKEN = "view-token-aaaaaaaaaaaaaaaa"

# -http value, the address to reach it by, extra settings, whether the warning is due
ROWS = [
    (":18080", "127.0.0.1", {}, True),
    ("0.0.0.0:18081", "127.0.0.1", {}, True),
    ("[::]:18082", "::1", {}, True),
    ("127.0.0.1:18083", "127.0.0.1", {}, False),
    ("[::1]:18084", "::1", {}, False),
    ("localhost:18085", "127.0.0.1", {}, False),
    (":18086", "127.0.0.1", {"ROAVIK_VIEW_TOKEN": TOKEN}, False),
]


def answers(host, port):
    try:
        with socket.create_connection((host, port), timeout=5) as s:
            s.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/1.")
    except OSError:
        return False


def main():
    failures = []
    for http, host, extra, due in ROWS:
        env = {k: v for k, v in os.environ.items() if not k.startswith("ROAVIK_")}
        env.update(extra)
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen([HUB, "-ingest", "127.0.0.1:0", "-http", http, "-addresses", ""],
                                 stdout=subprocess.DEVNULL, stderr=err, env=env)
            try:
                port = int(http.rsplit(":", 1)[1])
                end = time.monotonic() + 60
                # The warning comes before the HTTP port serves.
                while not answers(host, port) and p.poll() is None and time.monotonic() < end:
                    time.sleep(0.02)
            finally:
                p.terminate()
                p.wait(timeout=60)
            err.seek(0)
            text = err.read().decode()
        got = (WARNING % http) in text
        if got != due or text.count("warning:") != (1 if due else 0):
            failures.append("%s %r: warning %s, want %s\n%s" % (http, extra, got, due, text))
    if failures:
        sys.stderr.write("\n".join(failures))
        return 1
    print("ok")
    return 0


sys.exit(main())
