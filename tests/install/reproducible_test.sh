#!/bin/bash
# The Debian package is reproducible: built from two copies of the same
# tree, in different directories, at different times and under the two
# umasks a Debian user may have (0022, and 0002 for a user of a group of
# their own), it is the same bytes, and its directories are 0755. CPack
# runs under umask 022, as make package runs it.
#   Usage: reproducible_test.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
epoch=$(sh "$source_dir/scripts/source-date-epoch")
architecture=$(dpkg --print-architecture)  # as CPack names the package

build_copy() {  # NAME UMASK
  local copy=$work/$1
  umask "$2"
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  if ! { cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWIREPRY_BUILD_TESTS=OFF > "$copy.log" 2>&1 &&
    cmake --build "$copy/build" -j "$(nproc)" >> "$copy.log" 2>&1 &&
    (cd "$copy/build" && umask 022 && SOURCE_DATE_EPOCH=$epoch cpack -G DEB >> "$copy.log" 2>&1); }; then
    cat "$copy.log"
    exit 1
  fi
}
build_copy first 0022
sleep 1  # a second apart, so that a time taken from the clock would show
build_copy second-copy 0002
umask 0022
first=$(ls "$work"/first/build/wirepry_*_"$architecture".deb)
second=$(ls "$work"/second-copy/build/wirepry_*_"$architecture".deb)
if ! cmp "$first" "$second"; then
  echo "the two packages differ:"
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
  exit 1
fi
modes=$(dpkg-deb -c "$first" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $NF }')
[ -z "$modes" ] || { echo "directories in the package that are not 0755:"; echo "$modes"; exit 1; }
echo "reproducible: ok ($(basename "$first"), $(stat -c %s "$first") bytes, SOURCE_DATE_EPOCH=$epoch)"
