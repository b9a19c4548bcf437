#!/usr/bin/env python3
"""roavik's name lookup against a DNS server that never answers (run by silent_dns_netns.sh,
whose resolv.conf names only 127.0.0.1): the first "dial ...: i/o timeout" comes at the 10 s
connect limit, lookup included, and when gpsd ends during a lookup the process ends at once.

    collector_lookup_test.py ROAVIK
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from collector_support import FakeGpsd, stop, wait_for  # noqa: E402

ROAVIK = sys.argv[1]
WATCH = b'?WATCH={"enable":true,"json":true};'
NAME = "roavik-silent.test"


def silent_dns():
    """Takes every query on 127.0.0.1:53 and answers none; counts them."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    queries = []

    def run():
        while True:
            try:
                queries.append(sock.recv(4096))
            except OSError:
                return

    threading.Thread(target=run, daemon=True).start()
    return sock, queries


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-lookup-")
    dns, queries = silent_dns()
    gpsd = FakeGpsd()
    out_path = os.path.join(tmp, "roavik.out")
    out = open(out_path, "wb")
    p = subprocess.Popen([ROAVIK, "-batch", "1", "-addr", NAME, "-port", "2948"], stdout=out,
                         stderr=subprocess.STDOUT)
    try:
        c = gpsd.accept(len(WATCH))
        c.sendall(b'{"class":"TPV","mode":3,"lat":10.5,"lon":20.25,"time":"2024-01-02T03:04:05Z"}\r\n')

        def text():
            return open(out_path, "rb").read().decode()

        wait_for(lambda: "\rTime: " in text(), "the position line", 10)
        handed = time.monotonic()
        timeout_line = "dial %s:2948: i/o timeout\n" % NAME
        wait_for(lambda: timeout_line in text(), "the first i/o timeout", 40)
        took = time.monotonic() - handed
        if not 9.0 <= took <= 12.5:
            raise AssertionError("first i/o timeout after %.1f s, want the 10 s limit" % took)
        if not queries:
            raise AssertionError("the lookup never asked the DNS server")
        # The next attempt comes after a 5 s pause; end gpsd 2 s into its lookup.
        time.sleep(7)
        ended = time.monotonic()
        c.close()
        rc = p.wait(timeout=30)
        waited = time.monotonic() - ended
        if rc != 0 or not text().endswith("gpsd connection closed: EOF\n"):
            raise AssertionError("roavik ended with %d: %r" % (rc, text()[-300:]))
        if waited > 2.0:
            raise AssertionError("roavik took %.1f s to end after gpsd did (a lookup held it)" % waited)
        print("ok: first i/o timeout after %.2f s, %d DNS queries unanswered, ended %.3f s after gpsd"
              % (took, len(queries), waited))
    finally:
        stop(p)
        out.close()
        dns.close()
        shutil.rmtree(tmp, ignore_errors=True)


main()
