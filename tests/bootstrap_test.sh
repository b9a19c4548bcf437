#!/usr/bin/env bash
# Runs scripts/bootstrap against stub apt-get, apt-mark, dpkg-query, id and sudo that come first
# on PATH and record every call, so no package is touched.
set -uo pipefail
bootstrap=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# Each stub reads its answers from files beside bin/, so they survive the stub sudo's clean
# environment.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
echo "apt-get $* [frontend=${DEBIAN_FRONTEND:-}]" >>"$d/log"
if [ "$1" = -s ]; then
  echo "NOTE: This is only a simulation!"
  for p in $(cat "$d/removals"); do echo "Remv $p [1.0-1]"; done
  echo "Inst libboost1.81-dev (1.81.0-5 Debian:12/stable [amd64])"
fi
exit 0
STUB
cat >"$work/bin/apt-mark" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
echo "apt-mark $*" >>"$d/log"
cat "$d/auto"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
for p in "$@"; do :; done
if grep -qxF -- "$p" "$d/missing"; then
  echo "dpkg-query: no packages found matching $p" >&2
  exit 1
fi
printf 'install ok installed'
STUB
cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
if [ "$1" = -u ]; then cat "$d/uid"; else exec /usr/bin/id "$@"; fi
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
echo "sudo $*" >>"$d/log"
exec env -i PATH="$PATH" "$@"
STUB
cat >"$work/bin/dpkg-deb" <<'STUB'
#!/usr/bin/env bash
d=$(dirname "$0")/..
echo "dpkg-deb $*" >>"$d/log"
mkdir -p "$3/usr/include/osmium"
STUB
chmod +x "$work/bin/"*

# The libosmium headers are already unpacked unless a case removes them.
osmium_version=$(sed -n 's/^osmium_version=//p' "$bootstrap")
reset_deps() {
  rm -rf "$work/deps"
  mkdir -p "$work/deps/libosmium"
  echo "$osmium_version" >"$work/deps/libosmium/.version"
}

failures=0 passes=0
fail() {
  echo "FAIL [$case]: $*"
  echo "--- output"; cat "$work/out"; echo "--- calls"; cat "$work/log"
  failures=$((failures + 1))
}

# run NAME UID MISSING REMOVALS AUTO CI: lays out the stubs' answers and runs the script.
run() {
  case=$1
  echo "$2" >"$work/uid"
  printf '%s\n' $3 >"$work/missing"
  echo "$4" >"$work/removals"
  printf '%s\n' $5 >"$work/auto"
  : >"$work/log"
  [ "${keep_deps:-}" ] || reset_deps
  local ci=(-u CI)
  [ -n "$6" ] && ci=(CI="$6")
  env "${ci[@]}" ROAVIK_DEPS="$work/deps" PATH="$work/bin:$PATH" bash "$bootstrap" ${args:-} \
    >"$work/out" 2>&1
  status=$?
}

calls() { grep -c -- "$1" "$work/log"; }

# Nothing missing: no apt call of any kind.
run present 0 "" "" "" ""
[ $status -eq 0 ] || fail "exit $status"
grep -q 'all packages present' "$work/out" || fail "no 'all packages present'"
[ -s "$work/log" ] && fail "unexpected calls"
[ $failures -eq 0 ] && passes=$((passes + 1))

# A package the user installed by hand would go: stop, name it, install nothing.
for auto in "" "libboost1x74-dev libboost1.74-dev-doc"; do
  before=$failures
  run "manual removal, auto list '$auto'" 0 "libboost1.81-dev" "libboost1.74-dev" "$auto" ""
  [ $status -ne 0 ] || fail "exit 0"
  grep -q '^  libboost1.74-dev$' "$work/out" || fail "removal not named"
  grep -q 'CI=1' "$work/out" || fail "no way forward given"
  [ "$(calls 'apt-get install')" -eq 0 ] || fail "installed anyway"
  [ "$(calls 'apt-get -s install --no-install-recommends libboost1.81-dev')" -eq 1 ] ||
    fail "no simulation"
  [ $failures -eq $before ] && passes=$((passes + 1))
done

# With CI set, or when apt installed the package itself, apt may replace it.
for c in "CI:libfoo:true" "auto:libfoo libboost1.74-dev:"; do
  IFS=: read -r name auto ci <<<"$c"
  before=$failures
  run "$name" 0 "libboost1.81-dev gpsd" "libboost1.74-dev" "$auto" "$ci"
  [ $status -eq 0 ] || fail "exit $status"
  [ "$(calls 'apt-get update')" -eq 1 ] || fail "update not run exactly once"
  [ "$(calls 'apt-get install -y -qq --no-install-recommends libboost1.81-dev gpsd \[frontend=noninteractive\]')" -eq 1 ] ||
    fail "not one install call with both packages"
  [ "$(calls 'apt-get')" -eq 3 ] || fail "apt-get called other than update, simulate, install"
  [ "$(calls sudo)" -eq 0 ] || fail "sudo used as root"
  [ $failures -eq $before ] && passes=$((passes + 1))
done

# Not root: every apt-get goes through sudo, and the front end setting survives it.
before=$failures
run "non-root" 1000 "libboost1.81-dev" "" "" ""
[ $status -eq 0 ] || fail "exit $status"
[ "$(calls '^sudo .*apt-get')" -eq 3 ] || fail "apt-get not run through sudo"
[ "$(calls '^apt-get install -y .*\[frontend=noninteractive\]')" -eq 1 ] ||
  fail "front end lost through sudo"
[ "$(calls 'apt-mark')" -eq 0 ] || fail "apt-mark asked with nothing to remove"
[ $failures -eq $before ] && passes=$((passes + 1))

# The libosmium headers missing, or of another version: fetched through apt and unpacked, once.
for stamp in none 2.18.0-1; do
  before=$failures
  reset_deps
  if [ "$stamp" = none ]; then rm -rf "$work/deps/libosmium"; else echo "$stamp" >"$work/deps/libosmium/.version"; fi
  keep_deps=1 run "osmium headers $stamp" 0 "" "" "" ""
  [ $status -eq 0 ] || fail "exit $status"
  [ "$(calls "apt-get download -qq libosmium2-dev=$osmium_version")" -eq 1 ] || fail "not fetched once"
  [ "$(calls 'dpkg-deb -x')" -eq 1 ] || fail "not unpacked"
  [ "$(cat "$work/deps/libosmium/.version")" = "$osmium_version" ] || fail "no version stamp"
  [ -d "$work/deps/libosmium/usr/include/osmium" ] || fail "headers not in place"
  [ "$(calls 'apt-get install')" -eq 0 ] || fail "installed a package"
  # Run again: nothing to do.
  keep_deps=1 run "osmium headers $stamp again" 0 "" "" "" ""
  [ -s "$work/log" ] && fail "calls on the second run"
  [ $failures -eq $before ] && passes=$((passes + 1))
done

# --build-only: only the build's packages are looked at and installed, and no npm package.
before=$failures
args=--build-only run "build only" 0 "libboost1.81-dev gpsd chromium" "" "" ""
[ $status -eq 0 ] || fail "exit $status"
[ "$(calls 'apt-get install -y -qq --no-install-recommends libboost1.81-dev \[frontend=noninteractive\]')" -eq 1 ] ||
  fail "not one install call of the build package alone"
grep -q 'npm' "$work/out" && fail "npm packages handled"
args=--bogus run "unknown option" 0 "" "" "" ""
[ $status -eq 2 ] || fail "exit $status for an unknown option"
[ -s "$work/log" ] && fail "calls after an unknown option"
[ $failures -eq $before ] && passes=$((passes + 1))

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
