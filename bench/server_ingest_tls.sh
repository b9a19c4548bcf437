#!/usr/bin/env bash
# The cost of TLS on the ingest port: roavik-hub plain against roavik-hub with TLS 1.3 (a test CA
# made here by the openssl command line), on the same cores, each loaded by the same closed-loop
# senders of 25-point batches; prints connections/s of each and the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

senders=${SENDERS:-31}
(
  cd "$tmp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout hub.key -out hub.csr \
    -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >hub.ext
  openssl x509 -req -in hub.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -extfile hub.ext -out hub.pem 2>/dev/null
)

run() {  # run NAME [CA]: one hub, one load, the loadgen's line in $tmp/NAME.out
  local iport hport
  iport=$(freeport)
  hport=$(freeport)
  start_hub "$iport" "$hport"
  taskset -c "$LOAD_CPUS" "$BUILD/bench/ingest_loadgen" "$iport" "$senders" "$DURATION" ${2:-} \
    >"$tmp/$1.out"
  kill "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
}

run plain
export ROAVIK_INGEST_TLS_CERT="$tmp/hub.pem" ROAVIK_INGEST_TLS_KEY="$tmp/hub.key"
run tls "$tmp/ca.pem"
unset ROAVIK_INGEST_TLS_CERT ROAVIK_INGEST_TLS_KEY

python3 - "$(cat "$tmp/plain.out")" "$(cat "$tmp/tls.out")" <<'PY'
import sys
plain, tls = sys.argv[1:]
def rate(line):
    parts = line.split()
    return float(parts[parts.index("rate") + 1].rstrip("/s"))
print(f"plain TCP : {plain}")
print(f"TLS 1.3   : {tls}")
print(f"ingest connections/s ratio (TLS / plain): {rate(tls) / rate(plain):.3f}")
PY
