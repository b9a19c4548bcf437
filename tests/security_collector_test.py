#!/usr/bin/env python3
"""The real roavik against the real roavik-hub with ingest keys and TLS, a scripted gpsd on
127.0.0.1:2947 inside a private network namespace, and a CA made here by the openssl command
line. Which batches land for each combination of collector and hub; a failed TLS check is a
"dial ..." line, retried on the sender's schedule; the collector's batches keep landing while
one peer holds open every connection it may; and with the hub's answer asked for, none is lost
across a hub that starts late and is killed once.

    security_collector_test.py ROAVIK HUB CASE      (CASE: table | peer | ack | settings)
"""
import datetime as dt
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_support import FakeGpsd, stop, wait_for  # noqa: E402

ROAVIK, HUB, CASE = sys.argv[1:4]
WATCH = b'?WATCH={"enable":true,"json":true};'
KEY = "car-1:" + "5c" * 24
OTHER_KEY = "car-1:" + "a7" * 24
CLEAR = ["ROAVIK_INGEST_KEY", "ROAVIK_INGEST_KEY_FILE", "ROAVIK_INGEST_TLS", "ROAVIK_INGEST_TLS_CA",
         "ROAVIK_INGEST_TLS_PIN", "ROAVIK_INGEST_TLS_CERT", "ROAVIK_INGEST_TLS_KEY",
         "ROAVIK_VIEW_TOKEN", "ROAVIK_VIEW_TOKEN_FILE", "ROAVIK_INGEST_ACK", "ROAVIK_INGEST_ACK_FILE",
         "ROAVIK_HISTORY", "ROAVIK_SPOOL"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_with(extra):
    env = {k: v for k, v in os.environ.items() if k not in CLEAR}
    env.update(extra)
    return env


def make_ca(work):
    def run(*a):
        subprocess.run(a, cwd=work, check=True, capture_output=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("openssl", "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=roavik test CA")
    for name, san, days in (("good", "DNS:localhost,IP:127.0.0.1", "1"),
                            ("expired", "DNS:localhost,IP:127.0.0.1", "-1"),
                            ("other", "DNS:other.example", "1")):
        run("openssl", "req", *key, "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + name)
        with open(os.path.join(work, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % san)
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", days, "-extfile", name + ".ext", "-out", name + ".pem")
    run("openssl", "req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-days", "1",
        "-subj", "/CN=self")
    der = subprocess.run(["openssl", "x509", "-in", "self.pem", "-outform", "DER"], cwd=work,
                         check=True, capture_output=True).stdout
    import hashlib
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


class Hub:
    def __init__(self, work, env):
        for _ in range(5):
            self.ingest, self.http = free_port(), free_port()
            self.log = open(os.path.join(work, "hub.log"), "wb+")
            self.p = subprocess.Popen(
                [HUB, "-addresses=", "-geocoder=", "-ingest", "127.0.0.1:%d" % self.ingest,
                 "-http", "127.0.0.1:%d" % self.http], env=env_with(env), stderr=self.log)
            try:
                wait_for(lambda: self.p.poll() is not None or self.answers(), "roavik-hub", 30)
            except AssertionError:
                pass
            if self.p.poll() is None and self.answers():
                return
            stop(self.p)
        raise AssertionError("roavik-hub did not start: " + self.text())

    def answers(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/api/location" % self.http, timeout=2).read()
            return True
        except OSError:
            return False

    def location(self):
        body = urllib.request.urlopen("http://127.0.0.1:%d/api/location" % self.http, timeout=5).read()
        return json.loads(body)

    def text(self):
        self.log.flush()
        return open(self.log.name, "rb").read().decode(errors="replace")


def tpv(at, lat, lon):
    return (json.dumps({"class": "TPV", "device": "/dev/ttyS0", "mode": 3,
                        "time": at.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (at.microsecond // 1000),
                        "lat": lat, "lon": lon, "speed": 2.5}) + "\n").encode()


def collector(gpsd, addr, port, env):
    p = subprocess.Popen([ROAVIK, "-batch", "1", "-interval", "1h", "-addr", addr, "-port",
                          str(port)], env=env_with(env), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    c = gpsd.accept(len(WATCH))
    gpsd.watch = b""
    return p, c


def finish(p, c):
    c.close()
    out, err = p.communicate(timeout=60)
    return out.decode(errors="replace"), err.decode(errors="replace")


def case_table(work):
    pin = make_ca(work)
    gpsd = FakeGpsd()
    f = lambda name: os.path.join(work, name)
    tls_hub = {"ROAVIK_INGEST_TLS_CERT": f("good.pem"), "ROAVIK_INGEST_TLS_KEY": f("good.key")}
    tls_car = {"ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_CA": f("ca.pem")}
    keyed_hub = {"ROAVIK_INGEST_KEY": "old:" + "11" * 16 + "," + KEY}
    # name, hub settings, collector settings, collector -addr, what happens:
    #   "applied", or a line the hub logs, or a line the collector prints (first "dial ...")
    rows = [
        ("old collector, hub without keys", {}, {}, "127.0.0.1", "applied"),
        ("new collector, hub without keys", {}, {"ROAVIK_INGEST_KEY": KEY}, "127.0.0.1", "applied"),
        ("old collector, hub with keys", keyed_hub, {}, "127.0.0.1",
         "hub: decode batch: missing authentication record"),
        ("new collector, hub with keys", keyed_hub, {"ROAVIK_INGEST_KEY": KEY}, "127.0.0.1",
         "applied"),
        ("wrong key", keyed_hub, {"ROAVIK_INGEST_KEY": OTHER_KEY}, "127.0.0.1",
         "hub: decode batch: bad tag"),
        ("TLS, hub without keys", tls_hub, tls_car, "localhost", "applied"),
        ("TLS and keys", {**tls_hub, **keyed_hub}, {**tls_car, "ROAVIK_INGEST_KEY": KEY},
         "127.0.0.1", "applied"),
        ("old collector, TLS hub", tls_hub, {}, "127.0.0.1", "hub: tls handshake: "),
        ("TLS collector, plain hub", {}, tls_car, "127.0.0.1", "car: dial 127.0.0.1:PORT: "),
        ("pin of a self-signed certificate",
         {"ROAVIK_INGEST_TLS_CERT": f("self.pem"), "ROAVIK_INGEST_TLS_KEY": f("self.key")},
         {"ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_PIN": pin}, "localhost", "applied"),
        ("wrong pin", tls_hub, {"ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_PIN": pin},
         "localhost",
         "car: dial localhost:PORT: tls: certificate does not match ROAVIK_INGEST_TLS_PIN"),
        ("self-signed without a pin",
         {"ROAVIK_INGEST_TLS_CERT": f("self.pem"), "ROAVIK_INGEST_TLS_KEY": f("self.key")},
         tls_car, "localhost", "car: dial localhost:PORT: tls: self-signed certificate"),
        ("expired certificate",
         {"ROAVIK_INGEST_TLS_CERT": f("expired.pem"), "ROAVIK_INGEST_TLS_KEY": f("expired.key")},
         tls_car, "localhost", "car: dial localhost:PORT: tls: certificate has expired"),
        ("wrong host name",
         {"ROAVIK_INGEST_TLS_CERT": f("other.pem"), "ROAVIK_INGEST_TLS_KEY": f("other.key")},
         tls_car, "localhost", "car: dial localhost:PORT: tls: hostname mismatch"),
    ]
    failures = []
    base = dt.datetime.now(dt.timezone.utc) - dt.timedelta(minutes=1)
    for i, (name, hub_env, car_env, addr, want) in enumerate(rows):
        hub = Hub(work, hub_env)
        p, c = collector(gpsd, addr, hub.ingest, car_env)
        lat = 40.0 + i / 100
        c.sendall(tpv(base + dt.timedelta(seconds=i), lat, -73.5))
        try:
            if want == "applied":
                wait_for(lambda: (hub.location() or {}).get("point", {}).get("Lat") == lat,
                         "the point at the hub", 20)
            elif want.startswith("hub: "):
                wait_for(lambda: want[5:] in hub.text(), "the hub's line " + want[5:], 20)
                if hub.location() is not None:
                    failures.append("%s: the batch moved the car" % name)
            else:
                line = want[5:].replace("PORT", str(hub.ingest))
                out = b""
                # The first failed attempt, within the 10 s connect limit and a moment's slack.
                start = time.monotonic()
                while line.encode() not in out and time.monotonic() - start < 12:
                    out += p.stdout.read1(4096) if p.poll() is None else b""
                if line.encode() not in out:
                    failures.append("%s: want %r in %r" % (name, line, out.decode(errors="replace")))
                if name == "expired certificate":
                    # Retried on the sender's schedule: the next attempt 5 s later.
                    first = time.monotonic()
                    more = b""
                    while more.count(line.encode()) < 1 and time.monotonic() - first < 15:
                        more += p.stdout.read1(4096)
                    gap = time.monotonic() - first
                    if line.encode() not in more or not 4 <= gap <= 7:
                        failures.append("%s: retry after %.1f s: %r" % (name, gap, more))
                if hub.location() is not None:
                    failures.append("%s: the batch moved the car" % name)
        except AssertionError as e:
            failures.append("%s: %s\nhub log: %s" % (name, e, hub.text()))
        p.kill()
        finish(p, c)
        for secret in (KEY[6:], OTHER_KEY[6:]):
            if secret in hub.text():
                failures.append("%s: a key reached the hub's log" % name)
        stop(hub.p)
        print("row done:", name, flush=True)
    if failures:
        raise AssertionError("\n".join(failures))


def case_peer(work):
    """A stranger at 127.0.0.2 keeps every connection it can open, reopening each one as it is
    cut; the car at 127.0.0.1 sends a fix every 0.3 s. Counts the fixes seen at the hub, with and
    without keys (without, the stranger holds all 32 slots and the car's batches are lost)."""
    gpsd = FakeGpsd()
    counts = {}
    for keyed in (True, False):
        hub = Hub(work, {"ROAVIK_INGEST_KEY": KEY} if keyed else {})
        stopping = threading.Event()
        held = []

        def stranger():
            while not stopping.is_set():
                held[:] = [s for s in held if s.fileno() >= 0]
                alive = []
                for s in held:
                    s.setblocking(False)
                    try:
                        gone = s.recv(1) == b""
                    except BlockingIOError:
                        gone = False
                    except OSError:
                        gone = True
                    if gone:
                        s.close()
                    else:
                        alive.append(s)
                held[:] = alive
                while len(held) < 32 and not stopping.is_set():
                    s = socket.socket()
                    s.bind(("127.0.0.2", 0))
                    try:
                        s.connect(("127.0.0.1", hub.ingest))
                    except OSError:
                        s.close()
                        break
                    held.append(s)
                time.sleep(0.05)
            for s in held:
                s.close()

        t = threading.Thread(target=stranger, daemon=True)
        t.start()
        time.sleep(1)
        p, c = collector(gpsd, "127.0.0.1", hub.ingest, {"ROAVIK_INGEST_KEY": KEY} if keyed else {})
        seen = set()
        sent = 0
        base = dt.datetime.now(dt.timezone.utc) - dt.timedelta(minutes=1)
        end = time.monotonic() + 14  # spans the 10 s cut of the stranger's first connections
        while time.monotonic() < end:
            c.sendall(tpv(base + dt.timedelta(seconds=sent), 41.0 + sent / 1000, -72.0))
            sent += 1
            step = time.monotonic() + 0.3
            while time.monotonic() < step:
                doc = hub.location()
                if doc:
                    seen.add(doc["point"]["Timestamp"])
                time.sleep(0.02)
        time.sleep(1)
        doc = hub.location()
        if doc:
            seen.add(doc["point"]["Timestamp"])
        stopping.set()
        t.join()
        p.kill()
        finish(p, c)
        stop(hub.p)
        counts[keyed] = (len(seen), sent)
    landed, sent = counts[True]
    print("with keys: %d of %d fixes landed; without keys: %d of %d" %
          (landed, sent, counts[False][0], counts[False][1]), flush=True)
    if landed != sent:
        raise AssertionError("with keys, %d of %d fixes landed" % (landed, sent))


def ms(at):
    return int(round(at.timestamp() * 1000))


def faketime_library():
    import glob
    found = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")
    if not found:
        raise AssertionError("libfaketime is missing (scripts/bootstrap installs it)")
    return found[0]


def case_ack(work):
    """The collector asks for the hub's answer (ROAVIK_INGEST_ACK=1, with a key, then over TLS
    alone with the spool on, then with the car's clock 6 min ahead or stepped back 10 min
    mid-drive) against the hub with its history on. The hub comes up after the collector, is killed mid-drive (SIGKILL) and
    started again on the same ports; every fix fed is then in the hub's history exactly once,
    counted against what was fed."""
    make_ca(work)
    f = lambda name: os.path.join(work, name)
    tls_hub = {"ROAVIK_INGEST_TLS_CERT": f("good.pem"), "ROAVIK_INGEST_TLS_KEY": f("good.key")}
    tls_car = {"ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_CA": f("ca.pem")}
    keyed = {"ROAVIK_INGEST_KEY": KEY}
    # The car's clock: none (its own), or what libfaketime reads from a file, from the start and
    # from fix 16 on (after the first answer, unless the machine is very slow).
    rows = [
        ("key", keyed, keyed, None),
        ("TLS, spool on", tls_hub, {**tls_car, "ROAVIK_SPOOL": f("spool")}, None),
        ("key, car clock 6 min ahead", keyed, keyed, ("+6m", "+6m")),
        ("key, car clock stepped back 10 min", keyed, keyed, ("+0", "-10m")),
    ]
    gpsd = FakeGpsd()
    failures = []
    for name, hub_env, car_env, clock in rows:
        clock_file = f("clock")
        if clock:
            with open(clock_file, "w") as cf:
                cf.write(clock[0] + "\n")
            car_env = {**car_env, "LD_PRELOAD": faketime_library(),
                       "FAKETIME_TIMESTAMP_FILE": clock_file, "FAKETIME_NO_CACHE": "1",
                       "FAKETIME_DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": "verify_asan_link_order=0"}
        ingest, http = free_port(), free_port()
        db = f("history-%s.db" % name)
        hub_env = {**hub_env, "ROAVIK_HISTORY": db}
        log = open(f("hub-%s.log" % name), "ab")

        def start_hub():
            h = subprocess.Popen(
                [HUB, "-addresses=", "-geocoder=", "-ingest", "127.0.0.1:%d" % ingest,
                 "-http", "127.0.0.1:%d" % http], env=env_with(hub_env), stderr=log)
            wait_for(lambda: h.poll() is not None or answers(), "roavik-hub", 30)
            return h

        def answers():
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/api/location" % http, timeout=2).read()
                return True
            except OSError:
                return False

        def stored():
            # The whole history of the drive, following the next links, in Unix ms.
            url = "http://127.0.0.1:%d/api/track?since=%d&until=%d" % (
                http, ms(base) - 3600000, ms(base) + 3600000)
            out = []
            while url:
                doc = json.load(urllib.request.urlopen(url, timeout=30))
                out += [ms(dt.datetime.fromisoformat(t.replace("Z", "+00:00")))
                        for t in doc["properties"]["times"]]
                url = "http://127.0.0.1:%d%s" % (http, doc["next"]) if "next" in doc else None
            return out

        def stored_now():
            try:
                return stored()
            except OSError:
                return []

        base = dt.datetime.now(dt.timezone.utc).replace(microsecond=0) - dt.timedelta(minutes=1)
        car = subprocess.Popen([ROAVIK, "-batch", "1", "-interval", "1h", "-addr", "127.0.0.1",
                                "-port", str(ingest)],
                               env=env_with({**car_env, "ROAVIK_INGEST_ACK": "1"}),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        c = gpsd.accept(len(WATCH))
        gpsd.watch = b""
        fed = []
        hub = None
        got = []
        try:
            start = time.monotonic()
            # 2 fixes a second for 24 s; the hub is up from 3 s to 12 s and from 15 s on.
            for i in range(48):
                while time.monotonic() < start + i / 2:
                    time.sleep(0.01)
                at = base + dt.timedelta(milliseconds=500 * i)
                c.sendall(tpv(at, 42.0 + i / 1000, -71.0))
                fed.append(ms(at))
                if i == 6:
                    hub = start_hub()
                elif i == 16 and clock:
                    with open(clock_file, "w") as cf:
                        cf.write(clock[1] + "\n")
                elif i == 24:
                    hub.kill()
                    hub.wait()
                elif i == 30:
                    hub = start_hub()
            try:
                wait_for(lambda: len(stored_now()) >= len(fed), "every fix in the history", 90)
            except AssertionError as e:
                failures.append("%s: %s" % (name, e))
            got = stored_now()
        finally:
            car.kill()
            out, err = finish(car, c)
            if hub is not None:
                stop(hub)
            log.close()
        if sorted(got) != fed:
            failures.append("%s: %d fed, %d stored, missing %s, extra %s\ncar: %s\nhub: %s" % (
                name, len(fed), len(got), sorted(set(fed) - set(got))[:5], len(got) - len(set(got)),
                out[-600:], open(log.name, "rb").read().decode(errors="replace")[-1500:]))
        for secret in (KEY[6:],):
            if secret in out + err:
                failures.append("%s: the key reached the car's output" % name)
        points = re.compile(r"\rTime: \d+,Lat: [-\d.]+ Long: [-\d.]+")
        said = [line for line in points.sub("", out).splitlines() if line]
        resigned = sum("refused the send time" in line for line in said)
        if clock and clock[0] == "+6m" and resigned != 1:
            failures.append("%s: want one line of a send time refused, got %r" % (name, said))
        print("row done: %s, %d of %d fixes stored; the car said: %s" % (
            name, len(got), len(fed), " | ".join(said)), flush=True)
    if failures:
        raise AssertionError("\n".join(failures))


def case_settings(work):
    """Settings that do not parse end the collector at start: status 2, as a bad option (a CA
    file that does not load: status 1), one line on standard error naming the setting and never
    the secret, nothing on standard output."""
    key_file = os.path.join(work, "key")
    with open(key_file, "w") as f:
        f.write(KEY + "\n")
    rows = [
        ({"ROAVIK_INGEST_KEY": KEY, "ROAVIK_INGEST_KEY_FILE": key_file}, 2,
         "ROAVIK_INGEST_KEY and ROAVIK_INGEST_KEY_FILE are both set; set one of them\n"),
        ({"ROAVIK_INGEST_KEY": KEY[:-1]}, 2,
         "ROAVIK_INGEST_KEY: key must be an even number of 32 to 128 hexadecimal digits\n"),
        ({"ROAVIK_INGEST_KEY": "car-1:" + "5c" * 15}, 2,
         "ROAVIK_INGEST_KEY: key must be an even number of 32 to 128 hexadecimal digits\n"),
        ({"ROAVIK_INGEST_TLS": "1", "ROAVIK_INGEST_TLS_CA": "/nonexistent/ca.pem"}, 1,
         None),  # the library's reason follows the path
        ({"ROAVIK_INGEST_TLS_PIN": "00" * 32}, 2,
         "ROAVIK_INGEST_TLS_PIN is set but ROAVIK_INGEST_TLS is not 1\n"),
        ({"ROAVIK_INGEST_ACK": "1"}, 2,
         "ROAVIK_INGEST_ACK=1 needs ROAVIK_INGEST_KEY or ROAVIK_INGEST_TLS: without them nothing "
         "proves who answered\n"),
        ({"ROAVIK_INGEST_KEY": KEY, "ROAVIK_INGEST_ACK": "on"}, 2,
         "ROAVIK_INGEST_ACK: want 1 (on) or 0 (off)\n"),
    ]
    failures = []
    for env, status, want in rows:
        p = subprocess.run([ROAVIK, "-addr", "127.0.0.1", "-port", "1"], env=env_with(env),
                           capture_output=True, timeout=30)
        err = p.stderr.decode(errors="replace")
        ok = p.returncode == status and p.stdout == b"" and err.count("\n") == 1
        ok = ok and (err == want if want else err.startswith("ROAVIK_INGEST_TLS_CA: /nonexistent/ca.pem: "))
        ok = ok and "5c5c5c" not in err
        if not ok:
            failures.append("%r: status %d, out %r, err %r" % (env, p.returncode, p.stdout, err))
    if failures:
        raise AssertionError("\n".join(failures))


def main():
    work = tempfile.mkdtemp(prefix="roavik-sec-")
    try:
        globals()["case_" + CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok", CASE)


main()
