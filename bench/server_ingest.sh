#!/usr/bin/env bash
# Ingest throughput: roavik-hub against a bare epoll accept-read-one-frame-close server, both on
# the same cores, each loaded by 31 closed-loop senders of 25-point batches: the bare server with
# one loop, and with one loop per server core (SO_REUSEPORT) as such servers are tuned; checks that
# the newest point sent is the one held, and reports RSS under the load. Then the acknowledged
# hand-over: connections/s with the ask against without, history off and on, and the time from
# the last byte written to the answer read (p50, p99).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

senders=31
# cpu_ticks PID: user + system time of a process in clock ticks
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# run_baseline LOOPS -> the load generator's line against the bare server
run_baseline() {
  local bport bpid
  bport=$(freeport)
  taskset -c "$SERVER_CPUS" "$BUILD/bench/ingest_baseline" "$bport" "$1" 2>>"$tmp/baseline.log" &
  bpid=$!
  pids+=("$bpid")
  sleep 0.5
  taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$bport" "$senders" "$DURATION"
  kill "$bpid"
}
base=$(run_baseline 1)
loops=$(awk -F, '{n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n}' <<<"$SERVER_CPUS")
base2=$(run_baseline "$loops")

iport=$(freeport)
hport=$(freeport)
start_hub "$iport" "$hport"
idle=$(rss_kib "$hub_pid" VmRSS)
cpu0=$(cpu_ticks "$hub_pid")
taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$iport" "$senders" "$DURATION" >"$tmp/hub.out" &
gen=$!
sleep $((DURATION / 2))
mid=$(rss_kib "$hub_pid" VmRSS)
wait "$gen"
ours=$(cat "$tmp/hub.out")
cpu=$(($(cpu_ticks "$hub_pid") - cpu0))
peak=$(rss_kib "$hub_pid" VmHWM)
held=$(curl -fs "http://127.0.0.1:$hport/api/location" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["point"]["Timestamp"] if d else 0)')

python3 - "$base" "$base2" "$loops" "$ours" "$held" "$idle" "$mid" "$peak" "$cpu" "$(getconf CLK_TCK)" <<'PY'
import sys
base, base2, loops, ours, held, idle, mid, peak, cpu, tck = sys.argv[1:]
def field(line, name):
    parts = line.split()
    return float(parts[parts.index(name) + 1].rstrip("/s"))
b, b2, o = field(base, "rate"), field(base2, "rate"), field(ours, "rate")
newest = int(field(ours, "newest"))
print(f"baseline, 1 loop   : {base}")
print(f"baseline, {loops} loops  : {base2}")
print(f"roavik-hub         : {ours}")
print(f"ingest connections/s ratio (roavik-hub / baseline with 1 loop): {o / b:.3f}")
print(f"ingest connections/s ratio (roavik-hub / baseline with {loops} loops): {o / b2:.3f}  (target >= 0.85)")
print(f"newest point sent {newest}, held {held}: {'none lost' if int(held) == newest else 'MISMATCH'}")
print(f"roavik-hub CPU (user + system) per 1000 batches of 25 points: "
      f"{int(cpu) / int(tck) * 1000 / field(ours, 'connections') * 1000:.1f} ms")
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
