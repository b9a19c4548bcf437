#!/usr/bin/env python3
"""roavik as a user runs it: option errors and the usage listing, and, inside a private network
namespace, against a scripted gpsd on 127.0.0.1:2947 (the cases real gpsd will not produce) and
a recording receiver.

    collector_cli_test.py ROAVIK TESTDATA CASE
"""
import json
import re
import socket
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from collector_support import FakeGpsd, Recorder, expected_point, same_point, wait_for  # noqa: E402

ROAVIK, TESTDATA, CASE = sys.argv[1], sys.argv[2], sys.argv[3]
WATCH = b'?WATCH={"enable":true,"json":true};'

USAGE = """Usage of {prog}:
  -addr string
    \taddress of the server to send points to (default "localhost")
  -batch int
    \tflush as soon as this many points are buffered (default 25)
  -device string
    \tgpsd device to watch (empty watches every device)
  -interval duration
    \thow often to flush buffered points to the server (default 5s)
  -log int
    \tlog verbosity (0 quiet, 1 lifecycle, 2+ per-report)
  -port string
    \tport of the server to send points to (default "2948")
"""


def run(*args, timeout=60):
    p = subprocess.run([ROAVIK, *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def start(*args):
    return subprocess.Popen([ROAVIK, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(p):
    out, err = p.communicate(timeout=60)
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def expect(got, want):
    check(got == want, "got %r\nwant %r" % (got, want))


def case_options():
    rows = [
        (["-interval", "0"], 2, "interval and batch must be positive\n"),
        (["-interval=-1s"], 2, "interval and batch must be positive\n"),
        (["-batch", "0"], 2, "interval and batch must be positive\n"),
        (["-batch", "-5"], 2, "interval and batch must be positive\n"),
        (["-batch", "30001"], 2, "batch must be at most 30000\n"),
        (["-batch", "99999999999999999999"], 2, None),
        (["-verbose"], 2, "flag provided but not defined: -verbose\n" + USAGE.format(prog=ROAVIK)),
        (["-h"], 0, USAGE.format(prog=ROAVIK)),
        (["-help"], 0, USAGE.format(prog=ROAVIK)),
    ]
    for args, status, err in rows:
        rc, out, e = run(*args)
        check(rc == status, "%s: status %d, want %d" % (args, rc, status))
        expect(out, "")
        if err is not None:
            expect(e, err)
        else:
            check(e.startswith('invalid value "99999999999999999999" for flag -batch: value out of range'), e)


def case_nothing_listening():
    for args in ([], ["-batch", "30000", "-log", "0"]):
        rc, out, err = run(*args)
        expect(rc, 1)
        expect(out, "dial gpsd at :2947: connect: Connection refused\n")
        expect(err, "")


def case_eof_after_watch():
    gpsd = FakeGpsd()
    # -log 2 prints exactly what -log 1 prints; -log 0 only the closing line.
    lifecycle = ("Starting genMonitor\nEnding genMonitor\n------------------------------------1\n"
                 "gpsd reader loop ended\n")
    for level, want in (("1", lifecycle), ("2", lifecycle), ("0", ""), ("-7", "")):
        gpsd.watch = b""
        p = start("-log", level)
        c = gpsd.accept(len(WATCH))
        expect(gpsd.watch, WATCH)
        c.shutdown(socket.SHUT_WR)
        # Nothing follows the command: no line end, no second command, until roavik closes.
        rest = b""
        while chunk := c.recv(100):
            rest += chunk
        expect(rest, b"")
        c.close()
        rc, out, err = finish(p)
        expect(rc, 0)
        expect(out, want + "gpsd connection closed: EOF\n")
        expect(err, "")


def case_device_quoted():
    gpsd = FakeGpsd()
    p = start("-device", 'gps "1"\\x')
    want = b'?WATCH={"enable":true,"json":true,"device":"gps \\"1\\"\\\\x"};'
    c = gpsd.accept(len(want))
    expect(gpsd.watch, want)
    c.close()
    rc, out, _ = finish(p)
    expect(rc, 0)
    expect(out, "gpsd connection closed: EOF\n")


def case_tpv_edges():
    gpsd = FakeGpsd()
    rec = Recorder()
    p = start("-batch", "1", "-log", "3", "-addr", "127.0.0.1", "-port", str(rec.port))
    c = gpsd.accept(len(WATCH))
    lines = [
        '{"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14}',
        '{"class":"TPV","lat":1,"lon":2}',
        '{"class":"TPV","mode":3,"lat":10.5,"lon":20.25,"speed":1.5,"time":"2024-01-02T03:04:05.678Z"}',
        '{"class":"TPV","mode":2,"lat":11,"lon":21}',
        '{"class":"TPV","mode":3,"lat":12,"lon":22,"speed":-0.5,"time":"1969-12-31T23:59:59.5Z"}',
        '{"class":"TPV","mode":3,"lon":23,"time":"2024-01-02T03:04:06Z"}',
    ]
    c.sendall("".join(line + "\r\n" for line in lines).encode())
    wait_for(lambda: len(rec.points()) == 3, "three points at the receiver")
    c.close()
    rc, out, err = finish(p)
    expect(rc, 0)
    pts = rec.points()
    expect(pts, [
        {"Speed": 1.5, "Timestamp": 1704164645678, "Lat": 10.5, "LatErr": 0, "Long": 20.25,
         "LongErr": 0, "Alt": 0, "AltErr": 0},
        {"Speed": None, "Timestamp": 0, "Lat": 11, "LatErr": 0, "Long": 21, "LongErr": 0,
         "Alt": 0, "AltErr": 0},
        {"Speed": None, "Timestamp": 18446744073709551116, "Lat": 12, "LatErr": 0, "Long": 22,
         "LongErr": 0, "Alt": 0, "AltErr": 0},
    ])
    expect(out.count("gpsd reader loop: report received\n"), 6)
    expect(out.count("skipping report: GPS has no position fix\n"), 2)
    expect(out.count("skipping report: not a TPV report: VERSIONReport\n"), 1)
    for line in ["\rTime: 1704164645678,Lat: 10.500000 Long: 20.250000",
                 "\rTime: 0,Lat: 11.000000 Long: 21.000000",
                 "\rTime: 18446744073709551116,Lat: 12.000000 Long: 22.000000"]:
        check(line in out, "missing position line %r in %r" % (line, out))
    check(out.endswith("gpsd reader loop ended\ngpsd connection closed: EOF\n"), out)
    expect(err, "")


def case_session_replay():
    """The bytes a real gpsd 3.22 sent to a client with our watch command, replayed."""
    path = os.path.join(TESTDATA, "gpsd/session-3.22/genivi-20100403-Z205-Switzerland-short.watch.jsonl")
    data = open(path, "rb").read()
    want = [pt for pt in (expected_point(json.loads(line)) for line in data.splitlines()
                          if line.startswith(b"{")) if pt]
    check(len(want) == 207, "capture has %d fixes" % len(want))
    gpsd = FakeGpsd()
    rec = Recorder()
    p = start("-batch", "9", "-interval", "1h", "-addr", "127.0.0.1", "-port", str(rec.port))
    c = gpsd.accept(len(WATCH))
    # Arbitrary write boundaries, as on a real socket.
    for at in range(0, len(data), 1000):
        c.sendall(data[at:at + 1000])
    wait_for(lambda: len(rec.points()) == len(want), "every fix at the receiver")
    c.close()
    rc, out, _ = finish(p)
    expect(rc, 0)
    expect(len(rec.batches), 23)
    got = rec.points()
    for i, (g, w) in enumerate(zip(got, want)):
        check(same_point(g, w), "point %d: got %r want %r" % (i, g, w))
    expect(out.count("\rTime: "), 207)
    check(out.endswith("gpsd connection closed: EOF\n"), out[-200:])


def case_spool_options():
    """A spool that cannot be used ends roavik at start, before gpsd is asked for anything: a
    setting that does not read with status 2, a directory that cannot be made with status 1."""
    import shutil
    import tempfile
    tmp = tempfile.mkdtemp(prefix="roavik-spool-cli-")
    try:
        blocker = os.path.join(tmp, "file")
        open(blocker, "w").close()
        rows = [
            ({"ROAVIK_SPOOL": os.path.join(blocker, "spool")}, 1,
             "spool: create %s: Not a directory\n" % os.path.join(blocker, "spool")),
            ({"ROAVIK_SPOOL": os.path.join(tmp, "s"), "ROAVIK_SPOOL_MAX_MB": "0"}, 2,
             'invalid ROAVIK_SPOOL_MAX_MB "0": want a whole number of megabytes from 1 to 1048576\n'),
            ({"ROAVIK_SPOOL": os.path.join(tmp, "s"), "ROAVIK_SPOOL_MAX_MB": "64M"}, 2,
             'invalid ROAVIK_SPOOL_MAX_MB "64M": want a whole number of megabytes from 1 to 1048576\n'),
        ]
        for env, status, want in rows:
            p = subprocess.run([ROAVIK], capture_output=True, timeout=60, env=dict(os.environ, **env))
            check(p.returncode == status, "%r: status %d" % (env, p.returncode))
            expect(p.stderr.decode(), want)
            expect(p.stdout.decode(), "")
    finally:
        shutil.rmtree(tmp)


def case_settings():
    """A setting that does not read ends roavik at start like a bad option: status 2, one line on
    standard error naming the setting and never a secret, nothing on standard output."""
    secret = "car1:00112233445566778899aabbccddeeff"
    rows = [
        ({"ROAVIK_INGEST_TLS": "yes"}, "ROAVIK_INGEST_TLS: want 1 (on) or 0 (off)\n"),
        ({"ROAVIK_INGEST_TLS": "true"}, "ROAVIK_INGEST_TLS: want 1 (on) or 0 (off)\n"),
        ({"ROAVIK_INGEST_TLS_FILE": "/dev/null"}, "ROAVIK_INGEST_TLS: want 1 (on) or 0 (off)\n"),
        ({"ROAVIK_INGEST_KEY_FILE": "/dev/zero"},
         "ROAVIK_INGEST_KEY_FILE: longer than 65536 bytes\n"),
        ({"ROAVIK_INGEST_KEY": secret, "ROAVIK_INGEST_KEY_FILE": "/dev/null"},
         "ROAVIK_INGEST_KEY and ROAVIK_INGEST_KEY_FILE are both set; set one of them\n"),
        ({"ROAVIK_SPOOL_FILE": "/nonexistent/spool"},
         "ROAVIK_SPOOL_FILE: open /nonexistent/spool: No such file or directory\n"),
    ]
    for env, want in rows:
        p = subprocess.run([ROAVIK], capture_output=True, timeout=60, env=dict(os.environ, **env))
        check(p.returncode == 2, "%r: status %d" % (env, p.returncode))
        expect(p.stderr.decode(), want)
        expect(p.stdout.decode(), "")


def crc32c(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def write_segment(path):
    """A segment of one whole record of one point, as the collector writes it."""
    body = b"\0" * 65
    with open(path, "wb") as f:
        f.write(b"RVSPOOL1" + len(body).to_bytes(4, "little") + crc32c(body).to_bytes(4, "little") + body)


def case_spool_hostile():
    """A spool directory others may write to, or a file in it that is no regular file of ours,
    ends roavik at start with one line, at once: nothing is opened that could hang or flood it."""
    import shutil
    import tempfile
    tmp = tempfile.mkdtemp(prefix="roavik-spool-hostile-")
    seg = "00000000000000000002.spool"
    not_ours = " is not a regular file owned by this user (uid %d)\n" % os.geteuid()
    try:
        rows = [
            ("fifo", lambda d: os.mkfifo(os.path.join(d, seg)), "/" + seg + not_ours),
            ("link to /dev/zero", lambda d: os.symlink("/dev/zero", os.path.join(d, seg)), "/" + seg + not_ours),
            ("fifo sent file", lambda d: (write_segment(os.path.join(d, seg)),
                                          os.mkfifo(os.path.join(d, seg[:-6] + ".sent"))),
             "/" + seg[:-6] + ".sent" + not_ours),
            ("group writable", lambda d: os.chmod(d, 0o770),
             " is writable by others (mode 0770): remove their write permission (chmod go-w)\n"),
        ]
        for name, make, want in rows:
            d = os.path.join(tmp, "s")
            os.mkdir(d, 0o700)
            make(d)
            p = subprocess.run([ROAVIK], capture_output=True, timeout=60, env=dict(os.environ, ROAVIK_SPOOL=d))
            check(p.returncode == 1, "%s: status %d" % (name, p.returncode))
            expect(p.stderr.decode(), "spool: " + d + want)
            expect(p.stdout.decode(), "")
            shutil.rmtree(d)
    finally:
        shutil.rmtree(tmp)


def case_spool_stamps():
    """With a spool, a fix without a time is stamped with the collector's clock on the way in."""
    import shutil
    import tempfile
    tmp = tempfile.mkdtemp(prefix="roavik-spool-stamp-")
    try:
        gpsd = FakeGpsd()
        rec = Recorder()
        env = dict(os.environ, ROAVIK_SPOOL=os.path.join(tmp, "spool"))
        p = subprocess.Popen([ROAVIK, "-batch", "1", "-addr", "127.0.0.1", "-port", str(rec.port)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        c = gpsd.accept(len(WATCH))
        before = int(time.time() * 1000)
        c.sendall(b'{"class":"TPV","mode":2,"lat":11,"lon":21}\r\n'
                  b'{"class":"TPV","mode":3,"lat":12,"lon":22,"time":"2024-01-02T03:04:06Z"}\r\n')
        wait_for(lambda: len(rec.points()) == 2, "two points at the receiver")
        after = int(time.time() * 1000)
        c.close()
        rc, out, _ = finish(p)
        expect(rc, 0)
        pts = rec.points()
        check(before <= pts[0]["Timestamp"] <= after, "untimed point stamped %r" % pts[0])
        expect(pts[1]["Timestamp"], 1704164646000)
        # The console shows the point as gpsd gave it, before it entered the spool.
        check("\rTime: 0,Lat: 11.000000 Long: 21.000000" in out, out)
        check(out.endswith("gpsd connection closed: EOF\n"), out)
    finally:
        shutil.rmtree(tmp)


def case_journal_and_signals():
    """ROAVIK_LOG=journal writes whole position lines, one a minute, never sharing a line; in the
    default mode a line after a position line starts on its own. SIGHUP ends neither; SIGTERM ends
    the collector as the signal does, with every point in its spool, which a restart delivers."""
    import shutil
    import signal
    import tempfile
    env = dict(os.environ, ROAVIK_LOG="syslog")
    p = subprocess.run([ROAVIK], capture_output=True, env=env, timeout=60)
    expect((p.returncode, p.stdout, p.stderr),
           (2, b"", b"ROAVIK_LOG: want journal, or no setting for the status line\n"))
    tmp = tempfile.mkdtemp(prefix="roavik-journal-")
    try:
        for mode in ("journal", ""):
            gpsd = FakeGpsd()
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                nobody = s.getsockname()[1]
            out_path = os.path.join(tmp, "out-" + mode)
            env = dict(os.environ, ROAVIK_SPOOL=os.path.join(tmp, "spool-" + mode))
            if mode:
                env["ROAVIK_LOG"] = mode
            with open(out_path, "wb") as out_file:
                p = subprocess.Popen([ROAVIK, "-batch", "1", "-addr", "127.0.0.1",
                                      "-port", str(nobody)],
                                     stdout=out_file, stderr=subprocess.PIPE, env=env)
            try:
                c = gpsd.accept(len(WATCH))
                sent = 4
                for i in range(sent):
                    c.sendall(b'{"class":"TPV","mode":2,"lat":1%d,"lon":2%d,'
                              b'"time":"2024-01-02T03:04:0%dZ"}\r\n' % (i, i, i))
                out = lambda: open(out_path, "rb").read().decode()
                wait_for(lambda: "connection refused" in out().lower(), "the send error")
                for n in (1, 2):
                    p.send_signal(signal.SIGHUP)
                    wait_for(lambda: out().count("reload: nothing to read again") == n,
                             "the reload line")
                check(p.poll() is None, "SIGHUP ended the collector")
                p.send_signal(signal.SIGTERM)
                expect(p.wait(timeout=60), -signal.SIGTERM)
                c.close()
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                gpsd.sock.close()
            text = out()
            first = "Time: 1704164640000,Lat: 10.000000 Long: 20.000000"
            if mode:
                check("\r" not in text, text)
                lines = text.split("\n")
                expect(lines[0], first)
                expect(sum(1 for ln in lines if ln.startswith("Time: ")), 1)
                check(all("Time: " not in ln[1:] for ln in lines), text)
            else:
                # Whatever order the points and the error met in, nothing follows a position
                # line on its own line, and each point printed one.
                position = re.compile(r"Time: \d+,Lat: -?\d+\.\d{6} Long: -?\d+\.\d{6}")
                for ln in text.split("\n"):
                    parts = ln.split("\r")
                    check(all(position.fullmatch(part) for part in parts[1:]), text)
                check(text.startswith("\r" + first), text)
                expect(text.count("\rTime: "), sent)
                check(any("connection refused" in ln.lower() and "\r" not in ln
                          for ln in text.split("\n")), text)
            # What the signal left in the spool reaches a receiver after a restart.
            gpsd = FakeGpsd()
            rec = Recorder()
            p = subprocess.Popen([ROAVIK, "-batch", "1", "-addr", "127.0.0.1",
                                  "-port", str(rec.port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            try:
                c = gpsd.accept(len(WATCH))
                wait_for(lambda: len(rec.points()) >= sent, "the spooled points")
                expect([pt["Lat"] for pt in rec.points()], [10, 11, 12, 13])
                c.close()
                expect(p.wait(timeout=60), 0)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                gpsd.sock.close()
                rec.close()
    finally:
        shutil.rmtree(tmp)


globals()["case_" + CASE]()
print("ok", CASE)
