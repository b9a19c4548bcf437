#!/usr/bin/env bash
# Ingest throughput: roavik-hub against a bare epoll accept-read-one-frame-close server, both on
# the same cores, each loaded by 31 closed-loop senders of 25-point batches; also checks that
# the newest point sent is the one held, and reports RSS under the load.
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
