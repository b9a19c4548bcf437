#!/usr/bin/env python3
"""Re-stamps an NMEA log so that its fixes lie in the present: every time and date field of RMC,
GGA, GLL, GNS, GST and ZDA sentences moves by one whole-second shift, checksums are recomputed,
everything else is copied byte for byte.

    gpsd_restamp.py IN OUT [--end-ago SECONDS | --start-ago SECONDS] [--passes N]

--end-ago:   the last fix of the log lands this many seconds before now (default 120).
--start-ago: the first fix lands this many seconds before now instead (a live replay).
--passes:  write the log N times one after the other, each pass shifted to follow the previous
           one, so a long replay keeps moving forward in time (the demo's loop).
Prints the shifted times of the first and the last fix (Unix seconds), the number of lines
written and the replay's cycle in seconds per line.
"""
import argparse
import datetime as dt
import sys

UTC = dt.timezone.utc


def checksum(body):
    c = 0
    for b in body:
        c ^= b
    return b"%02X" % c


def parse_hms(field):
    if len(field) < 6 or not field[:6].isdigit():
        return None
    return int(field[0:2]), int(field[2:4]), int(field[4:6]), field[6:]


def fix_times(lines):
    """Every RMC date and time of the log as datetimes (the anchors of the shift)."""
    out = []
    for line in lines:
        s = line.lstrip(b"\0")
        if not s.startswith(b"$") or b"*" not in s:
            continue
        fields = s[1:s.index(b"*")].split(b",")
        if fields[0][2:] == b"RMC" and len(fields) > 9:
            t, d = parse_hms(fields[1].decode("ascii", "replace")), fields[9].decode("ascii", "replace")
            if t and len(d) == 6 and d.isdigit():
                try:
                    out.append(dt.datetime(2000 + int(d[4:6]) if int(d[4:6]) < 80 else 1900 + int(d[4:6]),
                                           int(d[2:4]), int(d[0:2]), t[0], t[1], t[2], tzinfo=UTC))
                except ValueError:
                    pass
    return out


def shift_line(line, shift):
    prefix_len = len(line) - len(line.lstrip(b"\0"))
    s = line[prefix_len:]
    if not s.startswith(b"$") or b"*" not in s:
        return line
    star = s.index(b"*")
    end = s[star + 3:]
    fields = s[1:star].split(b",")
    kind = fields[0][2:]

    def shift_time(i, date_index=None, zda=False):
        t = parse_hms(fields[i].decode("ascii", "replace")) if i < len(fields) else None
        if not t:
            return
        base = dt.datetime(2000, 1, 1, t[0], t[1], t[2], tzinfo=UTC)
        if date_index is not None and date_index < len(fields):
            d = fields[date_index].decode("ascii", "replace")
            if len(d) == 6 and d.isdigit():
                yy = int(d[4:6])
                base = base.replace(year=2000 + yy if yy < 80 else 1900 + yy, month=int(d[2:4]), day=int(d[0:2]))
        if zda and len(fields) > 4 and fields[2].isdigit() and fields[3].isdigit() and fields[4].isdigit():
            base = base.replace(year=int(fields[4]), month=int(fields[3]), day=int(fields[2]))
        n = base + shift
        fields[i] = ("%02d%02d%02d" % (n.hour, n.minute, n.second)).encode() + t[3].encode()
        if date_index is not None and date_index < len(fields) and len(fields[date_index]) == 6:
            fields[date_index] = ("%02d%02d%02d" % (n.day, n.month, n.year % 100)).encode()
        if zda:
            fields[2], fields[3], fields[4] = b"%02d" % n.day, b"%02d" % n.month, b"%04d" % n.year

    try:
        if kind == b"RMC":
            shift_time(1, date_index=9)
        elif kind in (b"GGA", b"GNS", b"GST", b"GBS"):
            shift_time(1)
        elif kind == b"GLL":
            shift_time(5)
        elif kind == b"ZDA":
            shift_time(1, zda=True)
        else:
            return line
    except ValueError:
        return line
    body = b",".join(fields)
    return line[:prefix_len] + b"$" + body + b"*" + checksum(body) + end


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("src")
    ap.add_argument("dst")
    ap.add_argument("--end-ago", type=float, default=120)
    ap.add_argument("--start-ago", type=float)
    ap.add_argument("--passes", type=int, default=1)
    a = ap.parse_args()
    with open(a.src, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    times = fix_times(lines)
    if not times:
        sys.exit("gpsd_restamp: no RMC sentence with a date in " + a.src)
    first, last = min(times), max(times)
    span = last - first + dt.timedelta(seconds=1)
    now = dt.datetime.now(UTC).replace(microsecond=0)
    end = now - dt.timedelta(seconds=a.end_ago)
    if a.start_ago is not None:
        end = now - dt.timedelta(seconds=a.start_ago) + (last - first) + span * (a.passes - 1)
    cycle = span.total_seconds() / len(lines)
    with open(a.dst, "wb") as out:
        for k in range(a.passes):
            shift = (end - last) - span * (a.passes - 1 - k)
            shift = dt.timedelta(seconds=round(shift.total_seconds()))
            for line in lines:
                out.write(shift_line(line, shift))
    first_shift = (end - last) - span * (a.passes - 1)
    print(int((first + first_shift).timestamp()), int(end.timestamp()), len(lines) * a.passes,
          "%.6f" % cycle)


def original_time(line, date):
    """The (date, time) a timed sentence carries, and the date it leaves current."""
    s = line.lstrip(b"\0")
    if not s.startswith(b"$") or b"*" not in s:
        return None, date
    fields = s[1:s.index(b"*")].split(b",")
    kind = fields[0][2:]
    index = {b"RMC": 1, b"GGA": 1, b"GNS": 1, b"GST": 1, b"GBS": 1, b"GLL": 5, b"ZDA": 1}.get(kind)
    if index is None or index >= len(fields):
        return None, date
    t = parse_hms(fields[index].decode("ascii", "replace"))
    if not t:
        return None, date
    if kind == b"RMC" and len(fields) > 9 and len(fields[9]) == 6 and fields[9].isdigit():
        d = fields[9].decode()
        yy = int(d[4:6])
        date = dt.date(2000 + yy if yy < 80 else 1900 + yy, int(d[2:4]), int(d[0:2]))
    if date is None:
        return None, date
    return dt.datetime(date.year, date.month, date.day, t[0], t[1], t[2], tzinfo=UTC), date


if __name__ == "__main__":
    main()
