#!/usr/bin/env bash
# /api/location requests/s: the server with a geocoder holding 128 cache entries against the same
# server without any address source, in one run on the same cores. Both servers run at the same
# time on the same CPUs, each loaded by its own wrk (both wrk on the same other CPUs), so that a
# busy machine disturbs both alike; the median of ROUNDS such rounds is the figure.
# Usage: bench/geocoder_bench.sh [build dir, default build/dev] [seconds per round, default 10]
# SERVER_CPUS and WRK_CPUS (taskset lists) choose the cores; ROUNDS (default 5) the rounds.
# geocoder_view_bench gives the same comparison without the HTTP layer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
seconds=${2:-10}
server="$build/bench/geocoder_bench_server"
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }

cpus=$(nproc)
if [ "$cpus" -ge 4 ]; then
  server_cpus=${SERVER_CPUS:-0,1}
  wrk_cpus=${WRK_CPUS:-2,3}
else
  server_cpus=${SERVER_CPUS:-0}
  wrk_cpus=${WRK_CPUS:-$((cpus - 1))}
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts the server in mode $1 on port $2; waits until it is ready.
start() {
  local log
  log=$(mktemp)
  taskset -c "$server_cpus" "$server" "$1" "127.0.0.1:$2" 2>"$log" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$log" && break; sleep 0.1; done
  grep -q ready "$log" || { cat "$log" >&2; exit 1; }
  rm -f "$log"
}

none_port=$(free_port)
start none "$none_port"
geo_port=$(free_port)
start geocoder "$geo_port"

rps() { awk '/Requests\/sec/ {print $2}' "$1"; }

ratios=()
for r in $(seq "${ROUNDS:-5}"); do
  out_none=$(mktemp)
  out_geo=$(mktemp)
  taskset -c "$wrk_cpus" wrk -t1 -c16 -d"${seconds}s" "http://127.0.0.1:$none_port/api/location" \
    >"$out_none" &
  w1=$!
  taskset -c "$wrk_cpus" wrk -t1 -c16 -d"${seconds}s" "http://127.0.0.1:$geo_port/api/location" \
    >"$out_geo" &
  w2=$!
  wait "$w1" "$w2"
  none=$(rps "$out_none")
  geo=$(rps "$out_geo")
  rm -f "$out_none" "$out_geo"
  ratio=$(echo "$geo / $none" | bc -l)
  ratios+=("$ratio")
  printf 'round %d: no geocoder %s requests/s, geocoder %s requests/s, ratio %.3f\n' \
    "$r" "$none" "$geo" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g |
  awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
printf 'geocoder with 128 entries / no geocoder: %.3fx (median of %d rounds; servers on CPUs %s, wrk on %s)\n' \
  "$median" "${#ratios[@]}" "$server_cpus" "$wrk_cpus"
