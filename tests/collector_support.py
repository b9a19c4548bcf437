"""Helpers for the roavik tests: a recording batch receiver, a scripted gpsd on port 2947 and the
independent reading of gpsd's JSON that the tests compare the collector with."""
import datetime as dt
import io
import json
import os
import signal
import socket
import subprocess
import threading
import time
import zipfile


def read_uint(buf, at):
    b = buf[at]
    if b < 0x80:
        return b, at + 1
    n = 256 - b
    return int.from_bytes(buf[at + 1:at + 1 + n], "big"), at + 1 + n


def decode_frame(data):
    """The payload of one framed message: length, type 5 (0x0A), field delta 0, count, bytes."""
    length, at = read_uint(data, 0)
    body = data[at:at + length]
    if len(body) != length or body[0] != 0x0A or body[1] != 0:
        raise ValueError("bad frame")
    count, p = read_uint(body, 2)
    return body[p:p + count]


def unzip_points(payload):
    with zipfile.ZipFile(io.BytesIO(payload)) as z:
        if z.namelist() != ["points.json"]:
            raise ValueError("bad archive")
        return json.loads(z.read("points.json"))


class Recorder:
    """Takes one frame per connection, as roavik-hub does, and keeps the batches in order. It
    can be closed and opened again on the same port, as a hub that restarts."""

    def __init__(self, port=0):
        self.batches = []
        self.frame_bytes = []  # bytes read per connection
        self.broken = 0  # connections whose bytes were no frame with a batch
        self.lock = threading.Lock()
        self.sock = None
        self.port = port
        self.open()

    def open(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, args=(self.sock,), daemon=True).start()

    def close(self):
        """Refuses connections from now on (the listening socket is gone)."""
        self.sock.close()

    def _run(self, sock):
        while True:
            try:
                c, _ = sock.accept()
            except OSError:
                return
            data = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            c.close()
            with self.lock:
                self.frame_bytes.append(len(data))
                try:
                    self.batches.append(unzip_points(decode_frame(data)))
                except (ValueError, IndexError, zipfile.BadZipFile, json.JSONDecodeError):
                    self.broken += 1

    def points(self):
        with self.lock:
            return [p for b in self.batches for p in b]


def wait_for(cond, what, limit=60):
    """Polls cond; a peer that never gets there fails the test after limit seconds."""
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class FakeGpsd:
    """Listens on 127.0.0.1:2947 (inside a private network namespace), takes one client."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 2947))
        self.sock.listen(1)
        self.watch = b""

    def accept(self, watch_len):
        self.sock.settimeout(30)
        c, _ = self.sock.accept()
        c.settimeout(30)
        while len(self.watch) < watch_len:
            chunk = c.recv(watch_len - len(self.watch))
            if not chunk:
                break
            self.watch += chunk
        return c


def nmea(body):
    c = 0
    for ch in body.encode():
        c ^= ch
    return "$%s*%02X\r\n" % (body, c)


def drive_stream(path, hz, seconds, ahead=2.0):
    """A straight drive: RMC and GGA per fix, hz fixes a second, stamped from ahead seconds after
    now on, so the fixes stay newer than the receive time of gpsd's first TPV, which has no time.
    Replayed by gpsfake with a cycle of 1 / (2 hz) it keeps pace with the clock."""
    start = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=ahead)
    with open(path, "w") as f:
        for i in range(int(hz * seconds)):
            t = start + dt.timedelta(seconds=i / hz)
            hms = t.strftime("%H%M%S") + ".%02d" % (t.microsecond // 10000)
            lat = 4900.0 + i * 0.001
            f.write(nmea("GPRMC,%s,A,%09.4f,N,01206.0000,E,010.0,090.0,%s,,,A" % (hms, lat, t.strftime("%d%m%y"))))
            f.write(nmea("GPGGA,%s,%09.4f,N,01206.0000,E,1,08,0.9,345.0,M,47.0,M,," % (hms, lat)))


def ms_of(text):
    """gpsd's RFC 3339 time as Unix milliseconds, truncated, two's complement before 1970."""
    t = dt.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=dt.timezone.utc)
    frac = text[19:].rstrip("Z")
    ms = int(t.timestamp()) * 1000 + (int((frac[1:] + "000")[:3]) if frac.startswith(".") else 0)
    return ms % (1 << 64)


def expected_point(tpv):
    """The point a TPV gives, or None: a fix mode and a position, speed only when valid."""
    if tpv.get("class") != "TPV" or (tpv.get("mode") or 0) < 2:
        return None
    if not isinstance(tpv.get("lat"), (int, float)) or not isinstance(tpv.get("lon"), (int, float)):
        return None
    speed = tpv.get("speed")
    return {
        "Speed": speed if isinstance(speed, (int, float)) and speed >= 0 else None,
        "Timestamp": ms_of(tpv["time"]) if tpv.get("time") else 0,
        "Lat": tpv["lat"], "LatErr": tpv.get("epy", 0), "Long": tpv["lon"],
        "LongErr": tpv.get("epx", 0), "Alt": tpv.get("alt", 0), "AltErr": tpv.get("epv", 0),
    }


def same_point(a, b):
    keys = ["Speed", "Timestamp", "Lat", "LatErr", "Long", "LongErr", "Alt", "AltErr"]
    return all(a.get(k) == b.get(k) for k in keys)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def stop_gpsfake(p):
    """Ends the gpsd that gpsfake started (gpsfake then ends too); SIGINT to gpsfake alone can
    leave it spinning."""
    kids = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p.pid)], capture_output=True, text=True).stdout.split()
    for k in kids:
        try:
            os.kill(int(k), signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def stop(p):
    """Stops a started process by its pid: gpsfake through its gpsd, others by SIGTERM, then kill."""
    if p.poll() is None and p.args[0] == "gpsfake":
        stop_gpsfake(p)
    elif p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
