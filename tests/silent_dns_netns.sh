#!/usr/bin/env bash
# Runs a command in private mount and network namespaces where /etc/resolv.conf names only
# 127.0.0.1, so the command can answer (or not answer) DNS itself on loopback; /etc/hosts and
# the rest of the machine's files stay as they are. Exits 77 (ctest's skip) when no namespace
# can be made, saying why.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: private mount and network namespaces need root" >&2
  exit 77
fi
if ! unshare --mount --net true 2>/dev/null; then
  echo "SKIP: unshare --mount --net is not permitted here" >&2
  exit 77
fi
conf=$(mktemp /tmp/roavik-resolv-XXXXXX)
trap 'rm -f "$conf"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' >"$conf"
# Not exec: the trap removes the file once the namespace's command has ended.
unshare --mount --net -- bash -c \
  'mount --bind "$0" /etc/resolv.conf && ip link set lo up && exec "$@"' "$conf" "$@"
