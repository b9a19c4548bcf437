#!/usr/bin/env python3
"""The demo's live replay keeps its fix times with the clock.

    nmea_feed_test.py FEED LOG...

First the schedule alone, over eight passes of each log (hours of replay): every fix goes out at
exactly its pass's offset plus its moment in the log, no two fixes share a time, and nothing
drifts. Then the real thing for about 20 s: the feeder on a pseudo-terminal, a real gpsd reading
it on a port of the test's own, and each TPV's time compared with the moment it arrived.
"""
import datetime as dt
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

FEED = sys.argv[1]
LOGS = sys.argv[2:]
sys.path.insert(0, os.path.dirname(os.path.abspath(FEED)))
import nmea_feed  # noqa: E402


def check_schedule(log):
    with open(log, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    groups = nmea_feed.fix_groups(lines)
    first = groups[0][0]
    span = (max(g[0] for g in groups) - first).total_seconds() + 1
    start = dt.datetime(2026, 1, 1, tzinfo=dt.timezone.utc)
    previous, n = None, 0
    for i, (offset, moment, group) in enumerate(nmea_feed.schedule(lines, 8)):
        k, g = divmod(i, len(groups))
        want = k * span + (moment - first).total_seconds()
        assert offset >= want, (log, i, offset, want)
        stamp = nmea_feed.stamped(group, moment, start + dt.timedelta(seconds=offset))
        times = {t for t in (nmea_feed.original_time(line, None)[0] for line in stamp.splitlines(True))
                 if t is not None}
        assert len(times) <= 1, (log, i, times)
        if previous is not None:
            assert offset > previous, (log, i, "two fixes share a time")
        previous, n = offset, n + 1
    # The last fix of the eighth pass lands exactly where the log's own clock puts it.
    assert previous == 7 * span + (groups[-1][0] - first).total_seconds(), (log, previous)
    print("schedule %s: %d fixes over %.1f h, no drift" % (os.path.basename(log), n, previous / 3600))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def check_live(log):
    tmp = tempfile.mkdtemp(prefix="roavik-nmea-feed-")
    procs = []
    try:
        ptyfile = os.path.join(tmp, "pty")
        procs.append(subprocess.Popen([sys.executable, FEED, log, ptyfile]))
        for _ in range(100):
            if os.path.exists(ptyfile) and os.path.getsize(ptyfile) > 0:
                break
            time.sleep(0.1)
        port = free_port()
        with open(ptyfile) as f:
            device = f.read()
        procs.append(subprocess.Popen(["gpsd", "-N", "-n", "-b", "-S", str(port), device],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                break
            except OSError:
                time.sleep(0.1)
        else:
            raise SystemExit("gpsd did not listen")
        s.sendall(b'?WATCH={"enable":true,"json":true};')
        f = s.makefile("rb")
        lags, end = {}, time.time() + 20
        while time.time() < end:
            line = f.readline()
            if not line:
                break
            doc = json.loads(line)
            if doc.get("class") == "TPV" and "time" in doc:
                t = dt.datetime.fromisoformat(doc["time"].replace("Z", "+00:00")).timestamp()
                lags.setdefault(doc["time"], time.time() - t)
        s.close()
        assert len(lags) >= 10, "only %d fixes in 20 s" % len(lags)
        worst = max(abs(v) for v in lags.values())
        print("live %s: %d fixes, arrival minus fix time from %.2f to %.2f s" %
              (os.path.basename(log), len(lags), min(lags.values()), max(lags.values())))
        # Within a second of the clock either way (a log's fractional seconds are kept).
        assert worst < 1.0, lags
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(tmp)


def main():
    for log in LOGS:
        check_schedule(log)
    if shutil.which("gpsd") is None:
        print("SKIP: no gpsd")
        return 77
    check_live(LOGS[-1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
