#!/usr/bin/env python3
"""A drive through an outage, under real timing: a real gpsd fed by gpsfake at 10 fixes a second,
roavik with ROAVIK_SPOOL, and roavik-hub with ROAVIK_HISTORY. The hub is stopped (SIGTERM) for
OUTAGE seconds and started again on the same database; with "kill" the collector is also killed
(SIGKILL) in the middle of the outage and started again on the same spool. gpspipe -w beside the
collector is the independent reading: afterwards the history must hold every fix it saw, each
once, apart from the points still pending when the row stops and, with "kill", the points not
yet handed over when the collector died (at most one -interval of them, counted).

    history_path_test.py ROAVIK HUB OUTAGE_S plain|kill -- ROAVIK_OPTIONS...

Runs inside a private network namespace (gpsd's port 2947 is fixed).
"""
import datetime as dt
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from collector_support import drive_stream, expected_point, listening, stop, wait_for  # noqa: E402

sep = sys.argv.index("--")
ROAVIK, HUB, OUTAGE, MODE = sys.argv[1:5]
OPTIONS = sys.argv[sep + 1:]
OUTAGE = float(OUTAGE)
HZ = 10.0


def option(name, default):
    return OPTIONS[OPTIONS.index(name) + 1] if name in OPTIONS else default


INTERVAL = float(option("-interval", "5s").rstrip("s"))
BATCH = int(option("-batch", "25"))


def key(p):
    return (p["Timestamp"], p["Lat"], p["Long"])


def seen_fixes(path, untimed=None):
    """The timed fixes gpspipe saw, in order, each once (gpsd may report a fix twice); the
    places of untimed ones, which the collector stamps itself, go into untimed."""
    out, known = [], set()
    with open(path, "rb") as f:
        for line in f.read().splitlines():
            if line.startswith(b'{"class":"TPV"') and line.endswith(b"}"):
                p = expected_point(json.loads(line))
                if p and not p["Timestamp"] and untimed is not None:
                    untimed.add((p["Lat"], p["Long"]))
                if p and p["Timestamp"] and key(p) not in known:
                    known.add(key(p))
                    out.append(key(p))
    return out


def ms_of_rfc3339(text):
    t = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(round(t.timestamp() * 1000))


def stored(since_ms, until_ms):
    """Every point of the history in the range, following the next links."""
    url = "http://127.0.0.1:8080/api/track?since=%d&until=%d" % (since_ms, until_ms)
    out = []
    while url:
        doc = json.load(urllib.request.urlopen(url, timeout=30))
        geometry = doc["geometry"]
        coords = ([] if geometry is None else
                  [geometry["coordinates"]] if geometry["type"] == "Point" else
                  geometry["coordinates"])
        out += [(ms_of_rfc3339(t), c[1], c[0]) for t, c in zip(doc["properties"]["times"], coords)]
        url = "http://127.0.0.1:8080" + doc["next"] if "next" in doc else None
    return out


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-history-path-")
    procs = []
    # gpsfake puts its gpsd's control socket into TMPDIR: ours, so it goes with the rest.
    env = dict(os.environ, TZ="UTC", TMPDIR=tmp, ROAVIK_HISTORY=os.path.join(tmp, "history.db"),
               ROAVIK_SPOOL=os.path.join(tmp, "spool"))

    def spawn(args, out_name):
        f = open(os.path.join(tmp, out_name), "ab")
        p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env)
        procs.append(p)
        return p

    def start_hub():
        hub = spawn([HUB, "-addresses=", "-ingest", "127.0.0.1:2948", "-http", "127.0.0.1:8080"],
                    "hub.log")
        wait_for(lambda: listening(8080), "roavik-hub")
        return hub

    def location():
        return json.load(urllib.request.urlopen("http://127.0.0.1:8080/api/location", timeout=5))

    try:
        log = os.path.join(tmp, "drive.nmea")
        drive_stream(log, HZ, OUTAGE + 150)
        hub = start_hub()
        fake = spawn(["gpsfake", "-q", "-P", "2947", "-c", "%.4f" % (1 / (2 * HZ)), log], "gpsfake.log")
        wait_for(lambda: listening(2947), "gpsd on 2947")
        pipe = spawn(["gpspipe", "-w"], "gpspipe.out")
        wait_for(lambda: os.path.getsize(os.path.join(tmp, "gpspipe.out")) > 0, "gpspipe's first line")
        roavik = spawn([ROAVIK, "-addr", "127.0.0.1", "-port", "2948", *OPTIONS], "roavik.out")
        wait_for(lambda: location() is not None, "the first delivery")
        time.sleep(3)

        stop(hub)
        down = time.monotonic()
        killed_at = None
        if MODE == "kill":
            # Late enough that the restarted collector's retries (5, 10, 20 s) meet the hub again.
            time.sleep(max(0.0, OUTAGE - 30))
            roavik.send_signal(signal.SIGKILL)
            roavik.wait()
            killed_at = time.time()
            roavik = spawn([ROAVIK, "-addr", "127.0.0.1", "-port", "2948", *OPTIONS], "roavik.out")
        time.sleep(max(0.0, OUTAGE - (time.monotonic() - down)))
        hub = start_hub()  # on the same database
        if location() is None:
            raise AssertionError("the restarted hub shows no position")
        # The sender's pauses reach 40 s by now; then the backlog drains between live sends.
        newest = max(p[0] for p in seen_fixes(os.path.join(tmp, "gpspipe.out")))
        wait_for(lambda: location()["point"]["Timestamp"] > newest, "live positions again", 90)
        time.sleep(2 * INTERVAL + 1)
        stop(fake)
        rc = roavik.wait(timeout=10)
        pipe.wait(timeout=10)
        out = open(os.path.join(tmp, "roavik.out"), "rb").read().decode()
        if rc != 0 or "dropping batch" in out or not out.endswith("gpsd connection closed: EOF\n"):
            raise AssertionError("roavik ended with %d: %r" % (rc, out[-400:]))
        if out.count("keeping batches in the spool") < 1:
            raise AssertionError("no outage line: %r" % out[-400:])

        untimed = set()
        seen = seen_fixes(os.path.join(tmp, "gpspipe.out"), untimed)
        got = stored(seen[0][0] - 60000, seen[-1][0] + 60000)
        if len(set(got)) != len(got):
            raise AssertionError("a point stored twice")
        # gpsd's first report may have no time yet; the collector stamped it.
        got = [p for p in got if (p[1], p[2]) not in untimed]
        have = set(got)
        unknown = [p for p in got if p not in set(seen)]
        if unknown:
            raise AssertionError("%d stored points gpspipe never saw, first %r" % (len(unknown), unknown[0]))
        first = seen.index(got[0])  # roavik joined gpsd after gpspipe
        missing = [i for i in range(first, len(seen)) if seen[i] not in have]
        # The tail still pending when gpsd ended: a loop interval and a sender interval.
        tail_allowed = int(HZ * 2 * INTERVAL) + BATCH + int(HZ) + 2
        tail = [i for i in missing if i >= len(seen) - tail_allowed]
        gap = [i for i in missing if i < len(seen) - tail_allowed]
        if MODE == "kill":
            # Only around the kill: points not yet handed over, and those gpsd sent while no
            # collector was there.
            if len(gap) > HZ * INTERVAL + HZ:
                raise AssertionError("%d points lost around the kill (at most %d)" % (len(gap), HZ * INTERVAL + HZ))
            if gap and max(gap) - min(gap) + 1 != len(gap):
                raise AssertionError("points lost apart from the kill: %r" % gap)
        elif gap:
            raise AssertionError("%d points lost in the outage, first %r" % (len(gap), seen[gap[0]]))
        print("ok %s: %d fixes seen, %d stored once each, %d lost at the kill, %d pending at the stop"
              % (MODE, len(seen) - first, len(got), len(gap), len(tail)))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)


main()
