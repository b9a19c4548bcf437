# Shared by the roavik-hub benchmark scripts (sourced).
BUILD=${BUILD:-build/release}
SERVER_CPUS=${SERVER_CPUS:-0,1}  # the server under test and its baseline
LOAD_CPUS=${LOAD_CPUS:-2-7}      # the load generator
DURATION=${DURATION:-10}

if [ -z "${NO_BUILD:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 4 --target roavik-hub send_batch ingest_loadgen ingest_baseline
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers started by root read files as nobody
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

freeport() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# start_hub INGEST_PORT HTTP_PORT: roavik-hub on the server cores, without address data.
start_hub() {
  taskset -c "$SERVER_CPUS" "$BUILD/server/main/roavik-hub" -ingest "127.0.0.1:$1" \
    -http "127.0.0.1:$2" -addresses "" 2>>"$tmp/hub.log" &
  hub_pid=$!
  pids+=("$hub_pid")
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$2/api/location" >/dev/null && return 0
    sleep 0.1
  done
  echo "roavik-hub did not start" >&2
  cat "$tmp/hub.log" >&2
  return 1
}

# rss_kib PID FIELD: VmRSS or VmHWM of a process in KiB.
rss_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
