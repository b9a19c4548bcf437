#!/usr/bin/env python3
"""Replays an NMEA log live through a pseudo-terminal: each fix of the log goes out at its own
moment of the log's timeline, scheduled against one start on the monotonic clock, and carries that
moment as its time. Nothing accumulates, so the fix times stay with the wall clock for as long as
the replay loops (the log's passes follow each other without a gap).

    nmea_feed.py LOG PTYFILE [--passes N]

Writes the pseudo-terminal's device name into PTYFILE once it is open, then replays N passes
(default: without end). Lines without a time travel with the fix before them.
"""
import argparse
import datetime as dt
import os
import pty
import sys
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gpsd_restamp import UTC, fix_times, original_time, shift_line  # noqa: E402


def fix_groups(lines):
    """The log as (moment, lines) in order: consecutive lines of one fix, with its time."""
    date = next((d.date() for d in fix_times(lines)), None)
    groups, d = [], date
    for line in lines:
        orig, d = original_time(line, d)
        if orig is not None and (not groups or groups[-1][0] != orig):
            groups.append((orig, []))
        if groups:
            groups[-1][1].append(line)
        # Lines before the first timed one have no fix to travel with and are left out.
    return groups


def schedule(lines, passes=None):
    """Yields (offset, moment, lines): seconds from the start at which a fix goes out, and the
    moment it stood for in the log. Offsets never go back, even where the log's clock does."""
    groups = fix_groups(lines)
    if not groups:
        raise SystemExit("nmea_feed: no timed sentence in the log")
    first = groups[0][0]
    span = (max(g[0] for g in groups) - first).total_seconds() + 1
    k, last = 0, 0.0
    while passes is None or k < passes:
        for moment, group in groups:
            last = max(last, k * span + (moment - first).total_seconds())
            yield last, moment, group
        k += 1


def stamped(group, moment, at):
    """The fix's lines carrying the time at instead of moment."""
    shift = at.replace(microsecond=0) - moment
    return b"".join(shift_line(line, shift) for line in group)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("ptyfile")
    ap.add_argument("--passes", type=int)
    a = ap.parse_args()
    with open(a.log, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    master, slave = pty.openpty()
    tty.setraw(slave)
    # Until gpsd reads, a full queue would stall the replay: what cannot go now is dropped.
    os.set_blocking(master, False)
    os.chmod(os.ttyname(slave), 0o666)  # a gpsd run as root drops root before it opens the device
    with open(a.ptyfile, "w") as f:
        f.write(os.ttyname(slave))
    # The next whole second is the start, on both clocks.
    wall = int(time.time()) + 1
    mono = time.monotonic() + (wall - time.time())
    start = dt.datetime.fromtimestamp(wall, UTC)
    for offset, moment, group in schedule(lines, a.passes):
        pause = mono + offset - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        try:
            os.write(master, stamped(group, moment, start + dt.timedelta(seconds=offset)))
        except OSError:
            pass  # nobody reads the device yet: the fix is gone, as from a real receiver


if __name__ == "__main__":
    main()
