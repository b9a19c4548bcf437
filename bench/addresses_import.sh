#!/usr/bin/env bash
# Import of OSM data by `roavik-hub -import-osm`, side by side with osmium on the same file: a
# synthetic extract of about 2 million nodes (bench/addresses_gen) and the full Queens Village
# extract of testdata/osm, each as XML and as PBF (made with osmium sort here, sorted and marked
# so in its header as every published extract is), and a country-shaped PBF of 3 million nodes
# whose IDs spread up to 1.2e10 (time, peak RSS and bytes written against the PBF's size).
#   XML: time against `osmium cat -f opl` (goal <= 0.5x) and against a bare expat pass with no
#        handlers (bench/expat_pass, the floor); peak RSS against `osmium tags-filter`.
#   PBF (ROAVIK_OSM_INPUT=auto): time against `osmium cat -f opl` (goal <= 0.5x); peak RSS
#        against `osmium add-locations-to-ways`.
#   And the former path of scripts/prepare-addresses for a PBF: `osmium tags-filter` to XML, then
#   the XML import, against importing the PBF directly.
# Each program runs RUNS times, alternating; the best wall time and the highest peak RSS count.
# Usage: bench/addresses_import.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?usage: bench/addresses_import.sh BUILD_DIR [RUNS]}
runs=${2:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
hub=$build/server/main/roavik-hub
gen=$build/bench/addresses_gen
expat=$build/bench/expat_pass
work=$(mktemp -d "${TMPDIR:-/tmp}/addresses-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset ROAVIK_GEOCODER_URL ROAVIK_GEOCODER_KEY ROAVIK_OSM_INPUT

"$gen" 2000000 > "$work/synthetic.osm"
bzip2 -dc "$root/testdata/osm/queens-village-ny-2016-full.osm.bz2" > "$work/queens.osm"
for name in synthetic queens; do
  osmium sort --no-progress -O "$work/$name.osm" -o "$work/$name.osm.pbf"
done
"$gen" 3000000 12000000000 > "$work/sparse.osm"
osmium sort --no-progress -O "$work/sparse.osm" -o "$work/sparse.osm.pbf"
rm "$work/sparse.osm"

# Prints "seconds kilobytes blocks-written" of one run (blocks of 512 bytes).
measure() {
  /usr/bin/time -f "%e %M %O" -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
    cat "$work/stderr.txt" >&2
    exit 1
  }
  cat "$work/time.txt"
}

# The two-step path of a PBF through XML, as one command.
twostep='osmium tags-filter --no-progress "$1" nw/addr:housenumber -f osm -o "$2/filtered.osm" -O &&
  "$3" -import-osm "$2/filtered.osm" -addresses "$2/out.json"'

declare -A best=() peak=() written=()
# run KEY COMMAND...: one measurement, keeping the best time and the highest RSS under KEY.
run() {
  local key=$1 t m o
  shift
  read -r t m o < <(measure "$@")
  written[$key]=$((o * 512))
  if [ -z "${best[$key]:-}" ] || awk "BEGIN{exit !($t < ${best[$key]})}"; then best[$key]=$t; fi
  if [ -z "${peak[$key]:-}" ] || [ "$m" -gt "${peak[$key]}" ]; then peak[$key]=$m; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2fx", (b > 0 ? a / b : 0)}'; }
line() { printf '  %-26s %7.2f s  %8d KB peak RSS\n' "$1" "${best[$2]}" "${peak[$2]}"; }

for name in synthetic queens; do
  xml=$work/$name.osm pbf=$work/$name.osm.pbf
  best=() peak=()
  for ((i = 0; i < runs; i++)); do
    run ours "$hub" -import-osm "$xml" -addresses "$work/out.json"
    run cat osmium cat "$xml" -f opl -o /dev/null -O
    run expat "$expat" "$xml"
    run filter osmium tags-filter "$xml" nwr/addr:housenumber -f xml -o "$work/filtered.osm" -O
    run pbf env ROAVIK_OSM_INPUT=auto "$hub" -import-osm "$pbf" -addresses "$work/out.json"
    run pbfcat osmium cat "$pbf" -f opl -o /dev/null -O
    run locations osmium add-locations-to-ways --ignore-missing-nodes "$pbf" -f opl -o /dev/null -O
    run twostep bash -c "$twostep" _ "$pbf" "$work" "$hub"
  done
  echo "== $name: $(($(stat -c %s "$xml") / 1000000)) MB of XML, $(($(stat -c %s "$pbf") / 1000000)) MB of PBF"
  line "XML import" ours
  line "osmium cat -f opl (XML)" cat
  line "bare expat pass" expat
  line "osmium tags-filter (XML)" filter
  line "PBF import" pbf
  line "osmium cat -f opl (PBF)" pbfcat
  line "osmium add-locations" locations
  line "tags-filter + XML import" twostep
  echo "  XML time / osmium cat:          $(ratio "${best[ours]}" "${best[cat]}") (goal <= 0.5x)"
  echo "  XML time / bare expat:          $(ratio "${best[ours]}" "${best[expat]}") (floor 1.0x)"
  echo "  XML RSS / tags-filter:          $(ratio "${peak[ours]}" "${peak[filter]}") (goal <= 1.0x)"
  echo "  PBF time / osmium cat:          $(ratio "${best[pbf]}" "${best[pbfcat]}") (goal <= 0.5x)"
  echo "  PBF RSS / add-locations-to-ways: $(ratio "${peak[pbf]}" "${peak[locations]}") (goal <= 1.0x)"
  echo "  PBF direct / tags-filter + XML:  $(ratio "${best[pbf]}" "${best[twostep]}") (below 1.0x: the filter step does not pay)"
done

pbf=$work/sparse.osm.pbf
best=() peak=()
for ((i = 0; i < runs; i++)); do
  run pbf env ROAVIK_OSM_INPUT=auto "$hub" -import-osm "$pbf" -addresses "$work/out.json"
  run pbfcat osmium cat "$pbf" -f opl -o /dev/null -O
done
out=$(stat -c %s "$work/out.json")
echo "== sparse: 3000000 nodes with IDs up to 1.2e10, $(($(stat -c %s "$pbf") / 1000000)) MB of PBF"
line "PBF import" pbf
line "osmium cat -f opl (PBF)" pbfcat
echo "  PBF time / osmium cat:          $(ratio "${best[pbf]}" "${best[pbfcat]}") (goal <= 0.5x)"
# The generator's address ways hold 56% of its nodes (4 corners of 70% of the buildings).
needed=$((3000000 * 56 / 100))
echo "  peak RSS / (16 B x $needed nodes needed + 64 MiB): $(ratio "${peak[pbf]}" "$(((16 * needed + 67108864) / 1024))") (goal <= 1.0x)"
echo "  bytes written / PBF size:       $(ratio "$((written[pbf] - out))" "$(stat -c %s "$pbf")") (the address file of $out bytes aside; goal <= 1.0x)"
