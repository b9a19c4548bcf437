#!/usr/bin/env bash
# scripts/prepare-addresses on local extracts: each form of input (.osm, .osm.bz2, .osm.gz,
# .osm.pbf, a file URL and an http URL served on loopback) must give the same address file as
# importing the whole extract directly.
set -euo pipefail
hub=$1 script=$2 data=$3 work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work"
unset ROAVIK_GEOCODER_URL ROAVIK_GEOCODER_KEY
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

src=$data/queens-village-ny-small.osm
"$hub" -import-osm "$src" -addresses direct.json 2>/dev/null
cp "$src" extract.osm
bzip2 -c "$src" > extract.osm.bz2
gzip -c "$src" > extract.osm.gz
osmium cat --no-progress "$src" -o extract.osm.pbf -O

server_pid=
cleanup() { if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
python3 -u -m http.server --bind 127.0.0.1 0 > http.log 2>&1 &
server_pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' http.log | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "http server did not start"

for input in extract.osm extract.osm.bz2 extract.osm.gz extract.osm.pbf "file://$work/extract.osm.bz2" \
             "http://127.0.0.1:$port/extract.osm.pbf"; do
  out=out-$(echo "$input" | tr -c 'a-z0-9.\n' _).json
  if ! "$script" -hub "$hub" -addresses "sub/$out" "$input" 2> log.txt; then
    fail "$input: exit status $?: $(cat log.txt)"
    continue
  fi
  grep -q "Saved 1004 local addresses to sub/$out" log.txt || fail "$input: $(cat log.txt)"
  cmp -s direct.json "sub/$out" || fail "$input: address file differs from the direct import"
done

# The default output path, as the server's "Local address data missing" line expects it.
"$script" -hub "$hub" extract.osm 2>/dev/null
cmp -s direct.json data/mississippi-addresses.json || fail "default output path"

expect_status() {
  local want=$1; shift
  local status=0
  "$script" -hub "$hub" "$@" 2> log.txt || status=$?
  [ "$status" = "$want" ] || fail "$*: exit status $status, want $want: $(cat log.txt)"
}
expect_status 1 missing.osm
expect_status 2 extract.txt
expect_status 2 -bogus extract.osm
expect_status 1 "http://127.0.0.1:$port/missing.osm"
ls -A sub | grep -q '^\.addresses-' && fail "temporary file left behind"

# -h lists the usage on standard output and succeeds.
status=0
"$script" -h > usage.txt 2> log.txt || status=$?
[ "$status" = 0 ] || fail "-h: exit status $status, want 0"
grep -q '^Usage: .*prepare-addresses \[-addresses FILE\]' usage.txt || fail "-h: $(cat usage.txt)"
[ ! -s log.txt ] || fail "-h wrote to standard error: $(cat log.txt)"

# Without a built roavik-hub the message says how to build one. A copy of the script in a tree
# without build/ and a PATH without roavik-hub stand for a fresh clone.
mkdir -p tree/scripts && cp "$script" tree/scripts/
if ! PATH=/usr/bin:/bin command -v roavik-hub >/dev/null; then
  status=0
  env -u ROAVIK_HUB PATH=/usr/bin:/bin tree/scripts/prepare-addresses extract.osm 2> log.txt || status=$?
  [ "$status" = 1 ] || fail "no roavik-hub: exit status $status, want 1"
  grep -q 'cmake --build --preset dev --target roavik-hub' log.txt || fail "no roavik-hub: $(cat log.txt)"
fi

exit $failed
