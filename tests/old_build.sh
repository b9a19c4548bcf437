#!/usr/bin/env bash
# Builds roavik and roavik-hub of an earlier commit of this repository, so that the new programs
# can be tried against the ones already deployed. The tree comes from the repository's own
# history (git archive), the build is cached: a second run with the same commit does nothing.
#
#   old_build.sh SOURCE_DIR OUT_DIR COMMIT [debs]
#
# Binaries go to OUT_DIR/bin, the .deb packages (with "debs") to OUT_DIR/debs.
# Exits 77 with the reason when the history does not hold COMMIT.
set -euo pipefail
src=$1 out=$2 commit=$3 what=${4:-bin}

if ! git -C "$src" rev-parse -q --verify "$commit^{commit}" >/dev/null 2>&1; then
  echo "SKIP: the repository at $src does not hold commit $commit (a shallow clone or an export)" >&2
  exit 77
fi
full=$(git -C "$src" rev-parse "$commit^{commit}")

mkdir -p "$out"
# Two runs at once (a second ctest) wait for each other instead of building into one tree.
exec 9>"$out/.lock"
flock 9

# The tree is taken out again only when the commit changes; ninja does the rest incrementally.
if [ "$(cat "$out/commit" 2>/dev/null)" != "$full" ]; then
  rm -rf "$out/src" "$out/build" "$out/bin" "$out/debs" "$out/commit"
  mkdir -p "$out/src"
  git -C "$src" archive --format=tar "$full" | tar -x -C "$out/src"
  # The headers scripts/bootstrap unpacks for the build (not in git).
  if [ -e "$src/.deps" ]; then
    ln -s "$(readlink -f "$src/.deps")" "$out/src/.deps"
  fi
  echo "$full" >"$out/commit"
fi

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
if [ ! -x "$out/bin/roavik" ] || [ ! -x "$out/bin/roavik-hub" ]; then
  cmake -S "$out/src" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DROAVIK_BENCH=OFF >"$out/configure.log" 2>&1 || {
    cat "$out/configure.log" >&2
    echo "FAIL: configuring $commit" >&2
    exit 1
  }
  cmake --build "$out/build" -j "$jobs" --target roavik roavik-hub >"$out/build.log" 2>&1 || {
    tail -n 60 "$out/build.log" >&2
    echo "FAIL: building $commit" >&2
    exit 1
  }
  mkdir -p "$out/bin"
  for p in roavik roavik-hub; do
    cp "$(find "$out/build" -type f -name "$p" -perm -u+x | head -n 1)" "$out/bin/$p"
  done
fi

if [ "$what" = debs ] && ! ls "$out"/debs/roavik-hub_*.deb >/dev/null 2>&1; then
  cmake --build "$out/build" -j "$jobs" >>"$out/build.log" 2>&1 || {
    tail -n 60 "$out/build.log" >&2
    echo "FAIL: building the packages of $commit" >&2
    exit 1
  }
  rm -rf "$out/debs"
  cpack --config "$out/build/CPackConfig.cmake" -B "$out/debs" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    echo "FAIL: cpack of $commit" >&2
    exit 1
  }
  rm -rf "$out/debs/_CPack_Packages"
fi
echo "old programs of $commit in $out/bin"
[ "$what" = debs ] && ls "$out"/debs/*.deb
exit 0
