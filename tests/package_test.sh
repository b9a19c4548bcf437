#!/usr/bin/env bash
# The Debian packages end to end: build them, lintian them, install them into a minimal Debian 12
# root made by mmdebstrap (and remove and purge them again), and boot that root with
# systemd-nspawn to watch the services run. One step per call:
#
#   package_test.sh debs   BUILD OUT      cpack in BUILD, the .deb files into OUT
#   package_test.sh lintian OUT
#   package_test.sh hardening OUT         hardening-check on both installed programs
#   package_test.sh root   CACHE          the root's tarball, made once and kept in CACHE
#   package_test.sh install OUT CACHE WORK SRC
#   package_test.sh boot   OUT CACHE WORK SRC SEND_BATCH
#   package_test.sh olddebs SRC DIR OSMIUM_INCLUDE   the packages of the last release before
#                                                    system users, built once into DIR/debs
#   package_test.sh upgrade OUT CACHE WORK SRC SEND_BATCH OLD_DEBS
#
# Steps that cannot run here (not root, no mmdebstrap, no booting container) exit 77: skipped.
set -euo pipefail

step=$1
shift
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root (packages are installed into a root tree)"; }

# Everything the two packages and the tests need, fetched once: the packages' dependencies (so
# installing needs no network), systemd to boot, gpsd for the collector.
root_packages=systemd,systemd-sysv,dbus,init-system-helpers,openssl,procps,libcurl4,libboost-url1.81.0,libdeflate0,libexpat1,libfmt9,gpsd
# The last commit whose packages ran as dynamic users: what an upgrade starts from.
old_commit=799bfb6

tarball() { echo "$1/debian12-$(echo "$root_packages" | sha256sum | cut -c1-12).tar"; }

# A fresh copy of the root in $1 from the cached tarball.
unpack() {
  rm -rf --one-file-system "$1"
  mkdir -p "$1"
  tar -C "$1" -xf "$2"
}

# boot_container: a fresh copy of the root, the packages of $out (and $old_out, when set) in
# /root/debs, booted with systemd-nspawn in its own network namespace; defines the helpers the
# boot and upgrade steps share. Uses out, cache, work, src and send_batch.
boot_container() {
  need_root
  command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"
  tar=$(tarball "$cache")
  [ -s "$tar" ] || skip "no root tarball (the root step was skipped)"
  root=$work/root
  nspawn_pid=
  cleanup() {
    if [ -n "${geocoder_pid:-}" ]; then kill "$geocoder_pid" 2>/dev/null || true; wait "$geocoder_pid" 2>/dev/null || true; fi
    for pid in ${gpspipe_pid:-} ${gpsfake_pid:-}; do
      # gpsfake's gpsd first: gpsfake then ends by itself.
      pkids=$(ps -o pid= --ppid "$pid" 2>/dev/null || true)
      [ -z "$pkids" ] || kill -TERM $pkids 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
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
  if [ -n "${old_out:-}" ]; then
    mkdir -p "$root/root/old-debs"
    cp "$old_out"/*.deb "$root/root/old-debs/"
  fi
  cp "$src/testdata/osm/queens-village-ny-small.osm" "$root/root/"
  # mmdebstrap writes no /etc/hosts; an installed system has one, naming localhost.
  [ -e "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost\n' >"$root/etc/hosts"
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
    # A loaded machine may take minutes to finish booting.
    for _ in $(seq 360); do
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
    echo "--- the collector's journal:"
    in_ct journalctl --no-pager -o cat -n 20 -u roavik 2>&1 || true
    fail "$what"
  }
  restarts() { in_ct systemctl show -P NRestarts "$1"; }
  # The map is private from the first installation: every request carries the made token.
  token=
  hub_get() {
    nsenter -t "$leader" -n -- curl -fsS --max-time 5 -H "Authorization: Bearer $token" \
      "http://127.0.0.1:${http_port:-8080}$1"
  }
  status_with() {  # status_with TOKEN PATH: the HTTP status a viewer with TOKEN gets
    nsenter -t "$leader" -n -- curl -s -o /dev/null -w '%{http_code}' --max-time 5 \
      -H "Authorization: Bearer $1" "http://127.0.0.1:8080$2"
  }
  shows() { hub_get /api/location | grep -q "$1"; }
  answers_ok() { [ "$(hub_get /healthz)" = ok ]; }
  has_restarted() { [ "$(restarts "$1")" -gt "$2" ] && in_ct systemctl is-active "$1"; }
  send() {  # send LAT [KEY]: one point, now, with KEY's record when given
    local stamp=$(($(date +%s) * 1000 - 1000))
    echo "[{\"Lat\":$1,\"Long\":-73.7,\"Timestamp\":$stamp,\"Speed\":1}]" |
      nsenter -t "$leader" -n -- env ${2:+ROAVIK_INGEST_KEY=$2} "$send_batch" 127.0.0.1 2948
  }
  # hub_restart [SHELL COMMAND]: runs the edit in the container, then restarts and waits. The
  # test restarts far more often than an administrator, so each time the start limit is reset.
  hub_restart() {
    in_ct sh -c "${1:-true} && systemctl daemon-reload && systemctl reset-failed roavik-hub &&
      systemctl restart roavik-hub"
    wait_for 30 "roavik-hub did not come back after: ${1:-restart}" in_ct systemctl is-active roavik-hub
  }
  # feed_drive: a short drive, stamped from now on, through Debian's gpsd of this machine fed by
  # gpsfake in the container's network namespace (in place of the container's gpsd), with
  # gpspipe beside the collector; returns when the drive is over, with the container's gpsd
  # back for the collector to stay connected to.
  feed_drive() {
    in_ct systemctl mask --runtime --now gpsd.socket gpsd.service >/dev/null 2>&1
    PYTHONPATH=$src/tests python3 -c 'import sys, collector_support as c; c.drive_stream(sys.argv[1], 1, 12)' \
      "$work/drive.nmea"
    mkdir -p "$work/gpsfake"
    nsenter -t "$leader" -n -- env TMPDIR="$work/gpsfake" gpsfake -q -1 -P 2947 -c 0.5 \
      "$work/drive.nmea" >"$work/gpsfake.log" 2>&1 &
    gpsfake_pid=$!
    fake_up() { nsenter -t "$leader" -n -- bash -c 'exec 3<>/dev/tcp/127.0.0.1/2947'; }
    wait_for 30 "gpsfake's gpsd did not listen" fake_up
    nsenter -t "$leader" -n -- gpspipe -w >"$work/gpspipe.out" 2>/dev/null &
    gpspipe_pid=$!
    in_ct sh -c 'systemctl reset-failed roavik; systemctl restart roavik'
    # gpsfake ends after one pass, and its gpsd with it.
    wait "$gpsfake_pid" || true
    gpsfake_pid=
    wait "$gpspipe_pid" 2>/dev/null || true
    gpspipe_pid=
    in_ct sh -c 'systemctl unmask --runtime gpsd.socket gpsd.service >/dev/null 2>&1 &&
      systemctl start gpsd.socket'
  }
  accepted() { hub_get /metrics | sed -n 's/^roavik_points_accepted_total //p'; }
  accepted_above() { [ "$(accepted)" -gt "$1" ]; }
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
  # CURLOPT_PROTOCOLS_STR is the newest option the geocoder sets.
  dpkg-deb -f "$hub" Depends | grep -qF 'libcurl4 (>= 7.85)' ||
    fail "roavik-hub does not depend on libcurl4 (>= 7.85)"
  dpkg-deb -f "$hub" Recommends | grep -qx 'curl' || fail "roavik-hub lacks Recommends: curl"
  # The address import reads every OSM form itself.
  dpkg-deb -f "$hub" Depends Recommends | grep -q osmium && fail "roavik-hub still asks for osmium"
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

hardening)
  out=$1
  command -v hardening-check >/dev/null || skip "hardening-check is not installed (devscripts)"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  for p in roavik-hub roavik; do
    dpkg-deb -x "$out"/${p}_*.deb "$work/$p"
    # Every check of Debian 12's flags must say yes. Stack clash and control flow protection
    # are later releases' defaults, which dpkg-buildflags here does not give.
    report=$(hardening-check --nocfprotection "$work/$p/usr/bin/$p" 2>&1) || {
      echo "$report"
      fail "$p is not built with the hardening flags"
    }
    echo "$report" | grep -q 'Fortify Source functions: yes' || { echo "$report"; fail "$p: no fortified calls"; }
    echo "$report"
  done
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
  # A system user per package; the secret directories are the group's, the secrets 0640.
  owner() { in_root stat -c '%U:%G %a' "$1"; }  # names as the root's own passwd gives them
  for pair in roavik-hub:/etc/roavik-hub roavik:/etc/roavik; do
    user=${pair%%:*} dir=${pair#*:}
    in_root getent passwd "$user" >/dev/null || fail "no user $user"
    [ "$(owner "$dir")" = "root:$user 750" ] || fail "$dir is $(owner "$dir"), want root:$user 750"
  done
  for f in view-tokens ingest-keys; do
    [ "$(owner /etc/roavik-hub/$f)" = "root:roavik-hub 640" ] ||
      fail "/etc/roavik-hub/$f is $(owner /etc/roavik-hub/$f), want root:roavik-hub 640"
  done
  token=$(cat "$root/etc/roavik-hub/view-tokens")
  key=$(cat "$root/etc/roavik-hub/ingest-keys")
  [ "${#token}" -ge 32 ] || fail "the view token is too short"
  [[ "$key" =~ ^car:[0-9a-f]{64}$ ]] || fail "the ingest key is not ID:HEX"
  grep -qF "http://" "$work/apt.log" && grep -qF ":8080/?token=$token" "$work/apt.log" ||
    { cat "$work/apt.log"; fail "the share link was not printed"; }
  grep -qF "    $key" "$work/apt.log" || { cat "$work/apt.log"; fail "the key line for the car was not printed"; }
  grep -q 'roavik-prepare-addresses' "$work/apt.log" || fail "the install message names no import"
  grep -qx 'ROAVIK_VIEW_TOKEN_FILE=/etc/roavik-hub/view-tokens' "$root/etc/default/roavik-hub" &&
    grep -qx 'ROAVIK_INGEST_KEY_FILE=/etc/roavik-hub/ingest-keys' "$root/etc/default/roavik-hub" ||
    fail "the defaults file does not name the made secrets"
  grep -qx 'ROAVIK_SPOOL=/var/lib/roavik/spool' "$root/etc/default/roavik" ||
    fail "the collector's spool is not on in its defaults file"
  echo "secrets: made at the first installation, root:roavik-hub 640, share link and key printed"
  # Installing again (as an upgrade does) keeps an administrator's token and prints no secret.
  echo "my-own-token-0123456789" >"$root/etc/roavik-hub/view-tokens"
  # shellcheck disable=SC2086 # two plain paths
  in_root apt-get install -y -q --reinstall --no-install-recommends $debs >"$work/again.log" 2>&1 ||
    { cat "$work/again.log"; fail "apt-get install --reinstall"; }
  [ "$(cat "$root/etc/roavik-hub/view-tokens")" = my-own-token-0123456789 ] ||
    fail "installing again replaced the view token"
  [ "$(cat "$root/etc/roavik-hub/ingest-keys")" = "$key" ] || fail "installing again replaced the key"
  grep -q 'token=\|car:' "$work/again.log" && fail "installing again printed a secret"
  echo "secrets: kept and not printed when installed again"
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
  [ -e "$root/etc/roavik-hub/ingest-keys" ] || fail "remove took the secrets"
  # The data the services would have written (no systemd runs here to make the directories).
  in_root install -d -o roavik-hub -g roavik-hub /var/lib/roavik-hub
  in_root install -o roavik-hub -g roavik-hub /dev/null /var/lib/roavik-hub/history.db
  in_root install -d -o roavik -g roavik /var/lib/roavik /var/lib/roavik/spool
  # Purge asks nothing (no terminal to answer on) and names what it removes.
  in_root apt-get purge -y -q roavik-hub roavik </dev/null >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge"; }
  for line in "roavik-hub: purge removes /var/lib/roavik-hub (the address file and the history, history.db)" \
    "roavik-hub: purge removes /etc/roavik-hub (view tokens, ingest keys and other secret files)" \
    "roavik: purge removes /var/lib/roavik (the spool of batches not yet delivered)" \
    "roavik: purge removes /etc/roavik (the ingest key and other secret files)"; do
    grep -qF "$line" "$work/purge.log" || { cat "$work/purge.log"; fail "purge did not say: $line"; }
  done
  listing >"$work/after.txt"
  if ! diff -u "$work/before.txt" "$work/after.txt"; then
    fail "purge left files behind (lines with +)"
  fi
  in_root dpkg-query -W roavik-hub roavik >/dev/null 2>&1 && fail "packages still known to dpkg"
  echo "removed and purged: the root holds exactly what it held before"
  ;;

boot)
  out=$1 cache=$2 work=$3 src=$4 send_batch=$5
  boot_container

  # Installing starts both services (postinst), as on a real machine.
  debs=$(cd "$root" && ls root/debs/roavik-hub_*.deb root/debs/roavik_*.deb | sed 's|^|/|')
  # shellcheck disable=SC2086 # two plain paths
  in_ct apt-get install -y -q --no-install-recommends $debs >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    fail "apt-get install in the booted container"
  }
  wait_for 30 "roavik-hub did not become active (READY)" in_ct systemctl is-active roavik-hub
  token=$(cat "$root/etc/roavik-hub/view-tokens")
  key=$(cat "$root/etc/roavik-hub/ingest-keys")
  [ "$(hub_get /api/location)" = null ] || fail "the hub does not answer /api/location"
  [ "$(status_with wrong-token-0123456789 /api/location)" = 401 ] ||
    fail "a wrong token is let in"
  echo "hub: active after READY, answers on :8080 to the made token only"
  [ "$(in_ct stat -c %U /var/lib/roavik-hub)" = roavik-hub ] ||
    fail "/var/lib/roavik-hub is not the roavik-hub user's"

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

  [ "$(in_ct stat -c '%U %a' /var/lib/roavik/spool)" = "roavik 750" ] ||
    fail "the collector's spool directory is not the roavik user's"

  # A batch without the made key is refused (send_batch returns once the hub has closed); one
  # with it shows on the map document.
  send 41.1 || true
  [ "$(hub_get /api/location)" = null ] || fail "a batch without the key was taken"
  send 40.7 "$key" || fail "send_batch with the key"
  wait_for 10 "the keyed batch did not reach the map document" shows 40.7
  echo "ingest: the made key's batch is taken, one without it is not"

  # The collector with the hub's key by file, as the README has it, spools a drive made while
  # the hub is down, and delivers it once the hub is back. Its gpsd is Debian's gpsd from this
  # machine, fed by gpsfake in the container's network namespace.
  in_ct sh -c "echo $key | install -m 640 -g roavik /dev/stdin /etc/roavik/ingest-key &&
    echo ROAVIK_INGEST_KEY_FILE=/etc/roavik/ingest-key >>/etc/default/roavik &&
    systemctl stop roavik-hub"
  feed_drive
  fixes=$(grep -c '"class":"TPV".*"mode":[23]' "$work/gpspipe.out" || true)
  [ "$fixes" -ge 1 ] || fail "gpspipe saw no fix of the drive"
  spooled() { [ -n "$(find "$root/var/lib/roavik/spool" -name '*.spool' -size +0)" ]; }
  wait_for 30 "nothing was spooled while the hub was down ($fixes fixes)" spooled
  in_ct systemctl start roavik-hub
  wait_for 30 "roavik-hub did not come back after the outage" in_ct systemctl is-active roavik-hub
  delivered() { hub_get /api/location | grep -q '"Lat":49\.'; }
  wait_for 90 "the spooled drive did not reach the hub" delivered
  echo "spool: a drive of $fixes fixes made during a hub outage was spooled and delivered"

  # One edited file turns on the health route.
  hub_restart 'echo ROAVIK_METRICS=1 >> /etc/default/roavik-hub'
  wait_for 10 "/healthz did not answer ok" answers_ok
  echo "hub: /healthz ok after editing /etc/default/roavik-hub"

  # The address file, imported as the service's user, loads after a restart.
  in_ct roavik-prepare-addresses /root/queens-village-ny-small.osm >"$work/prepare.log" 2>&1 || {
    cat "$work/prepare.log"
    fail "roavik-prepare-addresses"
  }
  hub_restart
  loaded() { hub_get /metrics | grep -qx 'roavik_addresses 1004'; }
  wait_for 30 "roavik-hub did not load the prepared address file" loaded
  echo "addresses: prepared as the service's user and loaded (1004)"

  # systemctl kill ends the hub by a signal; it comes back by itself. Only the main process is
  # signalled: on hosts with the legacy cgroup layout, listing the unit's other processes fails
  # inside the container ("auxiliary processes: Input/output error").
  before=$(restarts roavik-hub)
  in_ct systemctl kill --kill-who=main roavik-hub
  wait_for 30 "roavik-hub did not come back after systemctl kill" has_restarted roavik-hub "$before"
  wait_for 10 "the restarted hub does not answer" hub_get /api/location
  echo "hub: back after systemctl kill (restarts $before -> $(restarts roavik-hub))"

  # A hub that stops turning misses its heartbeats and is restarted by the watchdog (shortened
  # here by a runtime drop-in, so the test need not wait the shipped 30 s).
  in_ct sh -c 'mkdir -p /run/systemd/system/roavik-hub.service.d &&
    printf "[Service]\nWatchdogSec=4s\n" >/run/systemd/system/roavik-hub.service.d/watchdog.conf &&
    systemctl daemon-reload && systemctl reset-failed roavik-hub && systemctl restart roavik-hub'
  wait_for 30 "roavik-hub did not start with the short watchdog" in_ct systemctl is-active roavik-hub
  before=$(restarts roavik-hub)
  in_ct systemctl kill --kill-who=main --signal=SIGSTOP roavik-hub
  wait_for 40 "the watchdog did not restart a stopped hub" has_restarted roavik-hub "$before"
  # journald may write the manager's line a moment after the restart.
  wait_for 15 "no watchdog timeout in the hub's journal" sh -c \
    "nsenter -t $leader -m -p journalctl -u roavik-hub --no-pager | grep -q 'Watchdog timeout'"
  echo "hub: restarted by the watchdog when its loop stopped"
  in_ct sh -c 'rm -r /run/systemd/system/roavik-hub.service.d && systemctl daemon-reload'

  # Reload re-reads the token file from its real path: the old token is out, the new one in,
  # and the hub runs on (same process).
  pid=$(in_ct systemctl show -P MainPID roavik-hub)
  new_token=$(openssl rand -hex 24)
  in_ct sh -c "echo $new_token >/etc/roavik-hub/view-tokens && systemctl reload roavik-hub"
  let_in() { [ "$(status_with "$1" /api/location)" = 200 ]; }
  wait_for 15 "the added token was not let in after reload" let_in "$new_token"
  [ "$(status_with "$token" /api/location)" = 401 ] || fail "the revoked token still gets in"
  [ "$(in_ct systemctl show -P MainPID roavik-hub)" = "$pid" ] || fail "reload restarted the hub"
  token=$new_token
  # An emptied file revokes every token; the hub still runs.
  in_ct sh -c ": >/etc/roavik-hub/view-tokens && systemctl reload roavik-hub"
  shut_out() { [ "$(status_with "$1" /api/location)" = 401 ]; }
  wait_for 15 "an emptied token file still lets the token in after reload" shut_out "$token"
  [ "$(in_ct systemctl show -P MainPID roavik-hub)" = "$pid" ] || fail "reload restarted the hub"
  in_ct sh -c "echo $token >/etc/roavik-hub/view-tokens && systemctl reload roavik-hub"
  wait_for 15 "the token was not let in again after reload" let_in "$token"
  echo "reload: the revoked token gets 401, the added one 200, an empty file admits nobody, the hub kept running"

  # The same secrets as credentials, as the example drop-in shows: the files become root's
  # 0600, which the hub's user cannot read, so only systemd's copies can let it in.
  dropin=/etc/systemd/system/roavik-hub.service.d/credentials.conf
  in_ct chmod 600 /etc/roavik-hub/view-tokens /etc/roavik-hub/ingest-keys
  in_ct chgrp root /etc/roavik-hub/view-tokens /etc/roavik-hub/ingest-keys
  hub_restart "install -D -m 644 /usr/share/doc/roavik-hub/examples/credentials.conf $dropin &&
    sed -i -E 's/^#((LoadCredential=|Environment=ROAVIK_)(view-tokens|ingest-keys|VIEW_TOKEN|INGEST_KEY))/\1/' $dropin &&
    sed -i -E 's/^ROAVIK_(VIEW_TOKEN|INGEST_KEY)_FILE=/#&/' /etc/default/roavik-hub"
  let_in "$token" || fail "the view token as a credential does not let in"
  [ "$(status_with wrong-token-0123456789 /api/location)" = 401 ] || fail "a wrong token is let in"
  send 40.8 "$key" || fail "send_batch with the key as a credential"
  wait_for 10 "the batch keyed by a credential did not reach the map document" shows 40.8
  echo "credentials: the view token and the ingest key work from the example drop-in"
  in_ct chmod 640 /etc/roavik-hub/view-tokens /etc/roavik-hub/ingest-keys
  in_ct chgrp roavik-hub /etc/roavik-hub/view-tokens /etc/roavik-hub/ingest-keys
  hub_restart "rm $dropin && sed -i -E 's/^#(ROAVIK_(VIEW_TOKEN|INGEST_KEY)_FILE=)/\1/' /etc/default/roavik-hub"
  let_in "$token" || fail "the view token file does not let in again"

  # TLS on the ingest port from a certificate and key: by file (the group reads them), then as
  # credentials (root's 0600).
  in_ct sh -c 'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=roavik-test-hub -addext subjectAltName=DNS:localhost \
      -keyout /etc/roavik-hub/hub.key -out /etc/roavik-hub/hub.pem \
      2>/dev/null && chgrp roavik-hub /etc/roavik-hub/hub.key /etc/roavik-hub/hub.pem &&
    chmod 640 /etc/roavik-hub/hub.key /etc/roavik-hub/hub.pem'
  speaks_tls() {
    nsenter -t "$leader" -n -- openssl s_client -connect 127.0.0.1:2948 </dev/null 2>/dev/null |
      grep -q 'CN *= *roavik-test-hub'
  }
  hub_restart "sed -i -E 's/^#(ROAVIK_INGEST_TLS_(CERT|KEY)=)/\1/' /etc/default/roavik-hub"
  speaks_tls || fail "the ingest port does not speak TLS with the certificate file"
  # The collector over TLS: the hub's certificate as its CA file, then its fingerprint as the
  # pin file, each readable by the roavik group only; the hub counts what arrives.
  in_ct sh -c 'install -m 640 -g roavik /etc/roavik-hub/hub.pem /etc/roavik/hub-ca.pem &&
    printf "ROAVIK_INGEST_TLS=1\nROAVIK_INGEST_TLS_CA=/etc/roavik/hub-ca.pem\n" >>/etc/default/roavik'
  before=$(accepted)
  feed_drive
  wait_for 90 "no batch over TLS checked against the CA file" accepted_above "$before"
  pin=$(openssl x509 -in "$root/etc/roavik-hub/hub.pem" -noout -fingerprint -sha256 | cut -d= -f2)
  in_ct sh -c "echo $pin | install -m 640 -g roavik /dev/stdin /etc/roavik/hub-pin &&
    sed -i 's|^ROAVIK_INGEST_TLS_CA=.*|ROAVIK_INGEST_TLS_PIN_FILE=/etc/roavik/hub-pin|' /etc/default/roavik"
  before=$(accepted)
  feed_drive
  wait_for 90 "no batch over TLS checked against the pin file" accepted_above "$before"
  echo "TLS: the collector delivers with the CA file and with the pin file"
  in_ct sed -i '/^ROAVIK_INGEST_TLS/d' /etc/default/roavik
  in_ct chmod 600 /etc/roavik-hub/hub.key /etc/roavik-hub/hub.pem
  in_ct chgrp root /etc/roavik-hub/hub.key /etc/roavik-hub/hub.pem
  hub_restart "install -D -m 644 /usr/share/doc/roavik-hub/examples/credentials.conf $dropin &&
    sed -i -E 's/^#((LoadCredential=|Environment=ROAVIK_)(tls-cert|tls-key|INGEST_TLS_CERT|INGEST_TLS_KEY))/\1/' $dropin &&
    sed -i -E 's/^ROAVIK_INGEST_TLS_(CERT|KEY)=/#&/' /etc/default/roavik-hub"
  speaks_tls || fail "the ingest port does not speak TLS with the certificate as a credential"
  echo "TLS: the certificate and key work by file and as credentials"
  hub_restart "rm $dropin /etc/roavik-hub/hub.key /etc/roavik-hub/hub.pem"

  # A port that cannot be bound ends in a failed unit, not in restarts without end.
  in_ct sh -c 'sed -i "s/-http :8080/-http :99999/" /etc/default/roavik-hub &&
    systemctl reset-failed roavik-hub && systemctl restart roavik-hub' >/dev/null 2>&1 || true
  gave_up() { [ "$(in_ct systemctl show -P ActiveState roavik-hub)" = failed ]; }
  wait_for 90 "a bad HTTP port did not end in a failed unit" gave_up
  echo "hub: a bad port ends in a failed unit ($(in_ct systemctl show -P Result roavik-hub))"
  hub_restart "sed -i 's/-http :99999/-http :8080/' /etc/default/roavik-hub"

  # The example drop-in lets the hub serve the map on port 80.
  in_ct sh -c 'install -D -m 644 /usr/share/doc/roavik-hub/examples/low-port.conf \
      /etc/systemd/system/roavik-hub.service.d/low-port.conf &&
    sed -i "s/-http :8080/-http :80/" /etc/default/roavik-hub &&
    systemctl daemon-reload && systemctl reset-failed roavik-hub && systemctl restart roavik-hub'
  http_port=80 wait_for 30 "the hub did not serve on port 80 with the low-port drop-in" answers_ok
  echo "hub: serves on port 80 with the example drop-in"
  # The drop-in is the administrator's file, not the package's: it goes by hand.
  in_ct sh -c 'rm -r /etc/systemd/system/roavik-hub.service.d && systemctl daemon-reload'

  # The geocoder's key by file and as a credential: without an address file the hub asks the
  # service (a fake one in the container's network namespace) and sends the key as it is.
  in_ct sh -c 'sed -i "s/-http :80\"/-http :8080\"/" /etc/default/roavik-hub &&
    mv /var/lib/roavik-hub/addresses.json /root/addresses.json'
  geo_key=$(openssl rand -hex 16)
  nsenter -t "$leader" -n -- python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[1], "a") as f:
            f.write(self.headers.get("Authorization", "none") + "\n")
        body = b"{\"display_name\":\"1 Test Street\",\"address\":{\"road\":\"Test Street\"}}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", 8099), H).serve_forever()' "$work/geocoder.log" &
  geocoder_pid=$!
  : >"$work/geocoder.log"
  asked_with_key() {
    hub_get /api/location >/dev/null
    grep -qx "Bearer $geo_key" "$work/geocoder.log"
  }
  in_ct sh -c "echo $geo_key | install -m 640 -g roavik-hub /dev/stdin /etc/roavik-hub/geocoder-key"
  hub_restart "sed -i -E -e 's|^#ROAVIK_GEOCODER_URL=.*|ROAVIK_GEOCODER_URL=http://127.0.0.1:8099/reverse|' \
    -e 's|^#(ROAVIK_GEOCODER_KEY_FILE=)|\1|' /etc/default/roavik-hub"
  send 40.71 "$key" || fail "send_batch for the geocoder"
  wait_for 30 "the geocoder was not asked with the key from its file" asked_with_key
  : >"$work/geocoder.log"
  in_ct chmod 600 /etc/roavik-hub/geocoder-key
  in_ct chgrp root /etc/roavik-hub/geocoder-key
  hub_restart "install -D -m 644 /usr/share/doc/roavik-hub/examples/credentials.conf $dropin &&
    sed -i -E 's/^#((LoadCredential=|Environment=ROAVIK_)(geocoder-key|GEOCODER_KEY))/\1/' $dropin &&
    sed -i -E 's/^ROAVIK_GEOCODER_KEY_FILE=/#&/' /etc/default/roavik-hub"
  send 40.72 "$key" || fail "send_batch for the geocoder"
  wait_for 30 "the geocoder was not asked with the key as a credential" asked_with_key
  echo "geocoder: the key goes out from its file and as a credential"
  kill "$geocoder_pid" 2>/dev/null || true
  wait "$geocoder_pid" 2>/dev/null || true
  geocoder_pid=
  hub_restart "rm $dropin && mv /root/addresses.json /var/lib/roavik-hub/addresses.json"

  # The packaged history setting, turned on, makes history.db in the state directory.
  hub_restart "sed -i 's|^#ROAVIK_HISTORY=|ROAVIK_HISTORY=|' /etc/default/roavik-hub"
  [ -f "$root/var/lib/roavik-hub/history.db" ] || fail "no history.db with ROAVIK_HISTORY on"

  # Purge in the running system stops the services, asks nothing, says that it removes the
  # history, and leaves no file of theirs.
  in_ct apt-get purge -y -q roavik-hub roavik </dev/null >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge"; }
  grep -qF "roavik-hub: purge removes /var/lib/roavik-hub (the address file and the history, history.db)" \
    "$work/purge.log" || { cat "$work/purge.log"; fail "purge did not name the history it removes"; }
  left=$(in_ct find / -xdev \( -path /proc -o -path /root/debs -o -path /sys \) -prune -o \
    -name '*roavik*' -print | grep -v '^/root/' || true)
  [ -z "$left" ] || fail "purge left: $left"
  in_ct systemctl is-active roavik-hub >/dev/null 2>&1 && fail "roavik-hub still runs after purge"
  echo "purged: services stopped, no file left"
  ;;

olddebs)
  src=$1 dir=$2 osmium=$3
  if ls "$dir"/debs/roavik-hub_*.deb "$dir"/debs/roavik_*.deb >/dev/null 2>&1; then
    echo "olddebs: cached in $dir/debs"
    exit 0
  fi
  git -C "$src" rev-parse -q --verify "$old_commit^{commit}" >/dev/null 2>&1 ||
    skip "no git history holding $old_commit in $src"
  rm -rf "$dir"
  mkdir -p "$dir/partial/src"
  trap 'rm -rf "$dir/partial"' EXIT
  git -C "$src" archive "$old_commit" | tar -x -C "$dir/partial/src"
  jobs=$(nproc)
  [ "$jobs" -le 4 ] || jobs=4
  log=$dir/partial/build.log
  # Only the two programs and their documents: cpack then installs just those.
  { cmake -S "$dir/partial/src" -B "$dir/partial/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DROAVIK_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DOSMIUM_INCLUDE_DIR="$osmium" &&
    cmake --build "$dir/partial/build" -j "$jobs" --target roavik-hub roavik roavik_package_docs &&
    cpack --config "$dir/partial/build/CPackConfig.cmake" -B "$dir/partial/debs"; } >"$log" 2>&1 ||
    { tail -n 40 "$log"; fail "building the packages of $old_commit"; }
  mkdir -p "$dir/debs"
  mv "$dir/partial/debs"/*.deb "$dir/debs/"
  ls "$dir/debs"
  ;;

upgrade)
  out=$1 cache=$2 work=$3 src=$4 send_batch=$5 old_out=$6
  need_root
  ls "$old_out"/roavik-hub_*.deb "$old_out"/roavik_*.deb >/dev/null 2>&1 ||
    skip "no packages of $old_commit (the olddebs step was skipped)"
  boot_container
  # The old packages, configured as their README had an administrator do it: settings in the
  # defaults file, the view token as a credential, an address file, the history, a spool.
  in_ct sh -c 'apt-get install -y -q --no-install-recommends /root/old-debs/roavik-hub_*.deb \
    /root/old-debs/roavik_*.deb' >"$work/old.log" 2>&1 || { cat "$work/old.log"; fail "installing the old packages"; }
  old_token=$(openssl rand -hex 24)
  in_ct sh -c "install -d -m 700 /etc/roavik-hub &&
    echo $old_token | install -m 600 /dev/stdin /etc/roavik-hub/view-token &&
    mkdir -p /etc/systemd/system/roavik-hub.service.d &&
    printf '[Service]\nLoadCredential=view-token:/etc/roavik-hub/view-token\nEnvironment=ROAVIK_VIEW_TOKEN_FILE=%%d/view-token\n' \
      >/etc/systemd/system/roavik-hub.service.d/view-token.conf &&
    printf 'ROAVIK_METRICS=1\nROAVIK_HISTORY=/var/lib/roavik-hub/history.db\n' >>/etc/default/roavik-hub"
  token=$old_token
  hub_restart
  in_ct roavik-prepare-addresses /root/queens-village-ny-small.osm >"$work/prepare.log" 2>&1 ||
    { cat "$work/prepare.log"; fail "the old roavik-prepare-addresses"; }
  hub_restart
  loaded() { hub_get /metrics | grep -qx 'roavik_addresses 1004'; }
  wait_for 30 "the old hub did not load the address file" loaded
  send 40.7 || fail "send_batch to the old hub"
  tracked() { hub_get /api/track | grep -q 40.7; }
  wait_for 15 "the old hub did not store the batch" tracked
  # A viewer's cookie, as the share link sets it.
  jar=$work/cookies
  nsenter -t "$leader" -n -- curl -fsS -o /dev/null -c "$jar" --max-time 5 \
    "http://127.0.0.1:8080/?token=$old_token" || fail "the share link of the old hub"
  by_cookie() {
    nsenter -t "$leader" -n -- curl -fsS -o /dev/null -b "$jar" --max-time 5 \
      "http://127.0.0.1:8080/api/location"
  }
  by_cookie || fail "the old hub's cookie does not let in"
  # The spool as the old unit could only have it: a drop-in for the state directory.
  in_ct sh -c 'mkdir -p /etc/systemd/system/roavik.service.d &&
    printf "[Service]\nStateDirectory=roavik roavik/spool\n" >/etc/systemd/system/roavik.service.d/spool.conf &&
    echo ROAVIK_SPOOL=/var/lib/roavik/spool >>/etc/default/roavik &&
    systemctl daemon-reload && systemctl restart roavik' || true
  spooled() { [ -d "$root/var/lib/private/roavik/spool" ]; }
  wait_for 30 "the old collector's spool directory was not made" spooled
  # A file of the old service's own user in the spool, to follow across the upgrade.
  in_ct sh -c 'install -o "$(stat -c %u /var/lib/private/roavik/spool)" /dev/null /var/lib/private/roavik/spool/kept'
  echo "old packages: configured (settings, token credential, addresses, history, cookie, spool)"

  # A setting the old hub took silently, which a stricter reading may refuse.
  in_ct sed -i 's/^ROAVIK_METRICS=1$/ROAVIK_METRICS=yes/' /etc/default/roavik-hub
  # The administrator keeps the edited defaults files, as apt's question offers.
  in_ct sh -c 'apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
    /root/debs/roavik-hub_*.deb /root/debs/roavik_*.deb' </dev/null >"$work/upgrade.log" 2>&1 ||
    { cat "$work/upgrade.log"; fail "the upgrade"; }
  version=$(in_ct dpkg-query -W -f '${Version}' roavik-hub)
  [ "$version" = "$(dpkg-deb -f "$out"/roavik-hub_*.deb Version)" ] || fail "roavik-hub is $version after the upgrade"
  if in_ct systemctl is-active roavik-hub >/dev/null 2>&1; then
    echo "upgrade: this hub takes ROAVIK_METRICS=yes; nothing refused to name"
  else
    grep -q 'ROAVIK_METRICS' "$work/upgrade.log" ||
      { cat "$work/upgrade.log"; fail "the upgrade's output does not name the refused setting"; }
    echo "upgrade: the refused setting is named in the upgrade's output"
  fi
  in_ct sed -i 's/^ROAVIK_METRICS=yes$/ROAVIK_METRICS=1/' /etc/default/roavik-hub
  hub_restart
  # Nothing of the old installation is lost, and nothing new is forced on it.
  wait_for 30 "the address file did not survive the upgrade" loaded
  tracked || fail "the history did not survive the upgrade"
  by_cookie || fail "the viewer's cookie did not survive the upgrade"
  [ "$(status_with wrong-token-0123456789 /api/location)" = 401 ] || fail "a wrong token is let in"
  grep -qx 'ROAVIK_HISTORY=/var/lib/roavik-hub/history.db' "$root/etc/default/roavik-hub" ||
    fail "the settings did not survive the upgrade"
  [ ! -e "$root/etc/roavik-hub/view-tokens" ] && ! grep -q 'token=' "$work/upgrade.log" ||
    fail "the upgrade made a token the kept defaults file does not name"
  [ "$(in_ct stat -c '%U:%G %a' /etc/roavik-hub)" = "root:roavik-hub 750" ] ||
    fail "/etc/roavik-hub is not root:roavik-hub 750 after the upgrade"
  [ "$(in_ct stat -c '%U:%G %a' /etc/roavik-hub/view-token)" = "root:root 600" ] ||
    fail "the upgrade changed the administrator's credential file"
  [ "$(in_ct stat -c %U /var/lib/roavik-hub/addresses.json)" = roavik-hub ] ||
    fail "the address file is not the roavik-hub user's"
  in_ct systemctl restart roavik || true
  kept() { [ "$(in_ct stat -c %U /var/lib/roavik/spool/kept)" = roavik ]; }
  wait_for 30 "the spool did not survive the upgrade as the roavik user's" kept
  echo "upgrade: settings, addresses, history, the viewer's cookie and the spool survive"
  ;;

*)
  fail "unknown step $step"
  ;;
esac
