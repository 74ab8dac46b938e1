#!/bin/bash
# The Debian package is reproducible: built by dpkg-buildpackage
# (scripts/package, as make package does) from two copies of the same
# tree, in different directories, at different times, under the two
# umasks a Debian user may have (0022, and 0002 for a user of a group of
# their own), and the second by root from a copy that another user owns,
# it is the same bytes, and its directories are 0755. The files' time
# comes from debian/changelog, as dpkg-buildpackage sets SOURCE_DATE_EPOCH.
#   Usage: reproducible_test.sh SOURCE-DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

build_copy() {  # NAME UMASK [OWNER]
  local copy=$work/$1
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  [ -z "${3:-}" ] || chown -R "$3" "$copy"
  if ! (umask "$2" && cd "$copy" && sh scripts/package > "$copy.log" 2>&1); then
    cat "$copy.log"
    exit 1
  fi
}
build_copy first 0022
sleep 1  # a second apart, so that a time taken from the clock would show
if [ "$(id -u)" -eq 0 ]; then
  build_copy second-copy 0002 65534:65534
else
  build_copy second-copy 0002
fi
architecture=$(dpkg --print-architecture)
first=$(ls "$work"/first/build/package/wirepry_*_"$architecture".deb)
second=$(ls "$work"/second-copy/build/package/wirepry_*_"$architecture".deb)
if ! cmp "$first" "$second"; then
  echo "the two packages differ:"
  diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$second") || true
  exit 1
fi
modes=$(dpkg-deb -c "$first" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $NF }')
[ -z "$modes" ] || { echo "directories in the package that are not 0755:"; echo "$modes"; exit 1; }
echo "reproducible: ok ($(basename "$first"), sha256 $(sha256sum "$first" | cut -d' ' -f1), $(stat -c %s "$first") bytes)"
