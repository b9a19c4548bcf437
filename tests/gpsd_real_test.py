#!/usr/bin/env python3
"""roavik against a real gpsd: Debian's gpsfake replays a captured log into a real gpsd on port
2947 (inside a private network namespace), roavik sends to a real roavik-hub, and gpspipe, gpsd's
own client, reads the same stream. /api/location must end with the point that an independent
reading of gpspipe's stream predicts: the newest fix time wins, the first TPV among equal times.

    gpsd_real_test.py ROAVIK HUB TESTDATA LOG [restamp]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from collector_support import expected_point, listening, same_point, stop, stop_gpsfake, wait_for  # noqa: E402

ROAVIK, HUB, TESTDATA, LOG = sys.argv[1:5]
RESTAMP = len(sys.argv) > 5 and sys.argv[5] == "restamp"


def main():
    started = time.time()
    tmp = tempfile.mkdtemp(prefix="roavik-gpsd-")
    log = os.path.join(TESTDATA, LOG)
    if RESTAMP:
        # gpsd 3.22 dates old logs by its week-rollover guess, often into the future. Re-stamped
        # fixes end 45 s ahead: gpsd's first TPV may carry no time, the hub then stamps it with
        # the receive time, and only fixes after that moment can follow it.
        out = os.path.join(tmp, os.path.basename(LOG))
        subprocess.run([sys.executable, os.path.join(HERE, "gpsd_restamp.py"), log, out,
                        "--end-ago", "-45"], check=True, stdout=subprocess.DEVNULL)
        log = out
    procs = []

    # gpsfake puts its gpsd's control socket into TMPDIR: ours, so it goes with the rest.
    env = dict(os.environ, TMPDIR=tmp)

    def spawn(args, out_name):
        f = open(os.path.join(tmp, out_name), "wb")
        p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT if out_name.endswith(".log") else f,
                             env=env)
        procs.append(p)
        return p

    try:
        hub = spawn([HUB, "-addresses=", "-ingest", "127.0.0.1:2948", "-http", "127.0.0.1:8080"],
                    "hub.log")
        wait_for(lambda: listening(8080), "roavik-hub")
        # gpsfake replays the log over and over; a later pass repeats the times of the first, so
        # it changes nothing at the hub, and the stream seen covers the whole log once it repeats.
        fake = spawn(["gpsfake", "-q", "-P", "2947", "-c", "0.005", log], "gpsfake.log")
        wait_for(lambda: listening(2947), "gpsd on 2947")
        roavik = spawn([ROAVIK, "-batch", "1", "-addr", "127.0.0.1", "-port", "2948"], "roavik.out")
        # gpspipe joins once roavik takes points, so it sees a part of roavik's stream; the replay
        # repeats, so it still sees the whole log.
        roavik_out = os.path.join(tmp, "roavik.out")
        wait_for(lambda: b"\rTime: " in open(roavik_out, "rb").read(), "roavik's first point")
        pipe = spawn(["gpspipe", "-w"], "gpspipe.out")
        pipe_out = os.path.join(tmp, "gpspipe.out")
        def tpvs():
            return [json.loads(line) for line in open(pipe_out, "rb").read().splitlines()
                    if line.startswith(b'{"class":"TPV"') and line.endswith(b"}")]

        def key(t):
            return (t.get("time"), t.get("lat"), t.get("lon"), t.get("mode"))

        def replayed_once():
            seen = [key(t) for t in tpvs() if t.get("time")]
            # The first timed report comes again after others: the log has started over.
            later = [k for k in seen if k != seen[0]] if seen else []
            return bool(later) and seen[0] in seen[seen.index(later[0]):]

        wait_for(replayed_once, "a whole pass of the replay", 120)
        tpvs = tpvs()
        fixes = [p for p in map(expected_point, tpvs) if p]
        if not fixes or any(p["Timestamp"] == 0 for p in fixes):
            raise AssertionError("the log must give fixes, all with a time: %d fixes" % len(fixes))
        limit = int(time.time() * 1000) + 60000
        usable = [p for p in fixes if -90 <= p["Lat"] <= 90 and -180 <= p["Long"] <= 180
                  and p["Timestamp"] <= limit]
        if not usable:
            raise AssertionError("gpsd dated every fix of %s in the future; re-stamp it" % LOG)
        newest = max(p["Timestamp"] for p in usable)
        want = next(p for p in usable if p["Timestamp"] == newest)

        last = {}

        def hub_has_it():
            last["doc"] = json.load(urllib.request.urlopen("http://127.0.0.1:8080/api/location", timeout=5))
            point = last["doc"].get("point")
            return point is not None and same_point(point, want)

        try:
            wait_for(hub_has_it, "the predicted point at /api/location", 30)
        except AssertionError:
            raise AssertionError("want %r\nlast document %r" % (want, last.get("doc")))

        stop_gpsfake(fake)  # its gpsd ends; roavik sees the end of the stream
        rc = roavik.wait(timeout=30)
        out = open(os.path.join(tmp, "roavik.out"), "rb").read().decode()
        if rc != 0 or not out.endswith("gpsd connection closed: EOF\n"):
            raise AssertionError("roavik ended with %d: %r" % (rc, out[-300:]))
        pipe.wait(timeout=30)
        print("ok %s: %d fixes, newest %d" % (LOG, len(fixes), newest), flush=True)
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(tmp, ignore_errors=True)
    # Nothing of the run stays behind: not the work directory, not gpsd's control socket.
    # A socket older than this run is another run's, whose gpsfake had the same pid.
    left = [path for path in (tmp, os.path.join(tempfile.gettempdir(), "gpsfake-%d.sock" % fake.pid))
            if os.path.exists(path) and os.lstat(path).st_mtime >= started]
    if left:
        raise AssertionError("left behind: %r" % left)


main()
