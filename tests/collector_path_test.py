#!/usr/bin/env python3
"""The whole path under real timing: a real gpsd fed by gpsfake at HZ fixes a second, roavik
with its real tickers and sender, and a recording ingest sink (or the real roavik-hub).
gpspipe -w beside the collector is the independent reading of what gpsd emitted. Every fix with
a position must be delivered exactly once and in order, apart from the points still pending
when the row stops, and no batch may be dropped while fewer than 64 wait.

    collector_path_test.py ROAVIK HUB HZ SECONDS SINK [OUTAGE_S] -- ROAVIK_OPTIONS...

SINK is "sink" (a recorder decoding every frame) or "hub" (roavik-hub; its /api/location must
end with the newest fix). OUTAGE_S > 0 closes the sink that many seconds after the first
delivery and opens it again afterwards. Runs inside a private network namespace.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from collector_support import (Recorder, drive_stream, expected_point, listening, same_point,  # noqa: E402
                               stop, wait_for)

sep = sys.argv.index("--")
ROAVIK, HUB, HZ, SECONDS, SINK = sys.argv[1:6]
OUTAGE = float(sys.argv[6]) if sep > 6 else 0
OPTIONS = sys.argv[sep + 1:]
HZ, SECONDS = float(HZ), float(SECONDS)


def option(name, default):
    return OPTIONS[OPTIONS.index(name) + 1] if name in OPTIONS else default


INTERVAL = float(option("-interval", "5s").rstrip("s"))
BATCH = int(option("-batch", "25"))


def fixes_of(path):
    """The points gpsd's TPVs give, in the order gpspipe saw them."""
    out = []
    with open(path, "rb") as f:
        for line in f.read().splitlines():
            if line.startswith(b'{"class":"TPV"') and line.endswith(b"}"):
                p = expected_point(json.loads(line))
                if p:
                    out.append(p)
    return out


def check_delivered(got, seen):
    """got must be the run of seen that starts at got's first point, missing only a tail."""
    if not got:
        raise AssertionError("nothing delivered")
    starts = [i for i, p in enumerate(seen) if same_point(p, got[0])]
    if not starts:
        raise AssertionError("first delivered point %r never seen by gpspipe" % got[0])
    def first_mismatch(start):
        for k, p in enumerate(got):
            if start + k >= len(seen) or not same_point(p, seen[start + k]):
                return k
        return None

    # gpsd may report one fix twice; the collector may have joined between the two.
    fits = [s for s in starts if first_mismatch(s) is None]
    if not fits:
        start = starts[0]
        k = first_mismatch(start)
        raise AssertionError("point %d delivered %r, gpsd emitted %r (lost, repeated or out of "
                             "order)" % (k, got[k], seen[start + k] if start + k < len(seen) else None))
    start = fits[0]
    missing = len(seen) - start - len(got)
    # What may still be pending: a loop interval and a sender interval of points, and a batch.
    allowed = int(HZ * 2 * INTERVAL) + BATCH + int(HZ) + 2
    if missing > allowed:
        raise AssertionError("%d points missing at the end (at most %d may be pending)" % (missing, allowed))
    return missing


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-path-")
    procs = []

    # gpsfake puts its gpsd's control socket into TMPDIR: ours, so it goes with the rest.
    env = dict(os.environ, TMPDIR=tmp)

    def spawn(args, out_name):
        f = open(os.path.join(tmp, out_name), "wb")
        p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env)
        procs.append(p)
        return p

    try:
        log = os.path.join(tmp, "drive.nmea")
        # A hub row replays its log again and again; later passes repeat old times, which the
        # hub refuses, so /api/location settles on the log's newest fix.
        drive_stream(log, HZ, SECONDS + (0 if SINK == "hub" else 60))
        rec = None
        if SINK == "hub":
            spawn([HUB, "-addresses=", "-ingest", "127.0.0.1:2948", "-http", "127.0.0.1:8080"], "hub.log")
            wait_for(lambda: listening(8080), "roavik-hub")
            port = 2948
        else:
            rec = Recorder()
            port = rec.port
        fake = spawn(["gpsfake", "-q", "-P", "2947", "-c", "%.4f" % (1 / (2 * HZ)), log], "gpsfake.log")
        wait_for(lambda: listening(2947), "gpsd on 2947")
        pipe = spawn(["gpspipe", "-w"], "gpspipe.out")
        wait_for(lambda: os.path.getsize(os.path.join(tmp, "gpspipe.out")) > 0, "gpspipe's first line")
        roavik = spawn([ROAVIK, "-addr", "127.0.0.1", "-port", str(port), *OPTIONS], "roavik.out")
        if rec is not None:
            # On a loaded machine gpsd's first fix can take seconds: the row's time counts from
            # the first delivery, so a slow start cannot leave it with nothing to check.
            wait_for(lambda: rec.points(), "the first delivery", 90)
        began = time.monotonic()
        if OUTAGE:
            rec.close()
            time.sleep(OUTAGE)
            rec.open()
            # The sender's pauses (5, 10, 20 s) bring it back to the sink within 35 s.
            time.sleep(max(0.0, 36 + INTERVAL - OUTAGE))
        time.sleep(max(0.0, SECONDS - (time.monotonic() - began)))
        # Let what is pending go out while gpsd still streams, then stop the source first.
        time.sleep(2 * INTERVAL + 1)
        stop(fake)  # gpsd ends, so roavik and gpspipe see the end of the stream
        rc = roavik.wait(timeout=10)
        pipe.wait(timeout=10)
        out = open(os.path.join(tmp, "roavik.out"), "rb").read().decode()
        if rc != 0 or "dropping batch" in out or not out.endswith("gpsd connection closed: EOF\n"):
            raise AssertionError("roavik ended with %d: %r" % (rc, out[-400:]))
        seen = fixes_of(os.path.join(tmp, "gpspipe.out"))
        if SINK == "hub":
            fixes = [p for p in seen if p["Timestamp"]]
            newest = max(p["Timestamp"] for p in fixes)
            want = next(p for p in fixes if p["Timestamp"] == newest)
            doc = json.load(urllib.request.urlopen("http://127.0.0.1:8080/api/location", timeout=5))
            if not doc.get("point") or not same_point(doc["point"], want):
                raise AssertionError("want %r at /api/location, got %r" % (want, doc))
            print("ok hub row: %d fixes seen, newest %d at /api/location" % (len(seen), newest))
            return
        if rec.broken:
            raise AssertionError("%d connections carried no decodable batch" % rec.broken)
        got = rec.points()
        missing = check_delivered(got, seen)
        print("ok %g Hz %s: %d points in %d batches, %d still pending at the stop"
              % (HZ, " ".join(OPTIONS) or "defaults", len(got), len(rec.batches), missing))
    except Exception:
        # What each side saw, before the work directory goes.
        for name in ("roavik.out", "gpspipe.out"):
            path = os.path.join(tmp, name)
            if os.path.exists(path):
                text = open(path, "rb").read()
                print("%s: %d bytes, %d TPV lines, ends %r" % (name, len(text), text.count(b'"class":"TPV"'),
                                                              text[-300:]), file=sys.stderr)
        raise
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


main()
