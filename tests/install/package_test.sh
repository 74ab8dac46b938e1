#!/bin/bash
# Builds the Debian package, checks it with lintian, installs it, runs the
# installed program and reads its man page, and removes it again.
# Usage: package_test.sh BUILD-DIR
set -euo pipefail
build=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' wirepry 2>/dev/null | grep -q 'install ok installed'; then
  echo "skipped: a wirepry package is installed already, and the test would remove it"
  exit 77
fi
out=$(mktemp -d)
trap 'dpkg -r wirepry > /dev/null 2>&1 || true; rm -rf "$out"' EXIT

source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
(cd "$build" && SOURCE_DATE_EPOCH=$(sh "$source_dir/scripts/source-date-epoch") cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/wirepry_*_"$(dpkg --print-architecture)".deb)
echo "built $(basename "$deb"), depends: $(dpkg-deb -f "$deb" Depends)"

lintian --fail-on error,warning --info "$deb" || { echo "lintian found errors or warnings"; exit 1; }

dpkg -i "$deb" > /dev/null
status=0
usage=$(wirepry one two 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || { echo "the installed wirepry exited $status, not 1"; exit 1; }
grep -qx 'Usage: wirepry \[interface\]' <<< "$usage" || { echo "no usage line from the installed wirepry"; exit 1; }
[ "$(command -v wirepry)" = /usr/bin/wirepry ] || { echo "wirepry is not /usr/bin/wirepry"; exit 1; }
LC_ALL=C MANWIDTH=80 man wirepry 2>/dev/null | grep -q '^DIAGNOSTICS' || { echo "man wirepry shows no page"; exit 1; }
dpkg -r wirepry > /dev/null
[ ! -e /usr/bin/wirepry ] || { echo "removing the package left /usr/bin/wirepry"; exit 1; }
echo "package: ok"
