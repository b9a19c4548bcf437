#!/usr/bin/env bash
# The Debian packages end to end: build them, lintian them, install them into a minimal Debian 12
# root made by mmdebstrap (and remove and purge them again), and boot that root with
# systemd-nspawn to watch the services run. One step per call:
#
#   package_test.sh debs   BUILD OUT      cpack in BUILD, the .deb files into OUT
#   package_test.sh lintian OUT
#   package_test.sh root   CACHE          the root's tarball, made once and kept in CACHE
#   package_test.sh install OUT CACHE WORK SRC
#   package_test.sh boot   OUT CACHE WORK SRC SEND_BATCH
#
# Steps that cannot run here (not root, no mmdebstrap, no booting container) exit 77: skipped.
set -euo pipefail

step=$1
shift
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root (packages are installed into a root tree)"; }

# Everything the two packages and the tests need, fetched once: the packages' dependencies (so
# installing needs no network), systemd to boot, gpsd for the collector, osmium for the address
# import.
root_packages=systemd,systemd-sysv,dbus,init-system-helpers,libcurl4,libboost-url1.81.0,libdeflate0,libexpat1,libfmt9,gpsd,osmium-tool
tarball() { echo "$1/debian12-$(echo "$root_packages" | sha256sum | cut -c1-12).tar"; }

# A fresh copy of the root in $1 from the cached tarball.
unpack() {
  rm -rf --one-file-system "$1"
  mkdir -p "$1"
  tar -C "$1" -xf "$2"
}

case "$step" in
debs)
  build=$1 out=$2
  rm -rf "$out"
  mkdir -p "$(dirname "$out")"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || {
    cat "$out.log"
    fail "cpack"
  }
  for p in roavik-hub roavik; do
    deb=$(ls "$out"/${p}_*.deb)
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
    dpkg-deb -f "$deb" Package Version Depends Recommends
  done
  # The version comes from the project alone: package, changelog and -h agree.
  version=$(dpkg-deb -f "$out"/roavik-hub_*.deb Version)
  dpkg-deb --fsys-tarfile "$out"/roavik-hub_*.deb |
    tar -xO ./usr/share/doc/roavik-hub/changelog.Debian.gz | gzip -dc | head -n 1 |
    grep -qF "roavik ($version)" || fail "changelog does not start with version $version"
  hub=$(ls "$out"/roavik-hub_*.deb)
  dpkg-deb -f "$hub" Depends | grep -q 'libcurl4' || fail "roavik-hub does not depend on libcurl4"
  dpkg-deb -f "$hub" Recommends | grep -q 'osmium-tool' || fail "roavik-hub lacks Recommends"
  dpkg-deb -f "$out"/roavik_*.deb Recommends | grep -qx 'gpsd' || fail "roavik lacks Recommends"
  ;;

lintian)
  out=$1
  command -v lintian >/dev/null || skip "lintian is not installed"
  # initial-upload-closes-no-bugs: these packages are not uploaded to Debian, so there is no
  # ITP bug for the first changelog entry to close. Every other warning fails the test.
  report=$(lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs \
    "$out"/*.deb 2>&1) || {
    echo "$report"
    fail "lintian"
  }
  echo "$report" | grep -v '^running with root privileges' || true
  echo "lintian: no errors, no warnings beyond initial-upload-closes-no-bugs"
  ;;

root)
  cache=$1
  need_root
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
  tar=$(tarball "$cache")
  if [ -s "$tar" ]; then
    echo "root: cached $tar"
    exit 0
  fi
  mkdir -p "$cache"
  # The machine's own apt sources name the mirror; none found leaves mmdebstrap its default.
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -s "$f" ] && grep -q bookworm "$f"; then sources+=("$f"); fi
  done
  # Older roots go; mmdebstrap picks the output format from the name's ending.
  rm -rf "$cache"/*.tar "$cache/partial"
  mkdir -p "$cache/partial"
  mmdebstrap --quiet --variant=apt --include="$root_packages" bookworm "$cache/partial/root.tar" \
    "${sources[@]}" </dev/null || fail "mmdebstrap"
  mv "$cache/partial/root.tar" "$tar"
  rmdir "$cache/partial"
  echo "root: made $tar ($(stat -c %s "$tar") bytes)"
  ;;

install)
  out=$1 cache=$2 work=$3 src=$4
  need_root
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a mount namespace here (a container without CAP_SYS_ADMIN?)"
  tar=$(tarball "$cache")
  [ -s "$tar" ] || skip "no root tarball (the root step was skipped)"
  root=$work/root
  trap 'rm -rf --one-file-system "$work"' EXIT
  unpack "$root" "$tar"
  mkdir -p "$root/tmp/debs"
  cp "$out"/*.deb "$root/tmp/debs/"
  # Everything the root holds, beside the package manager's own books and the scratch space.
  listing() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./sys -o -path ./run \
      -o -path ./tmp -o -path ./var/lib/dpkg -o -path ./var/log -o -path ./var/cache \
      -o -path ./var/lib/apt \) -prune -o -print | sort)
  }
  listing >"$work/before.txt"
  # A private mount namespace: /proc and /dev inside the root vanish with it.
  in_root() {
    unshare --mount --propagation private -- sh -c '
      root=$1; shift
      mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"' \
      sh "$root" "$@"
  }
  debs=$(cd "$root" && ls tmp/debs/roavik-hub_*.deb tmp/debs/roavik_*.deb | sed 's|^|/|')
  # shellcheck disable=SC2086 # two plain paths
  in_root apt-get install -y -q --no-install-recommends $debs >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    fail "apt-get install"
  }
  in_root roavik-hub -h >"$work/hub-h.txt" 2>&1 || true
  # The installed hub prints the very listing of the build tree's golden test.
  diff -u "$src/tests/server_cli/usage.txt" "$work/hub-h.txt" || fail "roavik-hub -h"
  in_root roavik -h >"$work/roavik-h.txt" 2>&1 || true
  grep -q '^Usage of roavik:' "$work/roavik-h.txt" || { cat "$work/roavik-h.txt"; fail "roavik -h"; }
  in_root roavik-prepare-addresses -h >"$work/prep-h.txt" 2>&1 || true
  grep -q '/var/lib/roavik-hub/addresses.json' "$work/prep-h.txt" ||
    { cat "$work/prep-h.txt"; fail "roavik-prepare-addresses -h"; }
  # Installed the Debian way: enabled for the next boot.
  [ -L "$root/etc/systemd/system/multi-user.target.wants/roavik-hub.service" ] ||
    fail "roavik-hub.service is not enabled"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/roavik.service" ] ||
    fail "roavik.service is not enabled"
  echo "installed: both -h listings print; both units enabled"
  # The installed units as systemd reads them, and their exposure (the tool's scale is 0-100,
  # shown as 0.0-10.0): a change that loosens the sandboxing fails here.
  # The root has no man-db; that the pages exist is lintian's part.
  in_root systemd-analyze verify --man=no /lib/systemd/system/roavik-hub.service \
    /lib/systemd/system/roavik.service || fail "systemd-analyze verify"
  for unit in roavik-hub roavik; do
    in_root systemd-analyze security --offline=true --threshold=15 \
      "/lib/systemd/system/$unit.service" >"$work/security.txt" 2>&1 ||
      { cat "$work/security.txt"; fail "$unit.service is exposed above 1.5"; }
    echo "$unit.service: $(grep 'Overall exposure' "$work/security.txt" | sed 's/.*: //')"
  done

  in_root apt-get remove -y -q roavik-hub roavik >>"$work/apt.log" 2>&1 || fail "apt-get remove"
  [ ! -e "$root/usr/bin/roavik-hub" ] && [ ! -e "$root/usr/bin/roavik" ] ||
    fail "programs left after remove"
  [ -e "$root/etc/default/roavik-hub" ] || fail "remove took the configuration"
  in_root apt-get purge -y -q roavik-hub roavik >>"$work/apt.log" 2>&1 || fail "apt-get purge"
  listing >"$work/after.txt"
  if ! diff -u "$work/before.txt" "$work/after.txt"; then
    fail "purge left files behind (lines with +)"
  fi
  in_root dpkg-query -W roavik-hub roavik >/dev/null 2>&1 && fail "packages still known to dpkg"
  echo "removed and purged: the root holds exactly what it held before"
  ;;

boot)
  out=$1 cache=$2 work=$3 src=$4 send_batch=$5
  need_root
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"
  tar=$(tarball "$cache")
  [ -s "$tar" ] || skip "no root tarball (the root step was skipped)"
  root=$work/root
  nspawn_pid=
  cleanup() {
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
      # SIGTERM asks the container to power off; a container that hangs is killed.
      kill -TERM "$nspawn_pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.3; done
      kill -KILL "$nspawn_pid" 2>/dev/null || true
      wait "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf --one-file-system "$work"
  }
  trap cleanup EXIT
  unpack "$root" "$tar"
  mkdir -p "$root/root/debs"
  cp "$out"/*.deb "$root/root/debs/"
  cp "$src/testdata/osm/queens-village-ny-small.osm" "$root/root/"
  # No gpsd at first: the collector must keep coming back until one runs.
  ln -sf /dev/null "$root/etc/systemd/system/gpsd.socket"
  ln -sf /dev/null "$root/etc/systemd/system/gpsd.service"
  # The container's own network namespace: its ports are its own, only loopback exists.
  systemd-nspawn --quiet --boot --register=no --keep-unit --private-network \
    --machine="roavik-test-$$" -D "$root" >"$work/console.log" 2>&1 </dev/null &
  nspawn_pid=$!
  leader=
  for _ in $(seq 100); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    leader=$(ps -o pid= --ppid "$nspawn_pid" | head -n 1 | tr -d ' ' || true)
    [ -n "$leader" ] && break
    sleep 0.2
  done
  in_ct() { nsenter -t "$leader" -m -u -i -n -p -- /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
  booted=
  if [ -n "$leader" ]; then
    for _ in $(seq 120); do
      state=$(in_ct systemctl is-system-running 2>/dev/null || true)
      case "$state" in running | degraded) booted=1; break ;; esac
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
  fi
  if [ -z "$booted" ]; then
    echo "--- container console:"
    tail -n 20 "$work/console.log" || true
    skip "systemd-nspawn cannot boot a container on this machine; install/remove was tested without it"
  fi
  echo "booted: $(in_ct systemctl is-system-running 2>/dev/null || true)"

  wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
    local limit=$1 what=$2
    shift 2
    for _ in $(seq $((limit * 2))); do
      if "$@" >/dev/null 2>&1; then return 0; fi
      sleep 0.5
    done
    in_ct systemctl --no-pager status roavik-hub roavik 2>&1 | tail -n 40 || true
    fail "$what"
  }
  restarts() { in_ct systemctl show -P NRestarts "$1"; }
  hub_get() { nsenter -t "$leader" -n -- curl -fsS --max-time 5 "http://127.0.0.1:8080$1"; }

  # Installing starts both services (postinst), as on a real machine.
  debs=$(cd "$root" && ls root/debs/roavik-hub_*.deb root/debs/roavik_*.deb | sed 's|^|/|')
  # shellcheck disable=SC2086 # two plain paths
  in_ct apt-get install -y -q --no-install-recommends $debs >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    fail "apt-get install in the booted container"
  }
  wait_for 30 "roavik-hub did not become active (READY)" in_ct systemctl is-active roavik-hub
  [ "$(hub_get /api/location)" = null ] || fail "the hub does not answer /api/location"
  echo "hub: active after READY, answers on :8080"

  # The collector ends with status 1 while no gpsd listens, and is restarted each time.
  wait_for 40 "the collector was not restarted without gpsd" \
    sh -c "[ \$(nsenter -t $leader -m -p systemctl show -P NRestarts roavik) -ge 2 ]"
  echo "collector: restarted $(restarts roavik) times without gpsd"
  rm -f "$root/etc/systemd/system/gpsd.socket" "$root/etc/systemd/system/gpsd.service"
  in_ct systemctl daemon-reload
  in_ct systemctl start gpsd.socket
  # Once gpsd listens the collector stays connected: no further restarts for a while.
  wait_for 30 "the collector did not settle once gpsd ran" in_ct systemctl is-active gpsd.service
  settled=$(restarts roavik)
  sleep 8
  now=$(restarts roavik)
  [ "$now" -le $((settled + 1)) ] || fail "the collector kept restarting with gpsd ($settled -> $now)"
  in_ct systemctl is-active roavik >/dev/null || fail "the collector is not active with gpsd"
  echo "collector: settled with gpsd (restarts $settled -> $now)"

  # A batch into the hub's ingest port shows on the map document.
  stamp=$(($(date +%s) * 1000 - 1000))
  echo "[{\"Lat\":40.7,\"Long\":-73.7,\"Timestamp\":$stamp,\"Speed\":1}]" |
    nsenter -t "$leader" -n -- "$send_batch" 127.0.0.1 2948 || fail "send_batch"
  wait_for 10 "the batch did not reach the map document" \
    sh -c "nsenter -t $leader -n -- curl -fsS http://127.0.0.1:8080/api/location | grep -q 40.7"

  # One edited file turns on the health route.
  in_ct sh -c 'echo ROAVIK_METRICS=1 >> /etc/default/roavik-hub && systemctl restart roavik-hub'
  wait_for 30 "roavik-hub did not come back after restart" in_ct systemctl is-active roavik-hub
  wait_for 10 "/healthz did not answer ok" sh -c \
    "[ \"\$(nsenter -t $leader -n -- curl -fsS http://127.0.0.1:8080/healthz)\" = ok ]"
  echo "hub: /healthz ok after editing /etc/default/roavik-hub"

  # The address file, imported as the service's user, loads after a restart.
  in_ct roavik-prepare-addresses /root/queens-village-ny-small.osm >"$work/prepare.log" 2>&1 || {
    cat "$work/prepare.log"
    fail "roavik-prepare-addresses"
  }
  in_ct systemctl restart roavik-hub
  wait_for 30 "roavik-hub did not load the prepared address file" sh -c \
    "nsenter -t $leader -n -- curl -fsS http://127.0.0.1:8080/metrics | grep -qx 'roavik_addresses 1004'"
  echo "addresses: prepared as the service's user and loaded (1004)"

  # systemctl kill ends the hub by a signal; it comes back by itself. Only the main process is
  # signalled: on hosts with the legacy cgroup layout, listing the unit's other processes fails
  # inside the container ("auxiliary processes: Input/output error").
  before=$(restarts roavik-hub)
  in_ct systemctl kill --kill-who=main roavik-hub
  wait_for 30 "roavik-hub did not come back after systemctl kill" sh -c \
    "[ \$(nsenter -t $leader -m -p systemctl show -P NRestarts roavik-hub) -gt $before ] &&
     nsenter -t $leader -m -p systemctl is-active roavik-hub"
  wait_for 10 "the restarted hub does not answer" sh -c \
    "nsenter -t $leader -n -- curl -fsS http://127.0.0.1:8080/api/location"
  echo "hub: back after systemctl kill (restarts $before -> $(restarts roavik-hub))"

  # A hub that stops turning misses its heartbeats and is restarted by the watchdog (shortened
  # here by a runtime drop-in, so the test need not wait the shipped 30 s).
  in_ct sh -c 'mkdir -p /run/systemd/system/roavik-hub.service.d &&
    printf "[Service]\nWatchdogSec=4s\n" >/run/systemd/system/roavik-hub.service.d/watchdog.conf &&
    systemctl daemon-reload && systemctl restart roavik-hub'
  wait_for 30 "roavik-hub did not start with the short watchdog" in_ct systemctl is-active roavik-hub
  before=$(restarts roavik-hub)
  in_ct systemctl kill --kill-who=main --signal=SIGSTOP roavik-hub
  wait_for 40 "the watchdog did not restart a stopped hub" sh -c \
    "[ \$(nsenter -t $leader -m -p systemctl show -P NRestarts roavik-hub) -gt $before ] &&
     nsenter -t $leader -m -p systemctl is-active roavik-hub"
  # journald may write the manager's line a moment after the restart.
  wait_for 15 "no watchdog timeout in the hub's journal" sh -c \
    "nsenter -t $leader -m -p journalctl -u roavik-hub --no-pager | grep -q 'Watchdog timeout'"
  echo "hub: restarted by the watchdog when its loop stopped"
  in_ct sh -c 'rm -r /run/systemd/system/roavik-hub.service.d && systemctl daemon-reload'

  # The example drop-in lets the hub serve the map on port 80.
  in_ct sh -c 'install -D -m 644 /usr/share/doc/roavik-hub/examples/low-port.conf \
      /etc/systemd/system/roavik-hub.service.d/low-port.conf &&
    sed -i "s/-http :8080/-http :80/" /etc/default/roavik-hub &&
    systemctl daemon-reload && systemctl restart roavik-hub'
  wait_for 30 "the hub did not serve on port 80 with the low-port drop-in" sh -c \
    "[ \"\$(nsenter -t $leader -n -- curl -fsS http://127.0.0.1:80/healthz)\" = ok ]"
  echo "hub: serves on port 80 with the example drop-in"
  # The drop-in is the administrator's file, not the package's: it goes by hand.
  in_ct sh -c 'rm -r /etc/systemd/system/roavik-hub.service.d && systemctl daemon-reload'

  # Purge in the running system stops the services and leaves no file of theirs.
  in_ct apt-get purge -y -q roavik-hub roavik >>"$work/apt.log" 2>&1 || fail "apt-get purge"
  left=$(in_ct find / -xdev \( -path /proc -o -path /root/debs -o -path /sys \) -prune -o \
    -name '*roavik*' -print | grep -v '^/root/' || true)
  [ -z "$left" ] || fail "purge left: $left"
  in_ct systemctl is-active roavik-hub >/dev/null 2>&1 && fail "roavik-hub still runs after purge"
  echo "purged: services stopped, no file left"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
