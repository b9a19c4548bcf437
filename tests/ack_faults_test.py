#!/usr/bin/env python3
"""Faults on the whole path under real timing. Each row runs in a network and mount namespace of
its own: a real gpsd fed by gpsfake at 10 fixes a second, gpspipe -w beside the collector as the
independent reading, roavik with a spool, an ingest key and ROAVIK_INGEST_ACK=1, roavik-hub with
the same key and history. While the row's fault lasts the drive goes on; afterwards the history
must hold every fix gpspipe saw, each once and in order, apart from the fixes a killed collector
had not yet handed over; and the fault must be named on the side that can act on it.

    ack_faults_test.py ROAVIK HUB [ROW...]        every row (or those named), side by side
    ack_faults_test.py ROAVIK HUB --row ROW       one row, inside its own namespaces

Needs root for the namespaces; exits 77 with the reason without them.
"""
import datetime as dt
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from collector_support import (decode_frame, drive_stream, expected_point, listening, stop,  # noqa: E402
                               unzip_points, wait_for)

ROAVIK, HUB = sys.argv[1:3]
HZ = 10.0
KEY = "car-7:" + "9e" * 32
TOKEN = "faults-view-token-0123456789"
INGEST, RELAY, HTTP = 2948, 2949, 8080
OPTIONS = ["-batch", "5", "-interval", "1s"]
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def key(p):
    return (p["Timestamp"], p["Lat"], p["Long"])


def seen_fixes(path, untimed):
    """The timed fixes gpspipe saw, in order, each once; the places of untimed ones."""
    out, known = [], set()
    with open(path, "rb") as f:
        for line in f.read().splitlines():
            if line.startswith(b'{"class":"TPV"') and line.endswith(b"}"):
                p = expected_point(json.loads(line))
                if p and not p["Timestamp"]:
                    untimed.add((p["Lat"], p["Long"]))
                if p and p["Timestamp"] and key(p) not in known:
                    known.add(key(p))
                    out.append(key(p))
    return out


def ms_of_rfc3339(text):
    t = dt.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(round(t.timestamp() * 1000))


def frames(data):
    """The payloads of the whole frames at the start of data."""
    out = []
    while data:
        b = data[0]
        n = 1 if b < 0x80 else 1 + (256 - b)
        length = b if b < 0x80 else int.from_bytes(data[1:n], "big")
        if len(data) < n + length:
            break
        out.append(decode_frame(data[:n + length]))
        data = data[n + length:]
    return out


class Relay:
    """Stands between collector and hub and reads both directions: the points each connection
    carried and whether the hub answered it with status 0. A point sent again after such an
    answer is a resend of acknowledged data. It accepts while the hub is down, which only a
    collector that waits for the answer tells from a delivery: every row asks for it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", RELAY))
        self.sock.listen(64)
        self.lock = threading.Lock()
        self.acked = set()
        self.resent = {}  # point: times sent after its status 0
        self.answers = {}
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
            h = socket.create_connection(("127.0.0.1", INGEST), timeout=10)
            h.settimeout(None)
        except OSError:
            c.close()
            return
        got = [b"", b""]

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
                got[i] += chunk
                try:
                    dst.sendall(chunk)
                except OSError:
                    return
        t = threading.Thread(target=pump, args=(h, c, 1), daemon=True)
        t.start()
        pump(c, h, 0)
        t.join()
        c.close()
        h.close()
        try:
            sent = frames(got[0])
            points = [(p["Timestamp"], p["Lat"], p["Long"]) for p in unzip_points(sent[0])]
        except Exception:  # a cut or foreign connection carries no batch to count
            return
        back = frames(got[1]) if got[1] else []
        status = back[0][4] if back and back[0][:4] == b"RVK1" and len(back[0]) > 4 else None
        with self.lock:
            self.answers[status] = self.answers.get(status, 0) + 1
            for p in points:
                if p in self.acked:
                    self.resent[p] = self.resent.get(p, 0) + 1
            if status == 0:
                self.acked.update(points)

    def close(self):
        self.sock.close()


class Row:
    """The programs of one row and the tools its faults use."""

    def __init__(self, name, tmp):
        self.name, self.tmp = name, tmp
        self.procs = []
        self.hub = self.car = None
        self.history_dir = tmp
        self.hub_env = {}
        self.car_env = {}
        self.token = False
        self.notes = []

    def path(self, name):
        return os.path.join(self.tmp, name)

    def env(self, extra):
        base = {k: v for k, v in os.environ.items() if not k.startswith("ROAVIK_")}
        base.update(TZ="UTC", TMPDIR=self.tmp)
        base.update(extra)
        return base

    def spawn(self, args, out_name, env):
        f = open(self.path(out_name), "ab")
        p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, env=env)
        f.close()
        self.procs.append(p)
        return p

    def faked(self, env, clock_file):
        """Runs under libfaketime with its offset read from clock_file; timers keep real time."""
        env = dict(env, LD_PRELOAD=LIBFAKETIME, FAKETIME_TIMESTAMP_FILE=clock_file,
                   FAKETIME_CACHE_DURATION="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        return env

    def start_hub(self):
        env = {"ROAVIK_HISTORY": os.path.join(self.history_dir, "history.db"),
               "ROAVIK_INGEST_KEY": KEY, "ROAVIK_METRICS": "1", **self.hub_env}
        env = self.env(env)
        if "clock" in self.hub_env.get("_faked", ""):
            env = self.faked(env, self.path("hub.clock"))
        env.pop("_faked", None)
        self.hub = self.spawn([HUB, "-addresses=", "-geocoder=", "-ingest", "127.0.0.1:%d" % INGEST,
                               "-http", "127.0.0.1:%d" % HTTP], "hub.log", env)
        wait_for(lambda: self.hub.poll() is not None or listening(HTTP), "roavik-hub", 60)
        if self.hub.poll() is not None:
            raise AssertionError("roavik-hub ended at start: " + self.text("hub.log")[-400:])

    def start_car(self):
        env = {"ROAVIK_SPOOL": self.path("spool"), "ROAVIK_INGEST_KEY": KEY,
               "ROAVIK_INGEST_ACK": "1", **self.car_env}
        env = self.env(env)
        if "clock" in self.car_env.get("_faked", ""):
            env = self.faked(env, self.path("car.clock"))
        env.pop("_faked", None)
        self.car = self.spawn([ROAVIK, "-addr", "127.0.0.1", "-port", str(RELAY), *OPTIONS],
                              "roavik.out", env)

    def text(self, name):
        try:
            return open(self.path(name), "rb").read().decode(errors="replace")
        except OSError:
            return ""

    def car_lines(self):
        """The collector's lines without its console's rewritten position line."""
        return re.sub(r"\r?Time: -?\d+,Lat: -?[\d.]+ Long: -?[\d.]+", "", self.text("roavik.out"))

    def get(self, route, timeout=10):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (HTTP, route))
        if self.token:
            req.add_header("Authorization", "Bearer " + TOKEN)
        return urllib.request.urlopen(req, timeout=timeout)

    def location(self):
        try:
            return json.load(self.get("/api/location", 5))
        except (OSError, ValueError):
            return None

    def newest(self):
        doc = self.location()
        return ((doc or {}).get("point") or {}).get("Timestamp") or 0

    def healthz(self):
        try:
            with self.get("/healthz", 5) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")
        except OSError as e:
            return 0, str(e)

    def stored(self, since_ms, until_ms):
        route = "/api/track?since=%d&until=%d" % (since_ms, until_ms)
        out = []
        while route:
            doc = json.load(self.get(route, 30))
            geometry = doc.get("geometry") or {"type": "LineString", "coordinates": []}
            coords = geometry["coordinates"]
            if geometry["type"] == "Point":
                coords = [coords]
            out += [(ms_of_rfc3339(t), c[1], c[0]) for t, c in zip(doc["properties"]["times"], coords)]
            route = doc.get("next")
        return out

    def set_clock(self, who, offset):
        with open(self.path(who + ".clock"), "w") as f:
            f.write(offset + "\n")

    def kill_hub(self, sig=signal.SIGKILL):
        self.hub.send_signal(sig)
        self.hub.wait(timeout=60)

    def kill_car(self):
        self.car.send_signal(signal.SIGKILL)
        self.car.wait(timeout=60)


# Each fault: (setup before the programs start, the fault itself while the drive goes on,
# the line that names it: ("car"|"hub", text), or None when the fault needs no one to act).

def hold_slots(row, seconds):
    """Eight addresses keep four connections each open, sending nothing, reopening cut ones."""
    stop_at = time.monotonic() + seconds
    held = []
    while time.monotonic() < stop_at:
        alive = []
        for s in held:
            try:
                s.setblocking(False)
                gone = s.recv(1) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                s.close()
            else:
                alive.append(s)
        held = alive
        for n in range(2, 10):
            mine = sum(1 for s in held if s.getsockname()[0] == "127.0.0.%d" % n)
            for _ in range(4 - mine):
                s = socket.socket()
                s.bind(("127.0.0.%d" % n, 0))
                try:
                    s.settimeout(1)
                    s.connect(("127.0.0.1", INGEST))
                    held.append(s)
                except OSError:
                    s.close()
        time.sleep(0.05)
    for s in held:
        s.close()


def fault_hub_hang(row):
    row.hub.send_signal(signal.SIGSTOP)
    time.sleep(30)
    row.kill_hub()
    row.start_hub()


def fault_write_lock(row):
    db = os.path.join(row.history_dir, "history.db")
    lock = subprocess.Popen(["sqlite3", db], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    row.procs.append(lock)
    lock.stdin.write(b"BEGIN IMMEDIATE;\nSELECT 1;\n")
    lock.stdin.flush()
    time.sleep(60)
    lock.stdin.write(b"COMMIT;\n")
    lock.stdin.close()
    lock.wait(timeout=30)


def mount_tmpfs(row):
    row.history_dir = row.path("mnt")
    os.mkdir(row.history_dir)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m,mode=0700", "tmpfs", row.history_dir],
                   check=True)


def fault_disk_full(row):
    fill = os.path.join(row.history_dir, "fill")
    subprocess.run(["dd", "if=/dev/zero", "of=" + fill, "bs=64k"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    time.sleep(5)
    row.notes.append("healthz while full: %r" % (row.healthz(),))
    time.sleep(55)
    os.unlink(fill)


def mount_ext4(row):
    row.history_dir = row.path("mnt")
    os.mkdir(row.history_dir)
    image = row.path("history.ext4")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    subprocess.run(["mount", "-o", "loop,errors=remount-ro", image, row.history_dir], check=True)


def fault_read_only(row):
    # What a disk error does to ext4: it turns read-only under the open database. Writable again
    # only after the hub stopped, a file system check and a new mount.
    dev = subprocess.run(["findmnt", "-no", "SOURCE", row.history_dir], capture_output=True,
                         text=True, check=True).stdout.strip()
    with open("/sys/fs/ext4/%s/trigger_fs_error" % os.path.basename(dev), "w") as f:
        f.write("1\n")
    time.sleep(5)
    row.notes.append("healthz while read-only: %r" % (row.healthz(),))
    time.sleep(25)
    row.kill_hub(signal.SIGTERM)
    subprocess.run(["umount", row.history_dir], check=True)
    subprocess.run(["e2fsck", "-fy", row.path("history.ext4")], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(["mount", "-o", "loop,errors=remount-ro", row.path("history.ext4"),
                    row.history_dir], check=True)
    row.start_hub()


def car_clock(offset):
    def setup(row):
        row.car_env["_faked"] = "clock"
        row.set_clock("car", offset)
    return setup


def hub_clock(row):
    row.hub_env["_faked"] = "clock"
    row.set_clock("hub", "+0")


def fault_wait(seconds):
    def fault(row):
        time.sleep(seconds)
    return fault


def fault_car_step_back(row):
    # A car that booted 10 minutes ahead gets its clock corrected.
    time.sleep(20)
    row.set_clock("car", "+0")
    time.sleep(40)


def fault_hub_clock_back(row):
    row.set_clock("hub", "-1h")
    time.sleep(30)
    row.set_clock("hub", "+0")


def fault_spool_deleted(row):
    row.kill_hub(signal.SIGTERM)
    time.sleep(5)
    shutil.rmtree(row.path("spool"))
    time.sleep(25)
    row.start_hub()


def fault_hostile_slots(row):
    hold_slots(row, 40)


def token_file(row):
    with open(row.path("tokens"), "w") as f:
        f.write(TOKEN + "\n")
    row.hub_env["ROAVIK_VIEW_TOKEN_FILE"] = row.path("tokens")
    row.token = True


def fault_sigterm(row):
    for _ in range(3):
        time.sleep(10)
        row.kill_hub(signal.SIGTERM)
        row.start_hub()


def fault_hub_kill_loop(row):
    rnd = random.Random(18)
    end = time.monotonic() + 180
    while time.monotonic() < end:
        time.sleep(rnd.uniform(10, 20))
        row.kill_hub()
        row.start_hub()


def fault_car_kill_loop(row):
    rnd = random.Random(81)
    end = time.monotonic() + 60
    kills = []
    while time.monotonic() < end:
        time.sleep(rnd.uniform(5, 15))
        row.kill_car()
        kills.append(time.time())
        row.start_car()
    row.kills = kills


NO_ACK = ("car", "no acknowledgement from 127.0.0.1:%d" % RELAY)
ROWS = {
    "hub_hang": (None, fault_hub_hang, NO_ACK),
    "write_lock": (None, fault_write_lock, ("hub", "database is locked")),
    "disk_full": (mount_tmpfs, fault_disk_full, ("hub", "database or disk is full")),
    "read_only": (mount_ext4, fault_read_only, ("hub", "readonly database", "disk I/O error")),
    "car_clock_ahead": (car_clock("+6m"), fault_wait(30), ("hub", "stale send time")),
    "car_clock_behind": (car_clock("-6m"), fault_wait(30), ("hub", "stale send time")),
    "car_clock_step_back": (car_clock("+10m"), fault_car_step_back, ("hub", "stale send time")),
    "hub_clock_back": (hub_clock, fault_hub_clock_back, ("car", "check the hub's clock")),
    "spool_deleted": (None, fault_spool_deleted, NO_ACK),
    "hostile_slots": (None, fault_hostile_slots, None),
    "sigterm_token": (token_file, fault_sigterm, None),
    "hub_kill_loop": (None, fault_hub_kill_loop, None),
    "car_kill_loop": (None, fault_car_kill_loop, None),
}


def run_row(name):
    setup, fault, named = ROWS[name]
    tmp = tempfile.mkdtemp(prefix="roavik-faults-%s-" % name)
    row = Row(name, tmp)
    row.kills = []
    mounted = False
    try:
        if setup:
            setup(row)
            mounted = row.history_dir != tmp
        log = row.path("drive.nmea")
        drive_stream(log, HZ, 420)
        row.start_hub()
        relay = Relay()
        fake = row.spawn(["gpsfake", "-q", "-P", "2947", "-c", "%.4f" % (1 / (2 * HZ)), log],
                         "gpsfake.log", row.env({}))
        wait_for(lambda: listening(2947), "gpsd on 2947")
        pipe = row.spawn(["gpspipe", "-w"], "gpspipe.out", row.env({}))
        wait_for(lambda: os.path.getsize(row.path("gpspipe.out")) > 0, "gpspipe's first line")
        row.start_car()
        first_ms = None
        try:
            wait_for(lambda: row.newest() > 0, "the first delivery", 60)
            # The live position may run ahead of the history's commit: wait for the stored one.
            wait_for(lambda: row.stored(row.newest() - 600000, row.newest() + 1), "the first stored fix", 60)
            # The collector joined gpsd after gpspipe: count from its first stored fix.
            first_ms = min(p[0] for p in row.stored(row.newest() - 600000, row.newest() + 1))
        except AssertionError:
            row.notes.append("no delivery within 60 s of the start")
        time.sleep(3)
        fault(row)
        # Back to normal: live positions again, then everything gpspipe saw until a moment ago.
        untimed = set()
        seen = seen_fixes(row.path("gpspipe.out"), untimed)
        mark = seen[-1][0]
        try:
            wait_for(lambda: row.newest() > mark, "live positions again", 120)
        except AssertionError:
            row.notes.append("no live position within 120 s")
        end_at = time.monotonic() + 150
        got = []
        while time.monotonic() < end_at:
            got = row.stored(seen[0][0] - 60000, mark + 1)
            if set(p for p in seen if p[0] <= mark) <= set(got) and got:
                break
            time.sleep(2)
        stop(fake)
        for p in (row.car, pipe):
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                pass
        got = row.stored(seen[0][0] - 60000, mark + 1)

        failures = []
        if len(set(got)) != len(got):
            failures.append("%d points stored twice" % (len(got) - len(set(got))))
        if got != sorted(got):
            failures.append("the history is out of order")
        got = [p for p in got if (p[1], p[2]) not in untimed]
        have = set(got)
        seen_set = set(seen)
        unknown = [p for p in got if p not in seen_set]
        if unknown:
            failures.append("%d stored points gpspipe never saw" % len(unknown))
        seen = [p for p in seen if p[0] <= mark]
        first = next((i for i, p in enumerate(seen) if first_ms is None or p[0] >= first_ms), 0)
        missing = [i for i in range(first, len(seen)) if seen[i] not in have]
        allowed = set()
        # A killed collector loses what it had not handed over (up to an interval and a batch
        # before the kill) and what gpsd sent until the new one joined: one run of missing fixes
        # that starts shortly before the kill.
        missing_set = set(missing)
        for k in row.kills:
            k_ms = int(k * 1000)
            start = next((i for i in missing if k_ms - 5000 <= seen[i][0] <= k_ms + 3000), None)
            while start is not None and start in missing_set and seen[start][0] <= k_ms + 15000:
                allowed.add(start)
                start += 1
        lost = [i for i in missing if i not in allowed]
        if lost:
            where = ""
            if row.kills:
                # How far each lost fix lies from the nearest kill, to judge the window.
                offsets = sorted(min((seen[i][0] - int(k * 1000) for k in row.kills), key=abs)
                                 for i in lost)
                where = ", ms from the nearest kill: %r" % offsets
            failures.append("%d of %d points lost, first at %d%s" % (len(lost), len(seen) - first,
                                                                      lost[0] - first, where))
        # Only a collector that restarts may send acknowledged points again, once each.
        most = max(relay.resent.values(), default=0)
        if most > (1 if row.kills else 0):
            failures.append("%d acknowledged points sent again, one %d times"
                            % (len(relay.resent), most))
        if named:
            side, texts = named[0], named[1:]
            log = row.car_lines() if side == "car" else row.text("hub.log")
            if not any(t in log for t in texts):
                failures.append("the %s did not say %s" % ("collector" if side == "car" else "hub",
                                                          " or ".join(map(repr, texts))))
        summary = "%s: %d fixes seen, %d stored, %d lost%s; answers %r, %d acknowledged sent again" % (
            name, len(seen) - first, len(have), len(lost),
            (", %d kills" % len(row.kills)) if row.kills else "",
            sorted(relay.answers.items(), key=lambda kv: str(kv[0])), len(relay.resent))
        for n in row.notes:
            summary += "; " + n
        if failures:
            raise AssertionError(summary + ": " + "; ".join(failures) + "\n--- hub:\n"
                                 + row.text("hub.log")[-1500:] + "\n--- car:\n"
                                 + row.car_lines()[-1500:])
        print("ok " + summary, flush=True)
    finally:
        for p in reversed(row.procs):
            try:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
            stop(p)
        if mounted and subprocess.run(["umount", row.history_dir]).returncode != 0:
            subprocess.run(["umount", "-l", row.history_dir])
        shutil.rmtree(tmp, ignore_errors=True)


def run_all(names):
    if os.geteuid() != 0:
        print("SKIP: the rows need root for their network and mount namespaces", file=sys.stderr)
        sys.exit(77)
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: unshare --net --mount is not permitted here", file=sys.stderr)
        sys.exit(77)
    if not os.path.exists(LIBFAKETIME):
        print("SKIP: libfaketime is not installed (Debian's faketime)", file=sys.stderr)
        sys.exit(77)
    # The read-only row needs an ext4 image on a loop device; without one it alone is left out.
    if "read_only" in names:
        why = None
        if shutil.which("mkfs.ext4") is None:
            why = "no mkfs.ext4"
        elif subprocess.run(["losetup", "-f"], capture_output=True).returncode != 0:
            why = "no free loop device"
        if why:
            print("SKIP row read_only: %s" % why, flush=True)
            names = [n for n in names if n != "read_only"]
    started = time.monotonic()
    children = {}
    for name in names:
        children[name] = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "bash", "-c",
             'ip link set lo up && exec "$@"', "row", sys.executable, os.path.abspath(__file__),
             ROAVIK, HUB, "--row", name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    failed = []
    for name, p in children.items():
        out = p.communicate()[0].decode(errors="replace")
        print("=== %s (status %d)\n%s" % (name, p.returncode, out.rstrip()), flush=True)
        if p.returncode != 0:
            failed.append(name)
    print("%d of %d rows passed in %.0f s; failed: %s" % (
        len(names) - len(failed), len(names), time.monotonic() - started,
        " ".join(failed) or "none"))
    sys.exit(1 if failed else 0)


def main():
    if len(sys.argv) > 4 and sys.argv[3] == "--row":
        run_row(sys.argv[4])
        return
    names = sys.argv[3:] or list(ROWS)
    unknown = [n for n in names if n not in ROWS]
    if unknown:
        sys.exit("unknown rows: %s" % " ".join(unknown))
    run_all(names)


main()
