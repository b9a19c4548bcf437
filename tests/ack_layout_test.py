#!/usr/bin/env python3
"""The answer the real roavik-hub sends, byte for byte, checked by an independent reading: each
request is built here (batch frame, RVA1 record, RVQ1 ask) and the expected tag computed with
Python's hmac over "roavik ack v1", 0x00, the request's tag and the answer's bytes before it.

    ack_layout_test.py HUB
"""
import hashlib
import hmac
import io
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_support import decode_frame, listening, stop, wait_for  # noqa: E402

HUB = sys.argv[1]
KEY_ID, SECRET = "car-9", bytes.fromhex("4b" * 32)
OTHER_SECRET = bytes.fromhex("b4" * 32)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def uint(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([256 - len(raw)]) + raw


def frame(payload):
    body = b"\x0a\x00" + uint(len(payload)) + payload
    return uint(len(body)) + body


def batch(points):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("points.json", json.dumps(points))
    return out.getvalue()


def point(ms, lat):
    return {"Speed": 1.5, "Timestamp": ms, "Lat": lat, "LatErr": 3.0, "Long": 11.25,
            "LongErr": 3.0, "Alt": 500.0, "AltErr": 5.0}


def record(key_id, secret, send_ms, payload):
    kid = key_id.encode()
    head = bytes([len(kid)]) + kid + struct.pack(">Q", send_ms)
    tag = hmac.new(secret, b"roavik ingest v1\x00" + head + payload, hashlib.sha256).digest()
    return b"RVA1" + head + tag


def exchange(port, frames):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"".join(frames))
        s.shutdown(socket.SHUT_WR)
        data = b""
        s.settimeout(15)
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk


def parse(answer):
    """status, hub time, accepted, refused, reason, tag (or None), and the bytes the tag covers."""
    if answer[:4] != b"RVK1":
        raise ValueError("not RVK1: %r" % answer[:16])
    status = answer[4]
    hub_ms, accepted, refused = struct.unpack(">QII", answer[5:21])
    n = answer[21]
    reason = answer[22:22 + n]
    rest = answer[22 + n:]
    if rest and len(rest) != 32:
        raise ValueError("%d bytes after the reason" % len(rest))
    return status, hub_ms, accepted, refused, reason.decode("ascii"), rest or None, answer[:22 + n]


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-ack-layout-")
    ingest, http = free_port(), free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ROAVIK_")}
    env.update(TZ="UTC", ROAVIK_INGEST_KEY="%s:%s" % (KEY_ID, SECRET.hex()),
               ROAVIK_HISTORY=os.path.join(tmp, "history.db"))
    log = open(os.path.join(tmp, "hub.log"), "wb")
    hub = subprocess.Popen([HUB, "-addresses=", "-geocoder=", "-ingest", "127.0.0.1:%d" % ingest,
                            "-http", "127.0.0.1:%d" % http], env=env, stdout=log,
                           stderr=subprocess.STDOUT)
    failures = []
    try:
        wait_for(lambda: listening(http), "roavik-hub", 30)
        now = int(time.time() * 1000)
        good = batch([point(now - 2000, 47.1), point(now - 1000, 47.2)])
        future = batch([point(now - 500, 47.3), point(now + 3600 * 1000, 47.4)])
        bad_zip = b"PK\x03\x04 not a zip at all"
        ask = frame(b"RVQ1")
        # name, frames, status, reason, accepted, refused, tagged
        rows = [
            ("stored", [frame(good), frame(record(KEY_ID, SECRET, now, good)), ask],
             0, "", 2, 0, True),
            ("stored again: already stored", [frame(good), frame(record(KEY_ID, SECRET, now + 1, good)), ask],
             0, "", 2, 0, True),
            ("replayed record", [frame(good), frame(record(KEY_ID, SECRET, now, good)), ask],
             4, "replayed batch", None, None, True),
            ("not a zip, good tag", [frame(bad_zip), frame(record(KEY_ID, SECRET, now + 2, bad_zip)), ask],
             2, None, 0, 0, True),
            ("stale send time", [frame(good), frame(record(KEY_ID, SECRET, now - 600 * 1000, good)), ask],
             3, "stale send time", None, None, True),
            ("a point an hour ahead", [frame(future), frame(record(KEY_ID, SECRET, now + 3, future)), ask],
             4, "points in the future", 1, 1, True),
            ("bad tag", [frame(good), frame(record(KEY_ID, OTHER_SECRET, now + 4, good)), ask],
             5, "bad tag", None, None, False),
            ("unknown key id", [frame(good), frame(record("car-0", SECRET, now + 5, good)), ask],
             5, "unknown key id", None, None, False),
            ("no record: the ask stands in its place", [frame(good), ask], 5, None, None, None, False),
        ]
        for name, frames, status, reason, accepted, refused, tagged in rows:
            try:
                data = exchange(ingest, frames)
                if not data:
                    raise ValueError("no answer")
                payload = decode_frame(data)
                if len(data) > 512:
                    raise ValueError("%d bytes" % len(data))
                st, hub_ms, acc, ref, why, tag, covered = parse(payload)
                got = (st, why if reason is not None else None,
                       acc if accepted is not None else None, ref if refused is not None else None,
                       tag is not None)
                want = (status, reason, accepted, refused, tagged)
                if got != want:
                    raise ValueError("got %r, want %r" % (got, want))
                if abs(hub_ms - time.time() * 1000) > 60000:
                    raise ValueError("hub time %d is not the hub's clock" % hub_ms)
                if not all(0x20 <= c < 0x7f for c in why.encode()) or len(why) > 200:
                    raise ValueError("reason %r" % why)
                if tagged:
                    request_tag = frames[1][-32:]
                    expect = hmac.new(SECRET, b"roavik ack v1\x00" + request_tag + covered,
                                      hashlib.sha256).digest()
                    if not hmac.compare_digest(expect, tag):
                        raise ValueError("the tag is not HMAC-SHA256 over the answer")
            except (OSError, ValueError, IndexError, struct.error) as e:
                failures.append("%s: %s" % (name, e))
        # Without the ask the hub writes nothing back, keyed or not.
        plain = exchange(ingest, [frame(good), frame(record(KEY_ID, SECRET, now + 6, good))])
        if plain:
            failures.append("no ask: %d bytes came back" % len(plain))
    finally:
        stop(hub)
        log.close()
        text = open(os.path.join(tmp, "hub.log"), "rb").read().decode(errors="replace")
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        raise AssertionError("\n".join(failures) + "\nhub log:\n" + text[-1500:])
    print("ok: %d answers match the independent reading" % len(rows))


main()
