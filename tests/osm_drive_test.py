#!/usr/bin/env python3
"""scripts/osm-drive on the bundled Queens Village extract: well-formed NMEA, one fix a second,
plausible speeds, every point on a street of the extract and near its addresses, and the
options (offset, loops, output file) and failures.

    osm_drive_test.py SCRIPT EXTRACT WORKDIR
"""
import calendar
import math
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SCRIPT, EXTRACT, WORK = map(os.path.abspath, sys.argv[1:4])
START = 1766300000  # 2025-12-21T06:53:20Z
KNOT = 1852.0 / 3600.0
R = 6371008.8
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def run(*args, want=0):
    p = subprocess.run([SCRIPT, *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, cwd=WORK)
    check(p.returncode == want, "%s: status %d, want %d: %s"
          % (" ".join(args), p.returncode, want, p.stderr.decode()[-300:]))
    return p


def metres(p, q):
    la1, lo1, la2, lo2 = map(math.radians, (p[0], p[1], q[0], q[1]))
    h = (math.sin((la2 - la1) / 2) ** 2
         + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2)
    return 2 * R * math.asin(math.sqrt(h))


def to_xy(p, origin):
    return ((p[1] - origin[1]) * math.radians(1) * R * math.cos(math.radians(origin[0])),
            (p[0] - origin[0]) * math.radians(1) * R)


def segment_distance(p, a, b):
    (px, py), (ax, ay), (bx, by) = to_xy(p, a), (0.0, 0.0), to_xy(b, a)
    d2 = bx * bx + by * by
    t = 0.0 if d2 == 0 else max(0.0, min(1.0, (px * bx + py * by) / d2))
    return math.hypot(px - t * bx, py - t * by)


def read_extract():
    """Our own reading of the extract: node bounds, street segments, address points."""
    nodes, segments, addresses = {}, [], []
    for _, e in ET.iterparse(EXTRACT):
        if e.tag not in ("node", "way", "relation"):
            continue
        tags = {t.get("k"): t.get("v") for t in e.iter("tag")}
        if e.tag == "node":
            nodes[e.get("id")] = (float(e.get("lat")), float(e.get("lon")))
            if "addr:housenumber" in tags:
                addresses.append(nodes[e.get("id")])
        elif e.tag == "way":
            refs = [n.get("ref") for n in e.iter("nd")]
            pts = [nodes[r] for r in refs]
            if tags.get("highway") not in (None, "footway", "path", "cycleway", "steps",
                                           "pedestrian", "track"):
                segments += list(zip(pts, pts[1:]))
            if "addr:housenumber" in tags:
                ring = pts[:-1] if len(pts) > 1 and refs[0] == refs[-1] else pts
                addresses.append((sum(p[0] for p in ring) / len(ring),
                                  sum(p[1] for p in ring) / len(ring)))
        e.clear()
    lats = [p[0] for p in nodes.values()]
    lons = [p[1] for p in nodes.values()]
    return (min(lats), min(lons), max(lats), max(lons)), segments, addresses


def nmea_angle(value, hemi, degree_digits):
    v = int(value[:degree_digits]) + float(value[degree_digits:]) / 60.0
    return -v if hemi in ("S", "W") else v


def parse_fixes(data, name):
    """The fixes of a drive: (time, (lat, lon), speed m/s, course) per RMC+GGA pair."""
    if not check(data.endswith(b"\r\n") and b"\n" not in data.replace(b"\r\n", b""),
                 name + ": every line must end in CRLF"):
        return []
    lines = data.decode("ascii").split("\r\n")[:-1]
    fixes = []
    for n, line in enumerate(lines):
        body, _, sum_ = line[1:].partition("*")
        c = 0
        for ch in body.encode():
            c ^= ch
        if not check(line[0] == "$" and sum_ == "%02X" % c, "%s line %d: checksum %r" % (name, n, line)):
            return []
    check(len(lines) % 2 == 0, name + ": RMC and GGA come in pairs")
    for rmc, gga in zip(lines[0::2], lines[1::2]):
        r, g = rmc.split("*")[0].split(","), gga.split("*")[0].split(",")
        if not check(r[0] == "$GPRMC" and len(r) == 13 and g[0] == "$GPGGA" and len(g) == 15,
                     "%s: want an RMC then a GGA: %r %r" % (name, rmc, gga)):
            return []
        check(r[2] == "A" and r[12] == "A", name + ": RMC status must be A: " + rmc)
        check(g[6] == "1" and int(g[7]) >= 4 and 0 < float(g[8]) < 5 and g[10] == "M"
              and g[9] != "", name + ": GGA must carry a fix, satellites, HDOP and altitude: " + gga)
        check(r[1] == g[1] and r[3:7] == g[2:6], name + ": RMC and GGA must agree: " + rmc + gga)
        hh, mm, ss = int(r[1][0:2]), int(r[1][2:4]), int(r[1][4:6])
        dd, mo, yy = int(r[9][0:2]), int(r[9][2:4]), int(r[9][4:6])
        t = calendar.timegm((2000 + yy, mo, dd, hh, mm, ss))
        pos = (nmea_angle(r[3], r[4], 2), nmea_angle(r[5], r[6], 3))
        fixes.append((t, pos, float(r[7]) * KNOT, float(r[8])))
    return fixes


def check_drive(fixes, name, start, box, segments, addresses):
    check(len(fixes) > 1, name + ": no fixes")
    for i, (t, pos, v, course) in enumerate(fixes):
        check(t == start + i, "%s fix %d: time %d, want %d" % (name, i, t, start + i))
        check(8.0 - 0.01 <= v <= 12.0 + 0.01, "%s fix %d: speed %.2f m/s" % (name, i, v))
        check(0 <= course < 360, "%s fix %d: course %r" % (name, i, course))
        check(box[0] <= pos[0] <= box[2] and box[1] <= pos[1] <= box[3],
              "%s fix %d: %r outside the extract" % (name, i, pos))
        off = min(segment_distance(pos, a, b) for a, b in segments)
        check(off < 0.5, "%s fix %d: %r is %.1f m from any street" % (name, i, pos, off))
    straight = 0
    for i, (a, b) in enumerate(zip(fixes, fixes[1:])):
        mean_speed, gap = (a[2] + b[2]) / 2, metres(a[1], b[1])
        # Along a bend the chord is shorter than the road; never longer.
        check(gap <= mean_speed + 0.1, "%s fixes %d-%d: %.2f m apart at %.2f m/s"
              % (name, i, i + 1, gap, mean_speed))
        if a[3] == b[3]:
            straight += 1
            check(abs(gap - mean_speed) < 0.1, "%s fixes %d-%d: %.2f m apart on a straight at "
                  "%.2f m/s" % (name, i, i + 1, gap, mean_speed))
    check(straight >= len(fixes) // 2, "%s: only %d straight steps" % (name, straight))
    near = sum(min(metres(p, q) for q in addresses) <= 100 for _, p, _, _ in fixes)
    check(near >= 0.8 * len(fixes), "%s: %d of %d points within 100 m of an address"
          % (name, near, len(fixes)))


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    box, segments, addresses = read_extract()

    p = run("--start", str(START), "--seconds", "60", EXTRACT)
    drive = p.stdout
    fixes = parse_fixes(drive, "60 s")
    check(len(fixes) == 60, "60 s: %d fixes" % len(fixes))
    check_drive(fixes, "60 s", START, box, segments, addresses)
    check(run("--start", str(START), "--seconds", "60", EXTRACT).stdout == drive,
          "the same options must give the same drive")

    # A later file takes up the drive where the earlier one ended.
    later = parse_fixes(run("--start", str(START + 30), "--seconds", "30", "--offset", "30",
                            EXTRACT).stdout, "offset")
    check([f[1:] for f in later] == [f[1:] for f in fixes[30:]],
          "--offset 30 must continue the drive at its 31st fix")

    # One pass of the route ends where it began; with --loops it goes round again.
    whole = parse_fixes(run("--start", str(START), EXTRACT).stdout, "one pass")
    if check(len(whole) > 600, "one pass: only %d fixes" % len(whole)):
        check(metres(whole[0][1], whole[-1][1]) <= 12.0, "one pass must end where it began")
        n = len(whole) + 100
        looped = parse_fixes(run("--start", str(START), "--seconds", str(n), "--loops",
                                 EXTRACT).stdout, "loops")
        check(len(looped) == n, "loops: %d fixes, want %d" % (len(looped), n))
        check_drive(looped[len(whole) - 50:], "loops", START + len(whole) - 50, box, segments,
                    addresses)
        check(parse_fixes(run("--start", str(START), "--seconds", str(n), EXTRACT).stdout,
                          "no loops") == whole, "without --loops the drive stops after one pass")

    # --out replaces the file whole and leaves nothing else behind.
    out = os.path.join(WORK, "drive.nmea")
    open(out, "w").write("old")
    p = run("--start", str(START), "--seconds", "60", "--out", out, EXTRACT)
    check(p.stdout == b"" and open(out, "rb").read() == drive, "--out must hold the drive")
    check(sorted(os.listdir(WORK)) == ["drive.nmea"], "left behind: %r" % os.listdir(WORK))

    open(os.path.join(WORK, "paths.osm"), "w").write(
        "<?xml version='1.0' encoding='UTF-8'?>\n<osm version='0.6'>\n"
        "<node id='1' lat='40.72' lon='-73.74'/><node id='2' lat='40.721' lon='-73.74'/>\n"
        "<way id='3'><nd ref='1'/><nd ref='2'/><tag k='highway' v='footway'/></way>\n</osm>\n")
    open(os.path.join(WORK, "broken.osm"), "w").write("<osm><node id='1'")
    for args, status, text in [
        (["missing.osm"], 1, "osm-drive: cannot read missing.osm: No such file or directory\n"),
        (["broken.osm"], 1, "osm-drive: broken.osm is not OSM XML: "),
        (["paths.osm"], 1, "osm-drive: paths.osm has no drivable streets\n"),
        (["--offset", "100000", EXTRACT], 1, "osm-drive: --offset 100000 is past the end"),
        (["--loops", EXTRACT], 2, "osm-drive: error: --loops needs --seconds\n"),
        (["--seconds", "0", EXTRACT], 2, "osm-drive: error: --seconds must be at least 1\n"),
        (["--bbox", "1,2,3", EXTRACT], 2, "osm-drive: error: argument --bbox: want "),
        (["--out", os.path.join(WORK, "no", "such.nmea"), EXTRACT], 1,
         "osm-drive: cannot write "),
    ]:
        p = run(*args, want=status)
        err = p.stderr.decode()
        check(p.stdout == b"" and text in err, "%r: stderr %r, want %r" % (args, err, text))

    if failures:
        print("\n".join(failures[:40]))
        print("FAILED: %d checks" % len(failures))
        return 1
    print("ok: 60 s drive, %d-fix pass, offset, loops, --out, errors" % len(whole))
    return 0


sys.exit(main())
