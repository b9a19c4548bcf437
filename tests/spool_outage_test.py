#!/usr/bin/env python3
"""roavik with ROAVIK_SPOOL through a receiver outage of more than a minute, under real timing: a
scripted gpsd on 127.0.0.1:2947 feeds fixes at 20 a second, the receiving side goes away, the
spool directory is deleted in the middle of the outage, and the receiver comes back. Every fed
point must arrive exactly once, counted against what was fed, and the collector must tell the
outage: its start, the minute line, the directory made again, the delivery. Then the collector
is killed and started again on the same spool: nothing delivered before is sent a second time.

    spool_outage_test.py ROAVIK

Runs inside a private network namespace (gpsd's port 2947 is fixed).
"""
import datetime as dt
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_support import FakeGpsd, Recorder, stop, wait_for  # noqa: E402

ROAVIK = sys.argv[1]
WATCH = b'?WATCH={"enable":true,"json":true};'
T0 = dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)


class Feeder:
    """Writes one TPV every 50 ms until stopped; each point's key is its number."""

    def __init__(self, conn, first):
        self.conn, self.n, self.stopped = conn, first, threading.Event()
        self.fed = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def line(self, i):
        t = T0 + dt.timedelta(milliseconds=100 * i)
        return ('{"class":"TPV","mode":3,"lat":%.6f,"lon":12.5,"time":"%s"}\r\n'
                % (40 + i * 1e-5, t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000))).encode()

    def _run(self):
        while not self.stopped.is_set():
            self.conn.sendall(self.line(self.n))
            self.fed.append(self.n)
            self.n += 1
            time.sleep(0.05)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def keys(points):
    return [int(round((p["Lat"] - 40) * 1e5)) for p in points]


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-spool-outage-")
    spool = os.path.join(tmp, "spool")
    out_path = os.path.join(tmp, "roavik.out")
    procs = []
    env = dict(os.environ, ROAVIK_SPOOL=spool)

    def output():
        with open(out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def start(rec):
        f = open(out_path, "ab")
        p = subprocess.Popen([ROAVIK, "-batch", "1", "-interval", "1s", "-log", "1", "-addr", "127.0.0.1",
                              "-port", str(rec.port)], stdout=f, stderr=subprocess.STDOUT, env=env)
        procs.append(p)
        return p

    try:
        gpsd = FakeGpsd()
        rec = Recorder()
        roavik = start(rec)
        feed = Feeder(gpsd.accept(len(WATCH)), 0)
        wait_for(lambda: len(rec.points()) > 10, "the first deliveries")
        rec.close()
        wait_for(lambda: "keeping batches in the spool" in output(), "the outage's first line")
        time.sleep(5)
        shutil.rmtree(spool)
        wait_for(lambda: "was deleted; made it again" in output(), "the spool made again")
        if oct(os.stat(spool).st_mode & 0o7777) != "0o700":
            raise AssertionError("spool made again with mode %o" % os.stat(spool).st_mode)
        wait_for(lambda: "points wait, " in output(), "the minute line", 120)
        rec.open()
        # The sender's pause is 40 s by now; then the backlog drains behind live sends.
        wait_for(lambda: "delivered " in output(), "the delivery line", 180)
        feed.stop()
        fed = list(feed.fed)
        wait_for(lambda: set(keys(rec.points())) >= set(fed), "every fed point", 60)
        got = keys(rec.points())
        twice = sorted({k for k in got if got.count(k) > 1})
        if twice:
            raise AssertionError("%d points arrived twice, first %d" % (len(twice), twice[0]))
        unknown = sorted(set(got) - set(fed))
        if unknown:
            raise AssertionError("points never fed arrived: %r" % unknown[:5])
        if rec.broken:
            raise AssertionError("%d connections carried no batch" % rec.broken)
        text = output()
        m = re.search(r"delivered (\d+) waiting points after (\d+) s\n", text)
        if not m or not 0 < int(m.group(1)) <= len(fed) or int(m.group(2)) < 60:
            raise AssertionError("delivery line: %r" % text[-600:])
        if "dropped" in text or "spool: open" in text:
            raise AssertionError("a loss was told: %r" % text[-600:])
        delivered = len(got)

        # The marks of what was delivered are written as each send completes.
        time.sleep(1.5)
        roavik.send_signal(signal.SIGKILL)
        roavik.wait()
        before = len(output())
        roavik = start(rec)
        feed = Feeder(gpsd.accept(len(WATCH)), fed[-1] + 1)
        # A resend would go out right behind a live send: once two later fixes arrived one
        # after the other, the drain between them is over.
        first_new = fed[-1] + 1
        wait_for(lambda: first_new in keys(rec.points()), "the first fix after the restart")
        seen = len(rec.points())
        wait_for(lambda: len(rec.points()) > seen + 1, "two more fixes")
        feed.stop()
        again = keys(rec.points())
        resent = [k for k in again[delivered:] if k <= fed[-1]]
        if resent:
            raise AssertionError("%d delivered points sent again after the restart" % len(resent))
        if "points wait from before" in output()[before:]:
            raise AssertionError("the restart found waiting points: %r" % output()[before:])
        print("ok: %d points fed, %d arrived once each; %s" % (len(fed), delivered, m.group(0).strip()))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


main()
