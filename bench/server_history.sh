#!/usr/bin/env bash
# Stored history: ingest connections per second with ROAVIK_HISTORY on against off (same server
# cores, the same 31 closed-loop senders of 25-point batches, one run), the time /api/track takes
# for 24 h at 1 Hz (86400 points) and the GPX of it, and the database bytes per stored point.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

senders=31
run_ingest() {  # -> the load generator's line
  local iport hport
  iport=$(freeport)
  hport=$(freeport)
  start_hub "$iport" "$hport"
  taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$iport" "$senders" "$DURATION"
  kill -TERM "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
}

off=$(run_ingest)
export ROAVIK_HISTORY="$tmp/ingest.db"
on=$(run_ingest)
stored=$(sqlite3 "$ROAVIK_HISTORY" 'SELECT count(*) FROM points')

# 24 hours at 1 Hz, in batches of 3600 points, into a fresh database.
export ROAVIK_HISTORY="$tmp/day.db"
iport=$(freeport)
hport=$(freeport)
start_hub "$iport" "$hport"
now_ms=$(($(date +%s%3N)))
since=$((now_ms - 86400 * 1000))
for h in $(seq 0 23); do
  python3 - "$since" "$h" <<'PY' | "$BUILD/tests/send_batch" 127.0.0.1 "$iport"
import json, math, sys
since, h = int(sys.argv[1]), int(sys.argv[2])
pts = []
for i in range(h * 3600, (h + 1) * 3600):
    a = i / 86400 * 2 * math.pi
    # Rounded as gpsd writes its reports: 9 places of a degree, 3 of a metre.
    pts.append({"Speed": 13.4, "Timestamp": since + i * 1000,
                "Lat": round(31.4 + 0.2 * math.sin(a), 9), "LatErr": 3.2,
                "Long": round(-89.7 + 0.2 * math.cos(a), 9), "LongErr": 4.1,
                "Alt": round(80 + 5 * math.sin(7 * a), 3), "AltErr": 6.5})
print(json.dumps(pts))
PY
done
until=$((since + 86400 * 1000))
for _ in $(seq 100); do
  n=$(curl -fs "http://127.0.0.1:$hport/api/track?since=$since&until=$until" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["properties"]["count"])')
  [ "$n" = 86400 ] && break
  sleep 0.1
done
times() {  # URL -> median seconds of 7 fetches, the client off the server's cores
  for _ in $(seq 7); do
    taskset -c "$LOAD_CPUS" curl -fs -o /dev/null -w '%{time_total}\n' "$1"
  done | sort -n | sed -n 4p
}
json_s=$(times "http://127.0.0.1:$hport/api/track?since=$since&until=$until")
gpx_s=$(times "http://127.0.0.1:$hport/api/track.gpx?since=$since&until=$until")
json_bytes=$(curl -fs "http://127.0.0.1:$hport/api/track?since=$since&until=$until" | wc -c)
kill -TERM "$hub_pid"
wait "$hub_pid" 2>/dev/null || true
sqlite3 "$ROAVIK_HISTORY" 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null
db_bytes=$(stat -c %s "$ROAVIK_HISTORY")

python3 - "$off" "$on" "$stored" "$n" "$json_s" "$gpx_s" "$json_bytes" "$db_bytes" <<'PY'
import sys
off, on, stored, n, json_s, gpx_s, json_bytes, db_bytes = sys.argv[1:]
def field(line, name):
    parts = line.split()
    return float(parts[parts.index(name) + 1].rstrip("/s"))
o, h = field(off, "rate"), field(on, "rate")
sent = int(field(on, "connections")) * 25
print(f"history off : {off}")
print(f"history on  : {on}")
print(f"ingest connections/s ratio (history on / off): {h / o:.3f}  (target >= 0.8)")
print(f"points sent with history on {sent}, stored {stored}: {'none lost' if int(stored) == sent else 'MISMATCH'}")
print(f"/api/track, {n} points: {float(json_s) * 1000:.0f} ms, {int(json_bytes) / 1e6:.1f} MB;"
      f" ratio to the 200 ms target {float(json_s) / 0.2:.2f}")
print(f"/api/track.gpx, {n} points: {float(gpx_s) * 1000:.0f} ms; ratio to 200 ms {float(gpx_s) / 0.2:.2f}")
print(f"database bytes per stored point: {int(db_bytes) / int(n):.1f}")
PY
