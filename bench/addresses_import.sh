#!/usr/bin/env bash
# Import of OSM XML: `roavik-hub -import-osm` against `osmium cat -f opl` (time) and
# `osmium tags-filter nwr/addr:housenumber -f xml` (peak memory), side by side on the same file:
# a synthetic extract of about 2 million nodes (bench/addresses_gen) and the full Queens Village
# extract of testdata/osm. Each program runs RUNS times, alternating; the best wall time and the
# highest peak RSS count. Usage: bench/addresses_import.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: bench/addresses_import.sh BUILD_DIR [RUNS]}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
hub=$build/server/main/roavik-hub
gen=$build/bench/addresses_gen
work=$(mktemp -d "${TMPDIR:-/tmp}/addresses-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset ROAVIK_GEOCODER_URL ROAVIK_GEOCODER_KEY

"$gen" 2000000 > "$work/synthetic.osm"
bzip2 -dc "$root/testdata/osm/queens-village-ny-2016-full.osm.bz2" > "$work/queens.osm"

# Prints "seconds kilobytes" of one run.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    cat "$work/stderr.txt" >&2
    exit 1
  }
  cat "$work/time.txt"
}

for name in synthetic queens; do
  in=$work/$name.osm
  declare -A best=() peak=()
  for ((i = 0; i < runs; i++)); do
    for tool in ours cat filter; do
      case $tool in
        ours) read -r t m < <(measure "$hub" -import-osm "$in" -addresses "$work/out.json") ;;
        cat) read -r t m < <(measure osmium cat "$in" -f opl -o /dev/null -O) ;;
        filter) read -r t m < <(measure osmium tags-filter "$in" nwr/addr:housenumber -f xml \
                                  -o "$work/filtered.osm" -O) ;;
      esac
      if [ -z "${best[$tool]:-}" ] || awk "BEGIN{exit !($t < ${best[$tool]})}"; then best[$tool]=$t; fi
      if [ -z "${peak[$tool]:-}" ] || [ "$m" -gt "${peak[$tool]}" ]; then peak[$tool]=$m; fi
    done
  done
  points=$(grep -o 'Saved [0-9]*' "$work/stderr.txt" || true)
  size=$(stat -c %s "$in")
  echo "== $name: $((size / 1000000)) MB of XML"
  printf '  import        %6.2f s  %8d KB peak RSS\n' "${best[ours]}" "${peak[ours]}"
  printf '  osmium cat    %6.2f s  %8d KB\n' "${best[cat]}" "${peak[cat]}"
  printf '  tags-filter   %6.2f s  %8d KB\n' "${best[filter]}" "${peak[filter]}"
  awk -v a="${best[ours]}" -v b="${best[cat]}" -v m="${peak[ours]}" -v f="${peak[filter]}" \
    'BEGIN{printf "  time / osmium cat: %.2fx (target <= 1.0)   RSS / tags-filter: %.2fx (target <= 1.0)\n", a/b, m/f}'
  unset best peak
done
