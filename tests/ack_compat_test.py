#!/usr/bin/env python3
"""The programs already deployed against the new ones: the old and the new collector, each
against the old and the new hub, with and without ingest keys, with and without TLS, and the new
collector with and without ROAVIK_INGEST_ACK. A scripted gpsd on 127.0.0.1:2947 (inside a private
network namespace) hands each collector one fix; a relay between collector and hub counts the
bytes each way. Every row must deliver the fix, and on plain TCP a collector that does not ask
gets no byte back, while one that asks a new hub gets exactly one RVK1 frame.

    ack_compat_test.py NEW_ROAVIK NEW_HUB OLD_BIN_DIR CASE    (CASE: matrix | ack | upgrade)

"upgrade": a history file written by the old hub is adopted by the new hub, and a spool written
by the old collector during an outage is drained by the new collector.
"""
import datetime as dt
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_support import FakeGpsd, decode_frame, stop, wait_for  # noqa: E402

NEW_ROAVIK, NEW_HUB, OLD_BIN, CASE = sys.argv[1:5]
PROGRAMS = {"old": (os.path.join(OLD_BIN, "roavik"), os.path.join(OLD_BIN, "roavik-hub")),
            "new": (NEW_ROAVIK, NEW_HUB)}
WATCH = b'?WATCH={"enable":true,"json":true};'
KEY = "car-1:" + "3d" * 32
CLEAR = ["ROAVIK_INGEST_KEY", "ROAVIK_INGEST_KEY_FILE", "ROAVIK_INGEST_TLS", "ROAVIK_INGEST_TLS_CA",
         "ROAVIK_INGEST_TLS_PIN", "ROAVIK_INGEST_TLS_CERT", "ROAVIK_INGEST_TLS_KEY",
         "ROAVIK_INGEST_ACK", "ROAVIK_VIEW_TOKEN", "ROAVIK_VIEW_TOKEN_FILE", "ROAVIK_HISTORY",
         "ROAVIK_SPOOL", "ROAVIK_METRICS"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_with(extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEAR}
    env.update(extra, TZ="UTC")
    return env


def make_cert(work):
    def run(*a):
        subprocess.run(a, cwd=work, check=True, capture_output=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=roavik compat CA")
    run("openssl", "req", *key, "-keyout", "hub.key", "-out", "hub.csr", "-subj", "/CN=hub")
    with open(os.path.join(work, "hub.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "hub.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "1", "-extfile", "hub.ext", "-out", "hub.pem")


class Relay:
    """Copies bytes between the collector and the hub, one connection at a time as they come,
    and counts what went each way on every connection."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.conns = []  # [bytes to the hub, bytes back to the collector]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(c,), daemon=True).start()

    def _one(self, c):
        try:
            h = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            c.close()
            return
        rec = [b"", b""]
        with self.lock:
            self.conns.append(rec)

        def pump(src, dst, i):
            while True:
                try:
                    chunk = src.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                with self.lock:
                    rec[i] += chunk
                try:
                    dst.sendall(chunk)
                except OSError:
                    return
        t = threading.Thread(target=pump, args=(h, c, 1), daemon=True)
        t.start()
        pump(c, h, 0)
        t.join(30)
        c.close()
        h.close()

    def seen(self):
        with self.lock:
            return [tuple(r) for r in self.conns]

    def close(self):
        self.sock.close()


class Hub:
    def __init__(self, program, work, env, name="hub"):
        self.ingest, self.http = free_port(), free_port()
        self.log = open(os.path.join(work, name + ".log"), "ab+")
        self.p = subprocess.Popen(
            [program, "-addresses=", "-geocoder=", "-ingest", "127.0.0.1:%d" % self.ingest,
             "-http", "127.0.0.1:%d" % self.http], env=env_with(env), stdout=self.log,
            stderr=subprocess.STDOUT)
        wait_for(lambda: self.p.poll() is not None or self.answers(), "roavik-hub", 30)
        if self.p.poll() is not None:
            raise AssertionError("roavik-hub ended at start: " + self.text())

    def answers(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/api/location" % self.http, timeout=2).read()
            return True
        except OSError:
            return False

    def location(self):
        body = urllib.request.urlopen("http://127.0.0.1:%d/api/location" % self.http, timeout=5).read()
        return json.loads(body)

    def lat(self):
        return ((self.location() or {}).get("point") or {}).get("Lat")

    def text(self):
        self.log.flush()
        return open(self.log.name, "rb").read().decode(errors="replace")


def tpv(at, lat, lon):
    return (json.dumps({"class": "TPV", "device": "/dev/ttyS0", "mode": 3,
                        "time": at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000),
                        "lat": lat, "lon": lon, "speed": 2.5}) + "\n").encode()


def start_collector(gpsd, program, addr, port, env, options=("-batch", "1", "-interval", "1h")):
    p = subprocess.Popen([program, *options, "-addr", addr, "-port", str(port)],
                         env=env_with(env), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    c = gpsd.accept(len(WATCH))
    gpsd.watch = b""
    return p, c


def end_collector(p, c):
    c.close()
    try:
        out, _ = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    return out.decode(errors="replace")


def frames(data):
    """The payloads of the frames in data, in order."""
    out = []
    while data:
        b = data[0]
        n = 1 if b < 0x80 else 1 + (256 - b)
        length = b if b < 0x80 else int.from_bytes(data[1:n], "big")
        out.append(decode_frame(data[:n + length]))
        data = data[n + length:]
    return out


def matrix_rows(ack):
    rows = []
    for car in ("old", "new"):
        for hub in ("old", "new"):
            for keyed in (False, True):
                for tls in (False, True):
                    if ack and (car == "old" or not (keyed or tls)):
                        continue
                    rows.append((car, hub, keyed, tls, ack))
    return rows


def run_matrix(work, ack):
    make_cert(work)
    gpsd = FakeGpsd()
    failures = []
    base = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=30)
    for i, (car, hub_name, keyed, tls, asks) in enumerate(matrix_rows(ack)):
        name = "%s collector, %s hub, %s, %s, %s" % (car, hub_name, "keyed" if keyed else "no key",
                                                     "TLS" if tls else "plain",
                                                     "ack asked" if asks else "no ack")
        hub_env, car_env = {}, {}
        if keyed:
            hub_env["ROAVIK_INGEST_KEY"] = car_env["ROAVIK_INGEST_KEY"] = KEY
        if tls:
            hub_env.update(ROAVIK_INGEST_TLS_CERT=os.path.join(work, "hub.pem"),
                           ROAVIK_INGEST_TLS_KEY=os.path.join(work, "hub.key"))
            car_env.update(ROAVIK_INGEST_TLS="1", ROAVIK_INGEST_TLS_CA=os.path.join(work, "ca.pem"))
        if asks:
            car_env["ROAVIK_INGEST_ACK"] = "1"
        hub = Hub(PROGRAMS[hub_name][1], work, hub_env, "hub-%d" % i)
        relay = Relay(hub.ingest)
        p, c = start_collector(gpsd, PROGRAMS[car][0], "127.0.0.1", relay.port, car_env)
        lat = 45.0 + i / 100
        out = ""
        try:
            c.sendall(tpv(base + dt.timedelta(seconds=i), lat, 7.5))
            wait_for(lambda: hub.lat() == lat, "the fix at the hub", 30)
            # An answer follows the decision that moved the car by at most a commit.
            time.sleep(1)
            sent, back = relay.seen()[0]
            if not tls:
                if not asks and back:
                    failures.append("%s: %d bytes came back to a collector that did not ask"
                                    % (name, len(back)))
                if asks and hub_name == "new":
                    got = frames(back) if back else []
                    if len(got) != 1 or not got[0].startswith(b"RVK1") or got[0][4] != 0:
                        failures.append("%s: want one RVK1 answer with status 0, got %r"
                                        % (name, back[:80]))
                if asks and frames(sent)[-1] != b"RVQ1":
                    failures.append("%s: the last frame is not the ask" % name)
                if not asks and b"RVQ1" in sent:
                    failures.append("%s: asked without ROAVIK_INGEST_ACK" % name)
        except (AssertionError, ValueError, IndexError) as e:
            failures.append("%s: %s\nhub log: %s" % (name, e, hub.text()[-600:]))
        p.kill()
        out = end_collector(p, c)
        relay.close()
        stop(hub.p)
        if "panic" in out or "terminate called" in out:
            failures.append("%s: the collector printed %r" % (name, out[-300:]))
        print("row done:", name, flush=True)
    if failures:
        raise AssertionError("\n".join(failures))


def case_matrix(work):
    run_matrix(work, False)


def case_ack(work):
    run_matrix(work, True)


def track(hub):
    now = int(time.time() * 1000)
    url = "http://127.0.0.1:%d/api/track?since=%d&until=%d" % (hub.http, now - 3600000, now + 60000)
    doc = json.load(urllib.request.urlopen(url, timeout=30))
    geometry = doc.get("geometry") or {"type": "LineString", "coordinates": []}
    coords = [geometry["coordinates"]] if geometry["type"] == "Point" else geometry["coordinates"]
    return [round(c[1], 6) for c in coords]


def case_upgrade(work):
    gpsd = FakeGpsd()
    db = os.path.join(work, "history.db")
    spool = os.path.join(work, "spool")
    base = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=60)
    lats = [round(46.0 + i / 1000, 6) for i in range(20)]

    # The old hub stores the first ten fixes; the old collector delivers them.
    hub = Hub(PROGRAMS["old"][1], work, {"ROAVIK_HISTORY": db}, "old-hub")
    p, c = start_collector(gpsd, PROGRAMS["old"][0], "127.0.0.1", hub.ingest,
                           {"ROAVIK_SPOOL": spool})
    for i in range(10):
        c.sendall(tpv(base + dt.timedelta(seconds=i), lats[i], 8.0))
    wait_for(lambda: hub.lat() == lats[9], "the old hub's newest fix", 30)
    stop(hub.p)
    # The hub is gone: the old collector keeps the next ten in its spool.
    for i in range(10, 20):
        c.sendall(tpv(base + dt.timedelta(seconds=i), lats[i], 8.0))
    time.sleep(2)  # the spool's fsync runs every second
    p.kill()
    old_out = end_collector(p, c)

    hub = Hub(PROGRAMS["new"][1], work, {"ROAVIK_HISTORY": db}, "new-hub")
    failures = []
    try:
        if hub.lat() != lats[9]:
            failures.append("the new hub does not show the old hub's newest fix: %r" % hub.location())
        p, c = start_collector(gpsd, PROGRAMS["new"][0], "127.0.0.1", hub.ingest,
                               {"ROAVIK_SPOOL": spool}, ("-batch", "1", "-interval", "1s"))
        try:
            wait_for(lambda: len(track(hub)) >= 20, "the old spool drained into the new hub", 60)
        except AssertionError as e:
            failures.append("%s: the track holds %r" % (e, track(hub)))
        got = track(hub)
        if got != lats:
            failures.append("want each of the 20 fixes once, in order; got %r" % got)
        out = end_collector(p, c)
        if "spool" in out and "error" in out.lower():
            failures.append("the new collector complained about the old spool: %r" % out[-400:])
    finally:
        stop(hub.p)
    if failures:
        raise AssertionError("\n".join(failures) + "\nold collector: " + old_out[-400:]
                             + "\nnew hub: " + hub.text()[-600:])


def main():
    for prog in PROGRAMS["old"]:
        if not os.access(prog, os.X_OK):
            print("SKIP: the old programs were not built (%s)" % prog, file=sys.stderr)
            sys.exit(77)
    work = tempfile.mkdtemp(prefix="roavik-compat-")
    try:
        globals()["case_" + CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok", CASE)


main()
