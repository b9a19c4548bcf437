#!/usr/bin/env python3
"""roavik beside gpspipe -w (gpsd's own C client) on the same 60 s, 10 Hz gpsfake stream, in one
run: CPU time and peak RSS (from wait4, microsecond resolution), with the ratios and the drop
lines of the run; the same with the hub named by a host name (localhost), which the collector
looks up; the latency from gpsd's report (as gpspipe receives it) to /api/location with
-batch 1; the bytes on the wire per point at 1 Hz with the defaults; and the bytes on the link
per point through a counting relay in front of the real hub at 1 Hz and 10 Hz, with the defaults,
with an ingest key, and with a key and TLS. Runs inside a private network namespace (port 2947
is fixed):

    tests/gpsd_netns.sh bench/collector_bench.py BUILD_DIR [SECONDS]
"""
import datetime as dt
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from collector_support import Recorder, drive_stream, listening, stop, stop_gpsfake, wait_for  # noqa: E402

BUILD = sys.argv[1]
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60
ROAVIK = os.path.join(BUILD, "client/main/roavik")
HUB = os.path.join(BUILD, "server/main/roavik-hub")


def peak_rss(pid):
    """VmHWM in KiB: wait4's ru_maxrss would still count the forked copy of this Python."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reap(p, limit=10):
    """Waits for p to end by itself (killing it after limit seconds) and gives its CPU time in
    seconds: user + system, microsecond resolution from wait4."""
    end = time.monotonic() + limit
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > end:
            p.kill()
            limit = 1e9
        time.sleep(0.01)
    p.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime


def start_gpsfake(log, cycle):
    # Its gpsd's control socket goes into TMPDIR: the log's directory, removed with the rest.
    p = subprocess.Popen(["gpsfake", "-q", "-P", "2947", "-c", str(cycle), log],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, TMPDIR=os.path.dirname(os.path.abspath(log))))
    wait_for(lambda: listening(2947), "gpsd")
    return p


def run_stream(tmp, seconds, roavik_args, poll_hub, addr="127.0.0.1"):
    """Replays a 10 Hz stream for seconds; gives roavik's and gpspipe's CPU and peak RSS, and
    when poll_hub, the latencies from gpspipe's receipt of a TPV to the hub's document."""
    log = os.path.join(tmp, "10hz.nmea")
    drive_stream(log, 10, seconds)
    hub = subprocess.Popen([HUB, "-addresses=", "-ingest", "127.0.0.1:2948", "-http", "127.0.0.1:8080"],
                           stderr=subprocess.DEVNULL)
    wait_for(lambda: listening(8080), "roavik-hub")
    fake = start_gpsfake(log, 0.05)  # two sentences a fix: 10 fixes a second
    # Both clients write into a pipe that is read as they write, so neither pays for a file.
    roavik = subprocess.Popen([ROAVIK, "-addr", addr, *roavik_args], stdout=subprocess.PIPE)
    pipe = subprocess.Popen(["gpspipe", "-w"], stdout=subprocess.PIPE)
    arrivals = {}
    out = []
    reader = threading.Thread(target=lambda: out.extend(roavik.stdout), daemon=True)
    reader.start()

    def read_pipe():
        for line in pipe.stdout:
            if line.startswith(b'{"class":"TPV"'):
                t = json.loads(line).get("time")
                if t and t not in arrivals:
                    arrivals[t] = time.monotonic()

    threading.Thread(target=read_pipe, daemon=True).start()
    seen = {}
    end = time.monotonic() + seconds
    try:
        poll(end, poll_hub, seen)
        rss = peak_rss(roavik.pid), peak_rss(pipe.pid)
        stop_gpsfake(fake)  # gpsd ends; both clients see the end of the stream and end
        ours, theirs = (reap(roavik), rss[0]), (reap(pipe), rss[1])
    finally:
        for p in (roavik, pipe, fake, hub):
            stop(p)
    reader.join(timeout=10)
    drops = b"".join(out).count(b"dropping batch")
    lat = []
    for t, when in arrivals.items():
        ms = int(dt.datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=dt.timezone.utc).timestamp() * 1000 + 0.5)
        if ms in seen:
            lat.append((seen[ms] - when) * 1000)
    return ours, theirs, sorted(lat), drops


def poll(end, poll_hub, seen):
    while time.monotonic() < end:
        if poll_hub:
            doc = json.load(urllib.request.urlopen("http://127.0.0.1:8080/api/location", timeout=5))
            p = doc.get("point") if doc else None
            if p and p["Timestamp"] not in seen:
                seen[p["Timestamp"]] = time.monotonic()
            time.sleep(0.002)
        else:
            time.sleep(0.1)


def bytes_per_point(tmp):
    log = os.path.join(tmp, "1hz.nmea")
    drive_stream(log, 1, 70)
    rec = Recorder()
    fake = start_gpsfake(log, 0.5)  # two sentences a fix: one fix a second
    roavik = subprocess.Popen([ROAVIK, "-addr", "127.0.0.1", "-port", str(rec.port)], stdout=subprocess.DEVNULL)
    try:
        time.sleep(62)
    finally:
        stop(roavik)
        stop(fake)
    return rec


class Relay:
    """Passes each connection on to the hub and counts the bytes both ways, as the link would
    carry them above TCP."""

    def __init__(self, target):
        self.target = target
        self.bytes = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                h = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                c.close()
                continue
            with self.lock:
                self.connections += 1
            for a, b in ((c, h), (h, c)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, a, b):
        while True:
            try:
                data = a.recv(65536)
            except OSError:
                data = b""
            if not data:
                try:
                    b.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            with self.lock:
                self.bytes += len(data)
            try:
                b.sendall(data)
            except OSError:
                return

    def close(self):
        self.sock.close()


def self_signed(tmp):
    """A certificate for 127.0.0.1 and the collector's pin of it."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", "hub.key", "-out", "hub.pem", "-days", "1", "-subj", "/CN=hub",
                    "-addext", "subjectAltName=IP:127.0.0.1"], cwd=tmp, check=True, capture_output=True)
    der = subprocess.run(["openssl", "x509", "-in", "hub.pem", "-outform", "DER"], cwd=tmp,
                         check=True, capture_output=True).stdout
    pin = ":".join("%02X" % b for b in hashlib.sha256(der).digest())
    return os.path.join(tmp, "hub.pem"), os.path.join(tmp, "hub.key"), pin


def link_bytes(tmp, hz, seconds, hub_env, car_env):
    """Points the hub received and the bytes the relay carried for them, at hz fixes a second."""
    log = os.path.join(tmp, "link.nmea")
    drive_stream(log, hz, seconds + 10)
    clean = {k: v for k, v in os.environ.items() if not k.startswith("ROAVIK_")}
    hub = subprocess.Popen([HUB, "-addresses=", "-ingest", "127.0.0.1:2948", "-http", "127.0.0.1:8080"],
                           stderr=subprocess.DEVNULL, env={**clean, "ROAVIK_METRICS": "1", **hub_env})
    wait_for(lambda: listening(8080), "roavik-hub")
    relay = Relay(2948)
    fake = start_gpsfake(log, 0.5 / hz)  # two sentences a fix
    roavik = subprocess.Popen([ROAVIK, "-addr", "127.0.0.1", "-port", str(relay.port)],
                              stdout=subprocess.DEVNULL, env={**clean, **car_env})
    try:
        time.sleep(seconds)
    finally:
        stop(roavik)
        stop(fake)
    time.sleep(1)
    with urllib.request.urlopen("http://127.0.0.1:8080/metrics", timeout=5) as r:
        metrics = r.read().decode()
    stop(hub)
    relay.close()
    points = 0
    for line in metrics.splitlines():
        if line.startswith(("roavik_points_accepted_total", "roavik_points_refused_total")):
            points += int(float(line.split()[-1]))
    return points, relay.bytes, relay.connections


def main():
    tmp = tempfile.mkdtemp(prefix="roavik-bench-")
    try:
        report(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def report(tmp):
    (oc, orss), (gc, grss), _, drops = run_stream(tmp, SECONDS, [], False)
    print("CPU time over %d s at 10 Hz (defaults): roavik %.6f s, gpspipe -w %.6f s, ratio %.2fx "
          "(target <= 1.0x); drop lines: %d" % (SECONDS, oc, gc, oc / gc if gc else float("inf"), drops))
    print("peak RSS: roavik %d KiB, gpspipe -w %d KiB, ratio %.2fx (target <= 1.5x)" % (orss, grss, orss / grss))
    (lc, lrss), (gcl, grssl), _, ldrops = run_stream(tmp, 20, [], False, "localhost")
    print("with -addr localhost over 20 s at 10 Hz: roavik CPU %.2fx gpspipe's, peak RSS %.2fx; drop "
          "lines: %d" % (lc / gcl if gcl else float("inf"), lrss / grssl, ldrops))
    (bc, _), (gc1, _), lat, _ = run_stream(tmp, 20, ["-batch", "1"], True)
    print("with -batch 1 (one connection per point): roavik CPU %.2fx gpspipe's" % (bc / gc1 if gc1 else float("inf")))
    if lat:
        p50 = statistics.median(lat)
        p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
        print("latency gpsd report -> /api/location (-batch 1, %d points, 2 ms polls): p50 %.1f ms, "
              "p99 %.1f ms" % (len(lat), p50, p99))
    rec = bytes_per_point(tmp)
    pts = sum(len(b) for b in rec.batches)
    frames = sum(rec.frame_bytes)
    sends = len(rec.batches)
    # Per connection over loopback with Linux defaults (TCP timestamps): SYN and SYN-ACK of 60
    # bytes of IP, then about 8 segments of 52 bytes (ACKs, FINs) besides the data's own header.
    overhead = sends * (2 * 60 + 8 * 52 + 52)
    print("wire at 1 Hz with defaults: %d points in %d sends, frames %d bytes (%.1f per point), "
          "with TCP/IP headers about %.1f bytes per point" % (pts, sends, frames, frames / pts, (frames + overhead) / pts))
    (bl1, _), (gl1, _), _, _ = run_stream(tmp, 20, ["-batch", "1", "-addr", "localhost"], False)
    print("with -batch 1 -addr localhost: roavik CPU %.2fx gpspipe's" % (bl1 / gl1 if gl1 else float("inf")))
    cert, key, pin = self_signed(tmp)
    ingest_key = "car-1:" + "5c" * 24
    for name, hub_env, car_env in (
            ("defaults", {}, {}),
            ("ingest key", {"ROAVIK_INGEST_KEY": ingest_key}, {"ROAVIK_INGEST_KEY": ingest_key}),
            ("key and TLS", {"ROAVIK_INGEST_KEY": ingest_key, "ROAVIK_INGEST_TLS_CERT": cert,
                             "ROAVIK_INGEST_TLS_KEY": key},
             {"ROAVIK_INGEST_KEY": ingest_key, "ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_PIN": pin})):
        for hz, seconds in ((1, 62), (10, 20)):
            points, carried, conns = link_bytes(tmp, hz, seconds, hub_env, car_env)
            overhead = conns * (2 * 60 + 8 * 52 + 52)
            print("link at %d Hz, %s: %d points received in %d connections, %d bytes above TCP "
                  "(%.1f per point), with TCP/IP headers about %.1f per point"
                  % (hz, name, points, conns, carried, carried / points if points else float("inf"),
                     (carried + overhead) / points if points else float("inf")))


main()
