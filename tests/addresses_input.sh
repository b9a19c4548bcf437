#!/usr/bin/env bash
# The input formats of -import-osm with ROAVIK_OSM_INPUT=auto, against the XML import as the
# oracle: each extract goes XML -> PBF -> XML with osmium, and the PBF import must write the
# same bytes as the XML import of the round-tripped file; the .bz2 and .gz of an XML file
# must write the same bytes as the file itself. Without the setting nothing but XML is read.
set -uo pipefail
hub=$1 data=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# import OUT INPUT [auto]: runs the import, prints its last line without the date and time.
import() {
  local out=$1 in=$2
  if [ "${3:-}" = auto ]; then
    ROAVIK_OSM_INPUT=auto "$hub" -import-osm "$in" -addresses "$out" 2>&1 | tail -n 1 | cut -d' ' -f3-
  else
    env -u ROAVIK_OSM_INPUT "$hub" -import-osm "$in" -addresses "$out" 2>&1 | tail -n 1 | cut -d' ' -f3-
  fi
}

# The rules of the import in a few nodes and ways: a node without a location, a closed ring,
# a way of two equal references, a way before its node, a missing node, a repeated ID, a
# node beyond the poles and one used by nothing but a way.
cat >"$work/rules.osm" <<'OSM'
<?xml version="1.0" encoding="UTF-8"?>
<osm version="0.6" generator="test">
  <way id="1"><nd ref="5"/><tag k="addr:housenumber" v="1"/><tag k="addr:street" v="Early Way"/></way>
  <node id="1" lat="40.1" lon="-73.1"/>
  <node id="2" lat="40.2" lon="-73.2"><tag k="addr:street" v="No Number"/></node>
  <node id="3" lat="40.3000001" lon="-73.3"/>
  <node id="4" lat="40.4" lon="-73.4"/>
  <node id="5" lat="40.5" lon="-73.5"><tag k="addr:housenumber" v=" 5 "/><tag k="addr:street" v="Late Street"/><tag k="addr:city" v="Queens"/><tag k="addr:city" v="Jamaica"/></node>
  <node id="6"><tag k="addr:housenumber" v="6"/><tag k="addr:place" v="Null Island"/></node>
  <node id="7" lat="91" lon="0"><tag k="addr:housenumber" v="7"/><tag k="addr:street" v="Pole Road"/></node>
  <node id="2" lat="40.25" lon="-73.25"/>
  <way id="2"><nd ref="1"/><nd ref="2"/><nd ref="3"/><nd ref="4"/><nd ref="1"/><tag k="addr:housenumber" v="2"/><tag k="addr:street" v="Ring Road"/></way>
  <way id="3"><nd ref="3"/><nd ref="3"/><tag k="addr:housenumber" v="3"/><tag k="addr:street" v="Twin Lane"/></way>
  <way id="4"><nd ref="1"/><nd ref="99"/><tag k="addr:housenumber" v="4"/><tag k="addr:street" v="Gap Street"/></way>
  <way id="5"><nd ref="1"/><nd ref="7"/><tag k="addr:housenumber" v="5"/><tag k="addr:street" v="Polar Way"/></way>
  <way id="6"><nd ref="6"/><nd ref="2"/><tag k="addr:housenumber" v="6"/><tag k="addr:unit" v="B"/><tag k="addr:street" v="Mean Street"/></way>
</osm>
OSM

extracts=("$work/rules.osm" "$data/west-oakland-ca.osm" "$data/queens-village-ny-small.osm"
          "$data/bavaria-10.068,48.135_10.071,48.137.osm"
          "$data/nominatim-additional_api_test.data.osm")
# The full extract comes compressed; its own .bz2 is the one to compare.
bzip2 -dc "$data/queens-village-ny-2016-full.osm.bz2" >"$work/queens-full.osm"
extracts+=("$work/queens-full.osm")

for x in "${extracts[@]}"; do
  name=$(basename "$x" .osm)
  d=$work/$name
  mkdir "$d"
  osmium cat --no-progress -O "$x" -o "$d/in.osm.pbf" || { fail "$name: osmium cat to PBF"; continue; }
  osmium cat --no-progress -O "$d/in.osm.pbf" -o "$d/round.osm" || { fail "$name: osmium cat to XML"; continue; }
  want=$(import "$d/want.json" "$d/round.osm")
  got=$(import "$d/pbf.json" "$d/in.osm.pbf" auto)
  cmp -s "$d/want.json" "$d/pbf.json" || fail "$name: PBF import differs from XML ($got / $want)"
  [ "${got/pbf.json/want.json}" = "$want" ] || fail "$name: PBF says '$got', XML '$want'"

  import "$d/plain.json" "$x" >/dev/null
  if [ "$name" = queens-full ]; then
    ln -s "$data/queens-village-ny-2016-full.osm.bz2" "$d/in.osm.bz2"
  else
    bzip2 -c "$x" >"$d/in.osm.bz2"
  fi
  gzip -1 -c "$x" >"$d/in.osm.gz"
  for c in bz2 gz; do
    import "$d/$c.json" "$d/in.osm.$c" auto >/dev/null
    cmp -s "$d/plain.json" "$d/$c.json" || fail "$name: .$c import differs from the plain file"
  done
  import "$d/auto.json" "$x" auto >/dev/null
  cmp -s "$d/plain.json" "$d/auto.json" || fail "$name: auto reads plain XML differently"
done

# The rules file itself: what the XML import says of it, point by point.
want='[{"lat":40.5,"lon":-73.5,"label":"5 Late Street, Jamaica"},{"lat":0,"lon":0,"label":"6 Null Island"},{"lat":40.262500025,"lon":-73.26249999999999,"label":"2 Ring Road"},{"lat":40.3000001,"lon":-73.3,"label":"3 Twin Lane"},{"lat":20.125,"lon":-36.625,"label":"6 Mean Street, B"}]'
for f in plain pbf; do
  [ "$(cat "$work/rules/$f.json")" = "$want" ] || fail "rules, $f: $(cat "$work/rules/$f.json")"
done

# Without the setting: compressed and PBF input are XML errors, as always, and a second line
# names the setting that reads them.
for f in rules/in.osm.pbf rules/in.osm.gz rules/in.osm.bz2; do
  echo '[]' >"$work/old.json"
  lines=$(env -u ROAVIK_OSM_INPUT "$hub" -import-osm "$work/$f" -addresses "$work/old.json" 2>&1 | cut -d' ' -f3-)
  [ "$lines" = "OSM XML line 1: not well-formed (invalid token)
set ROAVIK_OSM_INPUT=auto to read this input" ] || fail "$f without the setting: $lines"
  [ "$(cat "$work/old.json")" = '[]' ] || fail "$f without the setting touched the old file"
done
# An unknown setting is refused before anything is read.
line=$(ROAVIK_OSM_INPUT=pbf "$hub" -import-osm "$work/rules.osm" -addresses "$work/x.json" 2>&1 | tail -n 1)
case "$line" in *"ROAVIK_OSM_INPUT=pbf: want auto, or no setting for OSM XML only") ;; *) fail "unknown setting: $line" ;; esac
[ -e "$work/x.json" ] && fail "unknown setting wrote a file"
# A truncated compressed file fails and leaves the old file.
head -c 300 "$work/queens-full/in.osm.bz2" >"$work/cut.osm.bz2"
head -c 300 "$work/queens-full/in.osm.gz" >"$work/cut.osm.gz"
head -c 3000 "$work/queens-full/in.osm.pbf" >"$work/cut.osm.pbf"
for f in cut.osm.bz2 cut.osm.gz cut.osm.pbf; do
  echo '[]' >"$work/old.json"
  line=$(import "$work/old.json" "$work/$f" auto)
  case "$line" in *Saved*) fail "$f: $line" ;; esac
  [ "$(cat "$work/old.json")" = '[]' ] || fail "$f touched the old file"
  echo "$f: $line"
done

[ $failures -eq 0 ] && echo "all inputs agree"
[ $failures -eq 0 ]
