#!/usr/bin/python3
"""Imports real OSM extracts with `roavik-hub -import-osm` and checks every point of the
address file against an independent reading of the same extract with xml.etree."""

import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

# Unicode White_Space, the set the import trims.
SPACE = "\t\n\v\f\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008" \
        "\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def local(name):
    head, sep, tail = name.partition(":")
    return tail if sep and head and tail else name


def label(tags):
    values = {}
    for k, v in tags:
        values[k] = v.strip(SPACE)
    street = values.get("addr:street", "") or values.get("addr:place", "")
    number = values.get("addr:housenumber", "")
    if not number or not street:
        return ""
    out = number + " " + street
    for key in ("addr:unit", "addr:city", "addr:state", "addr:postcode"):
        if values.get(key, ""):
            out += ", " + values[key]
    return out


def number(elem, name, kind):
    for attr, value in elem.attrib.items():
        if local(attr) == name:
            text = value.strip(SPACE)
            return kind(text) if text else kind(0)
    return kind(0)


def direct(elem, name):
    return [c for c in elem if local(c.tag) == name]


def expected(path):
    nodes = {}
    out = []

    def walk(elem):
        name = local(elem.tag)
        if name == "node":
            lat, lon = number(elem, "lat", float), number(elem, "lon", float)
            tags = [(t.get("k", ""), t.get("v", "")) for t in direct(elem, "tag")]
            if abs(lat) <= 90 and abs(lon) <= 180:  # also false for NaN
                nodes[number(elem, "id", int)] = (lat, lon)
                text = label(tags)
                if text:
                    out.append((lat, lon, text))
            return
        if name == "way":
            refs = [number(nd, "ref", int) for nd in direct(elem, "nd")]
            text = label([(t.get("k", ""), t.get("v", "")) for t in direct(elem, "tag")])
            if not text:
                return
            if len(refs) > 1 and refs[0] == refs[-1]:
                refs = refs[:-1]
            if not refs or any(r not in nodes for r in refs):
                return
            lat = lon = 0.0
            for r in refs:
                lat += nodes[r][0]
                lon += nodes[r][1]
            out.append((lat / len(refs), lon / len(refs), text))
            return
        for child in elem:
            walk(child)

    walk(ET.parse(path).getroot())
    return out


def main():
    hub, data = sys.argv[1], sys.argv[2]
    # File, number of points the provenance notes give for it.
    files = [
        ("queens-village-ny-small.osm", 1004),
        ("west-oakland-ca.osm", 2),
        ("bavaria-10.068,48.135_10.071,48.137.osm", 17),
        ("nominatim-additional_api_test.data.osm", 2),
    ]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for name, count in files:
            out = os.path.join(tmp, name + ".json")
            env = {k: v for k, v in os.environ.items() if not k.startswith("ROAVIK_")}
            run = subprocess.run([hub, "-import-osm", os.path.join(data, name), "-addresses", out],
                                 capture_output=True, text=True, env=env, timeout=60)
            if run.returncode != 0 or run.stdout or \
                    not run.stderr.endswith("Saved %d local addresses to %s\n" % (count, out)):
                print("%s: exit %d, stdout %r, stderr %r" %
                      (name, run.returncode, run.stdout, run.stderr))
                failed = True
                continue
            with open(out, encoding="utf-8") as f:
                got = [(p["lat"], p["lon"], p["label"]) for p in json.load(f)]
            want = expected(os.path.join(data, name))
            if len(want) != count:
                print("%s: the oracle finds %d points, not %d" % (name, len(want), count))
                failed = True
            if got != want:
                failed = True
                print("%s: %d points, want %d" % (name, len(got), len(want)))
                for i, (g, w) in enumerate(zip(got, want)):
                    if g != w:
                        print("  first difference at %d: got %r, want %r" % (i, g, w))
                        break
            else:
                print("%s: %d points agree, e.g. %r" % (name, len(got), got[len(got) // 2]))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
