#!/usr/bin/python3
"""Cross-checks of the batch component against implementations nobody here wrote: Python's
json, zipfile and zlib, and Info-ZIP's `unzip -t`.

Usage: datapoint_crosscheck.py TOOL   (TOOL: the datapoint_tool executable)
"""

import io
import json
import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from decimal import Decimal

TOOL = None
KEYS = ["Speed", "Timestamp", "Lat", "LatErr", "Long", "LongErr", "Alt", "AltErr"]


def run(cmd, data):
    p = subprocess.run([TOOL, cmd], input=data, capture_output=True, timeout=120)
    return p.returncode, p.stdout, p.stderr.decode().strip()


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def random_double(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
    if kind == 1:
        return rng.uniform(-180, 180)
    if kind == 2:
        return rng.choice([0.0, -0.0, 1e21, 1e-6, 1e20, 5e-324, 1.7976931348623157e308,
                           math.nextafter(1e21, 0), math.nextafter(1e-6, 0)])
    if kind == 3:
        return float(rng.randrange(-10**6, 10**6)) / 10 ** rng.randrange(0, 8)
    return rng.uniform(-1, 1) * 10 ** rng.randrange(-30, 30)


def random_points(rng, n):
    points = []
    for _ in range(n):
        p = {k: random_double(rng) for k in KEYS if k not in ("Speed", "Timestamp")}
        finite = {k: (v if math.isfinite(v) else 1.5) for k, v in p.items()}
        point = {"Speed": None if rng.random() < 0.3 else abs(random_double(rng))}
        if point["Speed"] is not None and not math.isfinite(point["Speed"]):
            point["Speed"] = 2.0
        point["Timestamp"] = rng.choice([0, rng.getrandbits(64), 1700000000123])
        point.update(finite)
        points.append({k: point[k] for k in KEYS})
    return points


class Numbers(unittest.TestCase):
    def test_shortest_digits_match_python_repr(self):
        rng = random.Random(1)
        values = [random_double(rng) for _ in range(200000)]
        values = [v for v in values if math.isfinite(v)]
        inp = "".join("%016x\n" % bits(v) for v in values).encode()
        code, out, err = run("numbers", inp)
        self.assertEqual(code, 0, err)
        lines = out.decode().split("\n")[:-1]
        self.assertEqual(len(lines), len(values))
        for v, text in zip(values, lines):
            # Same decimal value as Python's shortest repr, and reads back bit for bit.
            self.assertEqual(Decimal(text), Decimal(repr(v)), (text, repr(v)))
            self.assertEqual(bits(json.loads(text, parse_int=float)), bits(v), text)
            plain = v == 0 or 1e-6 <= abs(v) < 1e21
            self.assertEqual("e" not in text, plain, text)
            if plain and "." in text:
                self.assertFalse(text.endswith("0"), text)

    def test_non_finite_fails(self):
        inp = "".join("%016x\n" % bits(v) for v in (math.inf, -math.inf, math.nan)).encode()
        code, out, _ = run("numbers", inp)
        self.assertEqual(out, b"fail\nfail\nfail\n")


class Strings(unittest.TestCase):
    def test_python_reads_the_strings_back(self):
        rng = random.Random(2)
        alphabet = ["a", "<", ">", "&", '"', "\\", "\n", "\x00", "\x1f", "\x7f", "é", "\u2028",
                    "\u2029", "€", "\U0001F697", "\ufffd", "/"]
        inputs = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 30)))
                  for _ in range(2000)]
        code, out, err = run("strings", "".join(s.encode().hex() + "\n" for s in inputs).encode())
        self.assertEqual(code, 0, err)
        lines = out.decode("utf-8").split("\n")[:-1]
        self.assertEqual(len(lines), len(inputs))
        for s, text in zip(inputs, lines):
            self.assertEqual(json.loads(text), s)
            for c in "<>&\u2028\u2029":
                self.assertNotIn(c, text)
            self.assertFalse(any(ord(c) < 0x20 for c in text))

    def test_invalid_utf8_becomes_replacement(self):
        code, out, _ = run("strings", b"6f6bffc328\n")
        self.assertEqual(json.loads(out.decode()), "ok\ufffd\ufffd(")


class OurArchives(unittest.TestCase):
    def setUp(self):
        self.rng = random.Random(3)

    def zip_points(self, points):
        code, out, err = run("zip", json.dumps(points).encode())
        self.assertEqual(code, 0, err)
        return out

    def test_python_reads_our_archive(self):
        for n in (0, 1, 25, 1000):
            points = random_points(self.rng, n)
            archive = self.zip_points(points)
            with zipfile.ZipFile(io.BytesIO(archive)) as z:
                self.assertIsNone(z.testzip())
                infos = z.infolist()
                self.assertEqual([i.filename for i in infos], ["points.json"])
                self.assertEqual(infos[0].compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(infos[0].date_time, (1980, 0, 0, 0, 0, 0))
                text = z.read("points.json")
            self.assertEqual(len(archive), 136 + infos[0].compress_size)
            got = json.loads(text, parse_int=str)  # keeps the sign of -0
            self.assertEqual(len(got), n)
            for want, p in zip(points, got):
                self.assertEqual(list(p.keys()), KEYS)
                for k in KEYS:
                    if want[k] is None:
                        self.assertIsNone(p[k])
                    elif k == "Timestamp":
                        self.assertEqual(int(p[k]), want[k])
                    else:
                        self.assertEqual(bits(float(p[k])), bits(want[k]), k)
            # The compressed data is a raw Deflate stream; zlib agrees on it and on the CRC.
            c = infos[0].compress_size
            self.assertEqual(zlib.decompress(archive[41:41 + c], -15), text)
            self.assertEqual(struct.unpack("<I", archive[45 + c:49 + c])[0], zlib.crc32(text))

    def test_unzip_t_accepts_our_archive(self):
        archive = self.zip_points(random_points(self.rng, 25))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "batch.zip")
            with open(path, "wb") as f:
                f.write(archive)
            p = subprocess.run(["unzip", "-t", path], capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn(b"points.json", p.stdout)
            self.assertIn(b"No errors detected", p.stdout)


def python_zip(entries, comment=b"", stream=False):
    """entries: (name, bytes, compress_type); stream: write to an unseekable file, which makes
    zipfile use data descriptors."""
    buf = io.BytesIO()

    class Unseekable(io.RawIOBase):
        def writable(self):
            return True

        def write(self, b):
            return buf.write(b)

    target = Unseekable() if stream else buf
    with zipfile.ZipFile(target, "w") as z:
        z.comment = comment
        for name, data, method in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def descriptor_without_signature(name, data):
    """A Deflate entry with flag bit 3 and a data descriptor that has no signature."""
    raw = zlib.compressobj(6, zlib.DEFLATED, -15)
    comp = raw.compress(data) + raw.flush()
    crc = zlib.crc32(data)
    n = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 8, 8, 0, 0, 0, 0, 0, len(n), 0) + n
    desc = struct.pack("<III", crc, len(comp), len(data))
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 8, 8, 0, 0, crc, len(comp),
                          len(data), len(n), 0, 0, 0, 0, 0, 0) + n
    body = local + comp + desc
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


def patch_crc(archive):
    """Flips the CRC-32 in the local header and the central directory."""
    a = bytearray(archive)
    crc = struct.unpack("<I", a[14:18])[0] ^ 1
    a[14:18] = struct.pack("<I", crc)
    cd = a.rfind(b"PK\x01\x02")
    a[cd + 16:cd + 20] = struct.pack("<I", crc)
    return bytes(a)


class PythonArchives(unittest.TestCase):
    TEXT = json.dumps([{"lat": 31.4, "LONG": -89.7, "extra": [1, 2]}, None,
                       {"Speed": 0, "Timestamp": 1700000000123}]).encode()

    def check_ok(self, archive):
        code, out, err = run("unzip", archive)
        self.assertEqual(code, 0, err)
        got = json.loads(out)
        self.assertEqual(len(got), 3)
        self.assertEqual((got[0]["Lat"], got[0]["Long"], got[0]["Speed"]), (31.4, -89.7, None))
        self.assertEqual(got[1], {k: (None if k == "Speed" else 0) for k in KEYS})
        self.assertEqual((got[2]["Speed"], got[2]["Timestamp"]), (0, 1700000000123))

    def check_fails(self, archive, prefix):
        code, _, err = run("unzip", archive)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(prefix), err)

    def test_accepted(self):
        rows = {
            "deflated": python_zip([("points.json", self.TEXT, zipfile.ZIP_DEFLATED)]),
            "stored": python_zip([("points.json", self.TEXT, zipfile.ZIP_STORED)]),
            "with comment": python_zip([("points.json", self.TEXT, zipfile.ZIP_DEFLATED)],
                                       comment=b"batch"),
            "descriptor with signature": python_zip(
                [("points.json", self.TEXT, zipfile.ZIP_DEFLATED)], stream=True),
            "descriptor without signature": descriptor_without_signature("points.json",
                                                                         self.TEXT),
        }
        for name, archive in rows.items():
            with self.subTest(name):
                if "descriptor" in name:
                    self.assertTrue(struct.unpack("<H", archive[6:8])[0] & 8)
                self.check_ok(archive)

    def test_refused(self):
        good = python_zip([("points.json", self.TEXT, zipfile.ZIP_DEFLATED)])
        rows = [
            ("wrong name", python_zip([("Points.json", self.TEXT, zipfile.ZIP_DEFLATED)]),
             "ZIP batch must contain only points.json"),
            ("two entries", python_zip([("points.json", self.TEXT, zipfile.ZIP_DEFLATED),
                                        ("more.json", b"[]", zipfile.ZIP_DEFLATED)]),
             "ZIP batch must contain only points.json"),
            ("directory entry", python_zip([("points.json", self.TEXT, zipfile.ZIP_STORED),
                                            ("d/", b"", zipfile.ZIP_STORED)]),
             "ZIP batch must contain only points.json"),
            ("bad CRC", patch_crc(good), "read points.json: CRC-32 "),
            ("bad CRC stored",
             patch_crc(python_zip([("points.json", self.TEXT, zipfile.ZIP_STORED)])),
             "read points.json: CRC-32 "),
            ("bzip2", python_zip([("points.json", self.TEXT, zipfile.ZIP_BZIP2)]),
             "open points.json: unsupported compression method 12"),
            ("truncated", good[:-30], "open ZIP batch: "),
        ]
        for name, archive, prefix in rows:
            with self.subTest(name):
                self.check_fails(archive, prefix)

    def test_zlib_stream_of_any_level(self):
        # Same container, compressed bytes from another encoder at other settings.
        for level in (0, 1, 9):
            raw = zlib.compressobj(level, zlib.DEFLATED, -15)
            comp = raw.compress(self.TEXT) + raw.flush()
            with self.subTest(level=level):
                self.check_ok(rebuild(self.TEXT, comp))


def rebuild(text, comp):
    crc = zlib.crc32(text)
    n = b"points.json"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(comp), len(text),
                        len(n), 0) + n
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(comp),
                          len(text), len(n), 0, 0, 0, 0, 0, 0) + n
    body = local + comp
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    return body + central + end


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=1)
