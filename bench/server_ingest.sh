#!/usr/bin/env bash
# Ingest throughput: roavik-hub against a bare epoll accept-read-one-frame-close server, both on
# the same cores, each loaded by 31 closed-loop senders of 25-point batches; also checks that
# the newest point sent is the one held, and reports RSS under the load. Then the acknowledged
# hand-over: connections/s with the ask against without, history off and on, and the time from
# the last byte written to the answer read (p50, p99).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

senders=31
bport=$(freeport)
taskset -c "$SERVER_CPUS" "$BUILD/bench/ingest_baseline" "$bport" 2>"$tmp/baseline.log" &
bpid=$!
pids+=("$bpid")
sleep 0.5
base=$(taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$bport" "$senders" "$DURATION")
kill "$bpid"

iport=$(freeport)
hport=$(freeport)
start_hub "$iport" "$hport"
idle=$(rss_kib "$hub_pid" VmRSS)
taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$iport" "$senders" "$DURATION" >"$tmp/hub.out" &
gen=$!
sleep $((DURATION / 2))
mid=$(rss_kib "$hub_pid" VmRSS)
wait "$gen"
ours=$(cat "$tmp/hub.out")
peak=$(rss_kib "$hub_pid" VmHWM)
held=$(curl -fs "http://127.0.0.1:$hport/api/location" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["point"]["Timestamp"] if d else 0)')

python3 - "$base" "$ours" "$held" "$idle" "$mid" "$peak" <<'PY'
import sys
base, ours, held, idle, mid, peak = sys.argv[1:]
def field(line, name):
    parts = line.split()
    return float(parts[parts.index(name) + 1].rstrip("/s"))
b, o = field(base, "rate"), field(ours, "rate")
newest = int(field(ours, "newest"))
print(f"baseline   : {base}")
print(f"roavik-hub : {ours}")
print(f"ingest connections/s ratio (roavik-hub / baseline): {o / b:.3f}  (target >= 0.85)")
print(f"newest point sent {newest}, held {held}: {'none lost' if int(held) == newest else 'MISMATCH'}")
print(f"roavik-hub RSS: idle {int(idle)/1024:.1f} MiB, under load {int(mid)/1024:.1f} MiB, peak {int(peak)/1024:.1f} MiB")
PY

# run_ack [-ack] -> the load generator's line against a fresh hub (history as ROAVIK_HISTORY says)
run_ack() {
  local iport hport
  iport=$(freeport)
  hport=$(freeport)
  start_hub "$iport" "$hport"
  taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$iport" "$senders" "$DURATION" "$@"
  kill -TERM "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
}
plain_off=$(run_ack)
ack_off=$(run_ack -ack)
export ROAVIK_HISTORY="$tmp/plain.db"
plain_on=$(run_ack)
export ROAVIK_HISTORY="$tmp/ack.db"
ack_on=$(run_ack -ack)
unset ROAVIK_HISTORY

python3 - "$plain_off" "$ack_off" "$plain_on" "$ack_on" <<'PY'
import sys
plain_off, ack_off, plain_on, ack_on = sys.argv[1:]
def field(line, name):
    parts = line.split()
    return float(parts[parts.index(name) + 1].rstrip("/s").rstrip("ms"))
for name, plain, ack in (("history off", plain_off, ack_off), ("history on", plain_on, ack_on)):
    print(f"{name}: without ask : {plain}")
    print(f"{name}: with ask    : {ack}")
    print(f"{name}: connections/s ratio (with ask / without): "
          f"{field(ack, 'rate') / field(plain, 'rate'):.3f}")
    print(f"{name}: last byte written to answer read: p50 {field(ack, 'p50'):.2f} ms, "
          f"p99 {field(ack, 'p99'):.2f} ms")
PY
