#!/usr/bin/env bash
# /api/location requests/s: the server with a geocoder holding 128 cache entries against the same
# server without any address source, one after the other on the same cores, in one run.
# Usage: bench/geocoder_bench.sh [build dir, default build/dev] [seconds per round, default 10]
# geocoder_view_bench gives the same comparison without the HTTP layer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
seconds=${2:-10}
server="$build/bench/geocoder_bench_server"
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }

# SERVER_CPUS and WRK_CPUS choose other cores (taskset lists) on a busy machine.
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

# Prints wrk's requests per second for one mode.
round() {
  local mode=$1 port pid log rps
  port=$(free_port)
  log=$(mktemp)
  taskset -c "$server_cpus" "$server" "$mode" "127.0.0.1:$port" 2>"$log" &
  pid=$!
  for _ in $(seq 100); do grep -q ready "$log" && break; sleep 0.1; done
  grep -q ready "$log" || { cat "$log" >&2; kill "$pid"; exit 1; }
  rps=$(taskset -c "$wrk_cpus" wrk -t2 -c32 -d"${seconds}s" "http://127.0.0.1:$port/api/location" |
    awk '/Requests\/sec/ {print $2}')
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
  echo "$rps"
}

declare -A total=([none]=0 [geocoder]=0)
# Alternate the two so that drift of the machine hits both alike.
for r in 1 2 3; do
  for mode in none geocoder; do
    rps=$(round "$mode")
    echo "round $r $mode: $rps requests/s"
    total[$mode]=$(echo "${total[$mode]} + $rps" | bc -l)
  done
done
ratio=$(echo "${total[geocoder]} / ${total[none]}" | bc -l)
printf 'geocoder with 128 entries / no geocoder: %.3fx (server on CPUs %s, wrk on %s)\n' \
  "$ratio" "$server_cpus" "$wrk_cpus"
