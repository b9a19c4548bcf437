#!/usr/bin/env bash
# Track answers under load, the hub on its 2 cores: the /api/location p99 of one poller unloaded
# and while 20 clients fetch 7-day tracks (target: within 3x), and the hub's peak RSS while 100
# slow readers (100 bytes a second) ask for 7-day tracks (target: under 200 MB). With
# BEFORE_HUB=path, an older roavik-hub runs the same load in the same run, side by side. Loopback
# is named the trusted proxy, as behind the shipped nginx site, so that every reader is let in.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

# 36 hours at 1 Hz: a 7-day request's first page holds the full 100000 points.
export ROAVIK_HISTORY="$tmp/week.db"
iport=$(freeport)
hport=$(freeport)
start_hub "$iport" "$hport"
now_ms=$(($(date +%s%3N)))
since=$((now_ms - 36 * 3600 * 1000))
for h in $(seq 0 35); do
  python3 - "$since" "$h" <<'PY' | "$BUILD/tests/send_batch" 127.0.0.1 "$iport"
import json, math, sys
since, h = int(sys.argv[1]), int(sys.argv[2])
pts = []
for i in range(h * 3600, (h + 1) * 3600):
    a = i / 86400 * 2 * math.pi
    pts.append({"Speed": 13.4, "Timestamp": since + i * 1000,
                "Lat": round(31.4 + 0.2 * math.sin(a), 9), "LatErr": 3.2,
                "Long": round(-89.7 + 0.2 * math.cos(a), 9), "LongErr": 4.1,
                "Alt": round(80 + 5 * math.sin(7 * a), 3), "AltErr": 6.5})
print(json.dumps(pts))
PY
done
for _ in $(seq 100); do
  n=$(curl -fs "http://127.0.0.1:$hport/api/track?since=$((now_ms - 7 * 86400 * 1000 + 60000))" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["properties"]["count"])')
  [ "$n" = 100000 ] && break
  sleep 0.2
done
kill -TERM "$hub_pid"
wait "$hub_pid" 2>/dev/null || true

cat >"$tmp/load.py" <<'PY'
import http.client, os, socket, sys, threading, time

port, pid, label = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def week(gpx):  # the 7 days before now, less a little for the clock to move
    since = int(time.time() * 1000) - 7 * 86400 * 1000 + 10000
    return f"/api/track{'.gpx' if gpx else ''}?since={since}"

def p99_location(n=1500, gap=0.004):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        c.request("GET", "/api/location")
        r = c.getresponse()
        r.read()
        times.append(time.perf_counter() - t)
        time.sleep(gap)
    times.sort()
    return times[int(len(times) * 0.99)] * 1000

def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

unloaded = p99_location()

stop = threading.Event()
counts = {}
lock = threading.Lock()
def fetcher(i):
    while not stop.is_set():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
            c.request("GET", week(i % 2 == 1))
            r = c.getresponse()
            r.read()
            status = r.status
            c.close()
        except OSError:
            status = "error"
        with lock:
            counts[status] = counts.get(status, 0) + 1
        if status == 503:
            time.sleep(1)  # as Retry-After asks
fetchers = [threading.Thread(target=fetcher, args=(i,)) for i in range(20)]
for t in fetchers:
    t.start()
time.sleep(1)
loaded = p99_location()
stop.set()
for t in fetchers:
    t.join()

base = rss_kib()
slow = []
for i in range(100):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {week(i % 2 == 1)} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    s.setblocking(False)
    slow.append([s, b""])
peak = base
for _ in range(20):
    for entry in slow:
        try:
            got = entry[0].recv(100)
            if len(entry[1]) < 16:
                entry[1] += got
        except BlockingIOError:
            pass
    peak = max(peak, rss_kib())
    time.sleep(1)
streamed = sum(1 for _, head in slow if head.startswith(b"HTTP/1.1 200"))
refused = sum(1 for _, head in slow if head.startswith(b"HTTP/1.1 503"))
for s, _ in slow:
    s.close()
print(f"{label}: location p99 unloaded {unloaded:.2f} ms, under 20 track fetchers {loaded:.2f} ms,"
      f" ratio {loaded / unloaded:.2f} (target <= 3); fetch answers {dict(sorted(counts.items(), key=str))}")
print(f"{label}: 100 slow track readers: peak RSS {peak / 1024:.0f} MiB (idle {base / 1024:.0f} MiB),"
      f" ratio to the 200 MB target {peak * 1024 / 200e6:.2f}; {streamed} streamed, {refused} refused")
PY

run_load() {  # HUB LABEL
  local hport
  hport=$(freeport)
  ROAVIK_TRUSTED_PROXY=127.0.0.1 taskset -c "$SERVER_CPUS" "$1" -ingest "127.0.0.1:$(freeport)" -http "127.0.0.1:$hport" \
    -addresses "" 2>>"$tmp/hub.log" &
  hub_pid=$!
  pids+=("$hub_pid")
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$hport/api/location" >/dev/null && break
    sleep 0.1
  done
  taskset -c "$LOAD_CPUS" python3 "$tmp/load.py" "$hport" "$hub_pid" "$2"
  kill -TERM "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
}

if [ -n "${BEFORE_HUB:-}" ]; then run_load "$BEFORE_HUB" before; fi
run_load "$BUILD/server/main/roavik-hub" now
