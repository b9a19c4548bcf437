#!/usr/bin/env bash
# Idle RSS of roavik-hub without an address file, against the 8 MiB target.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/server_common.sh

start_hub "$(freeport)" "$(freeport)"
sleep 1
rss=$(rss_kib "$hub_pid" VmRSS)
python3 -c "import sys; r=int(sys.argv[1]); print(f'idle RSS {r/1024:.2f} MiB, ratio to the 8 MiB target {r/8192:.3f}')" "$rss"
