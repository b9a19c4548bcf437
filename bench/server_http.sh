#!/usr/bin/env bash
# HTTP: wrk against GET /api/location of roavik-hub (holding a position) and of nginx serving a
# static copy of the same bytes with the same headers; both on the same cores, wrk on others.
# nginx runs as its users tune it for static files (sendfile, tcp_nopush, tcp_nodelay, no etag,
# open_file_cache); the untuned nginx this bench measured against before runs beside it once, so
# the change of peer shows. Keep-alive with 64 connections, then the same with Connection: close.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

iport=$(freeport)
hport=$(freeport)
nport=$(freeport)
start_hub "$iport" "$hport"
echo '[{"Speed":13.4,"Timestamp":'"$(($(date +%s) * 1000))"',"Lat":32.2988,"LatErr":3.2,"Long":-90.1848,"LongErr":4.1,"Alt":85,"AltErr":7}]' |
  "$BUILD/tests/send_batch" 127.0.0.1 "$iport"
curl -fs "http://127.0.0.1:$hport/api/location" >"$tmp/location.json"

# start_nginx NAME PORT DIRECTIVES: an nginx of its own under $tmp/NAME serving the copy.
start_nginx() {
  local name=$1 port=$2 tuning=$3
  mkdir -p "$tmp/$name/logs"
  cat >"$tmp/$name/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/$name/nginx.pid;
error_log $tmp/$name/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  $tuning
  types { }
  server {
    listen 127.0.0.1:$port;
    location = /api/location {
      default_type application/json;
      add_header Cache-Control no-store;
      alias $tmp/location.json;
    }
  }
}
CONF
  taskset -c "$SERVER_CPUS" /usr/sbin/nginx -p "$tmp/$name" -c "$tmp/$name/nginx.conf" \
    -e "$tmp/$name/logs/error.log" &
  pids+=("$!")
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/api/location" >/dev/null && break
    sleep 0.1
  done
  cmp <(curl -fs "http://127.0.0.1:$port/api/location") "$tmp/location.json"
}
start_nginx nginx "$nport" \
  "sendfile on; tcp_nopush on; tcp_nodelay on; etag off; open_file_cache max=16; open_file_cache_valid 1s;"
uport=$(freeport)
start_nginx nginx-untuned "$uport" ""

run() {  # run PORT [wrk header args]: "requests/s p99-in-ms"
  local port=$1
  shift
  taskset -c "$LOAD_CPUS" wrk -t 4 -c 64 -d "${DURATION}s" --latency "$@" \
    "http://127.0.0.1:$port/api/location" >"$tmp/wrk.out"
  python3 - "$tmp/wrk.out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
m = re.search(r"\s99%\s+([\d.]+)(us|ms|s)\b", text)
scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", text)
print(f"{rps:.0f} {float(m.group(1)) * scale:.3f} {errors.group(0) if errors else ''}")
PY
}

# Rounds alternate between the two servers so a change in the machine's load hits both alike;
# the median round of each is reported.
ROUNDS=${ROUNDS:-3}
for mode in keep-alive close; do
  args=()
  [ "$mode" = close ] && args=(-H "Connection: close")
  : >"$tmp/ours" && : >"$tmp/theirs" && : >"$tmp/untuned"
  for _ in $(seq "$ROUNDS"); do
    run "$hport" "${args[@]}" >>"$tmp/ours"
    run "$nport" "${args[@]}" >>"$tmp/theirs"
    run "$uport" "${args[@]}" >>"$tmp/untuned"
  done
  python3 - "$mode" "$tmp/ours" "$tmp/theirs" "$tmp/untuned" <<'PY'
import statistics, sys
mode = sys.argv[1]
def load(path):
    rows = [line.split() for line in open(path) if line.strip()]
    rps = statistics.median(float(r[0]) for r in rows)
    p99 = statistics.median(float(r[1]) for r in rows)
    notes = sorted({" ".join(r[2:]) for r in rows if len(r) > 2})
    return rps, p99, notes
o_rps, o_p99, o_notes = load(sys.argv[2])
n_rps, n_p99, n_notes = load(sys.argv[3])
print(f"{mode:10s} roavik-hub {o_rps:9.0f} req/s p99 {o_p99:7.3f} ms | nginx {n_rps:9.0f} req/s p99 {n_p99:7.3f} ms"
      f" | ratio req/s {o_rps / n_rps:.3f}, p99 {o_p99 / n_p99:.3f}")
for n in o_notes:
    print(f"  roavik-hub: {n}")
for n in n_notes:
    print(f"  nginx: {n}")
u_rps, u_p99, _ = load(sys.argv[4])
print(f"{'':10s} against the untuned nginx {u_rps:9.0f} req/s p99 {u_p99:7.3f} ms:"
      f" ratio req/s {o_rps / u_rps:.3f}, p99 {o_p99 / u_p99:.3f}")
PY
done
