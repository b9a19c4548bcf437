#!/usr/bin/env bash
# roavik-hub start with a large address file: the time from exec to its first HTTP answer and
# its peak RSS, holding 1.5 million addresses (the file of bench/addresses_bench) against the
# same hub without address data, and the file's load alone (loadAddresses) as part of it.
# Usage: bench/addresses_hub_start.sh BUILD_DIR [RECORDS] [RUNS]
set -euo pipefail
build=${1:?usage: bench/addresses_hub_start.sh BUILD_DIR [RECORDS] [RUNS]}
records=${2:-1500000}
runs=${3:-3}
hub=$build/server/main/roavik-hub
work=$(mktemp -d "${TMPDIR:-/tmp}/hub-start.XXXXXX")
hub_pid=
cleanup() {
  if [ -n "$hub_pid" ]; then kill "$hub_pid" 2>/dev/null || true; wait "$hub_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset ROAVIK_GEOCODER_URL ROAVIK_GEOCODER_KEY

KEEP=1 "$build/bench/addresses_bench" "$records" "$work" >"$work/bench.txt"
file=$(ls "$work"/addresses-bench-*.json)
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start ADDRESSES: prints "seconds peak-KB" of one start.
start() {
  local ip hp t0 t1 kb
  ip=$(port) hp=$(port)
  t0=$(date +%s.%N)
  "$hub" -addresses "$1" -geocoder "" -ingest "127.0.0.1:$ip" -http "127.0.0.1:$hp" 2>"$work/hub.log" &
  hub_pid=$!
  until curl -fs -o /dev/null "http://127.0.0.1:$hp/api/location"; do
    kill -0 "$hub_pid" 2>/dev/null || { cat "$work/hub.log" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(date +%s.%N)
  kb=$(awk '/^VmHWM/{print $2}' "/proc/$hub_pid/status")
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=
  echo "$(echo "$t1 - $t0" | bc) $kb"
}

best_with=999 best_without=999 kb_with=0 kb_without=0
for ((i = 0; i < runs; i++)); do
  read -r t kb < <(start "$file")
  if awk "BEGIN{exit !($t < $best_with)}"; then best_with=$t; fi
  kb_with=$kb
  read -r t kb < <(start "")
  if awk "BEGIN{exit !($t < $best_without)}"; then best_without=$t; fi
  kb_without=$kb
done
size=$(stat -c %s "$file")
echo "roavik-hub start, $records addresses ($((size / 1000000)) MB file):"
printf '  with the addresses     %6.3f s to the first answer  %8d KB peak RSS\n' "$best_with" "$kb_with"
printf '  without address data   %6.3f s                      %8d KB\n' "$best_without" "$kb_without"
awk -v kb="$kb_with" -v base="$kb_without" -v size="$size" \
  'BEGIN{printf "  RSS for the addresses: %d KB = %.2fx of the file size\n", kb - base, (kb - base) * 1024 / size}'
sed -n 1,4p "$work/bench.txt"
