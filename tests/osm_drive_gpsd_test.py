#!/usr/bin/env python3
"""A drive from scripts/osm-drive through a real gpsd: gpsfake replays 20 s of it on port 2947
(run inside a private network namespace, see gpsd_netns.sh) and gpspipe, gpsd's own client,
must see 3D fixes with the drive's times, positions, speeds and courses.

    osm_drive_gpsd_test.py SCRIPT EXTRACT WORKDIR
"""
import calendar
import datetime as dt
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SCRIPT, EXTRACT, WORK = map(os.path.abspath, sys.argv[1:4])
SECONDS = 20
KNOT = 1852.0 / 3600.0


def drive_fixes(path):
    """time -> (lat, lon, speed m/s, course) from the file's RMC sentences."""
    out = {}
    for line in open(path, encoding="ascii"):
        f = line.split("*")[0].split(",")
        if f[0] != "$GPRMC":
            continue
        t = calendar.timegm(time.strptime(f[9] + f[1][:6], "%d%m%y%H%M%S"))
        lat = int(f[3][:2]) + float(f[3][2:]) / 60
        lon = int(f[5][:3]) + float(f[5][3:]) / 60
        out[t] = (lat if f[4] == "N" else -lat, lon if f[6] == "E" else -lon,
                  float(f[7]) * KNOT, float(f[8]))
    return out


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    nmea = os.path.join(WORK, "drive.nmea")
    # Replayed 2.5 times faster than it was driven, a drive that ended just now stays in the past.
    start = int(time.time()) - SECONDS
    subprocess.run([SCRIPT, "--start", str(start), "--seconds", str(SECONDS), "--out", nmea,
                    EXTRACT], check=True)
    want = drive_fixes(nmea)
    last = max(want)

    procs = []
    pipe_out = os.path.join(WORK, "gpspipe.out")
    try:
        log = open(os.path.join(WORK, "gpsfake.log"), "wb")
        # gpsfake feeds nothing until a client watches, so no sentence is lost to the start.
        # Its gpsd's control socket goes into TMPDIR: the work directory, not the system's.
        fake = subprocess.Popen(["gpsfake", "-1", "-q", "-P", "2947", "-c", "0.2", nmea],
                                stdout=log, stderr=log, env=dict(os.environ, TMPDIR=WORK))
        procs.append(fake)
        deadline = time.monotonic() + 60
        pipe = None
        while pipe is None:
            if time.monotonic() > deadline or fake.poll() is not None:
                raise AssertionError("gpsd did not come up: %s"
                                     % open(log.name, "rb").read()[-500:])
            try:
                socket.create_connection(("127.0.0.1", 2947), timeout=1).close()
            except OSError:
                time.sleep(0.05)
                continue
            pipe = subprocess.Popen(["gpspipe", "-w"], stdout=open(pipe_out, "wb"),
                                    stderr=subprocess.DEVNULL)
        procs.append(pipe)

        def tpvs():
            return [json.loads(line) for line in open(pipe_out, "rb").read().splitlines()
                    if line.startswith(b'{"class":"TPV"') and line.endswith(b"}")]

        def seconds(tpv):
            return calendar.timegm(dt.datetime.strptime(tpv["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
                                   .timetuple())

        # gpsd reports a second's fix when the next one begins: the last fix never shows.
        while not any("time" in t and seconds(t) == last - 1 for t in tpvs()):
            if time.monotonic() > deadline or fake.poll() is not None:
                raise AssertionError("no TPV for %d; gpspipe saw %r"
                                     % (last - 1, open(pipe_out, "rb").read()[-1500:]))
            time.sleep(0.2)

        seen = tpvs()
        timed = [t for t in seen if "time" in t]
        problems = []
        # Until its first GGA gpsd knows no altitude, so the first second may come as 2D too.
        first_3d = next((i for i, t in enumerate(seen) if t.get("mode") == 3), len(seen))
        for t in seen[:first_3d]:
            if t.get("mode") != 2 or "time" not in t or seconds(t) != seconds(seen[0]):
                problems.append("want 3D fixes from the second fix on: %r" % t)
        for t in seen[first_3d:]:
            if t.get("mode") != 3:
                problems.append("not a 3D fix: %r" % t)
        first_timed = next((i for i, t in enumerate(seen) if "time" in t), len(seen))
        if any("time" not in t for t in seen[first_timed:]):
            problems.append("a TPV without a time after the first with one")
        for t in timed:
            w = want.get(seconds(t))
            if w is None:
                problems.append("time not in the drive: %r" % t)
                continue
            if abs(t["lat"] - w[0]) > 1e-7 or abs(t["lon"] - w[1]) > 1e-7:
                problems.append("position %r, want %r" % (t, w[:2]))
            if abs(t.get("speed", -1) - w[2]) > 0.006 or abs(t.get("track", -1) - w[3]) > 0.01:
                problems.append("speed/track %r, want %r" % (t, w[2:]))
        # What gpsfake writes before gpsd opens the device is lost; from then on every fix.
        got = sorted({seconds(t) for t in timed})
        if got != list(range(got[0], last)) or len(got) < SECONDS // 4:
            problems.append("want every fix up to %d, at least %d: got %r"
                            % (last - 1, SECONDS // 4, got))
        if problems:
            print("\n".join(problems[:20]))
            return 1
        print("ok: %d TPVs, %d of %d fixes, 3D from the %s on"
              % (len(seen), len(got), SECONDS, "first" if first_3d == 0 else "second"))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                stop(p)


def children(pid):
    try:
        return [int(c) for c in open("/proc/%d/task/%d/children" % (pid, pid)).read().split()]
    except OSError:
        return []


def stop(p):
    """Stops a process we started; gpsfake by ending its gpsd first: its own SIGINT handler
    can spin for ever when the signal lands while it polls gpsd."""
    if p.args[0] == "gpsfake":
        for c in children(p.pid):
            try:
                if open("/proc/%d/comm" % c).read().strip() == "gpsd":
                    os.kill(c, signal.SIGTERM)
            except OSError:
                pass
    else:
        p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()

sys.exit(main())
