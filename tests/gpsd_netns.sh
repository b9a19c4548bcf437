#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so that it may use
# gpsd's fixed port 2947 without meeting a gpsd of the machine or another test.
# Exits 77 (ctest's skip code here) when no namespace can be made, saying why.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: private network namespace needs root (unshare --net); port 2947 is fixed" >&2
  exit 77
fi
if ! unshare --net true 2>/dev/null; then
  echo "SKIP: unshare --net is not permitted here; port 2947 is fixed, so this test cannot run" >&2
  exit 77
fi
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
