#!/bin/bash
# Builds the Debian package, checks it with lintian, installs it with dpkg
# into a throwaway root of its own (dpkg --root, under the build tree), runs
# the installed program and reads its man page, and removes it again. The
# machine's own dpkg database is never touched, so a test that is killed
# half way leaves nothing installed.
# Usage: package_test.sh BUILD-DIR
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
build=$(realpath "$1")
out=$build/package-test
rm -rf "$out"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT

source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
(cd "$build" && umask 022 && SOURCE_DATE_EPOCH=$(sh "$source_dir/scripts/source-date-epoch") cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/wirepry_*_"$(dpkg --print-architecture)".deb)
echo "built $(basename "$deb"), depends: $(dpkg-deb -f "$deb" Depends)"

lintian --fail-on error,warning --info "$deb" || { echo "lintian found errors or warnings"; exit 1; }

# A root with an empty dpkg database. Its dependencies are the machine's
# own libraries, which the program finds where they are.
root=$out/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --log=/dev/null "$@" > "$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }; }
dpkg_root -i "$deb"
status=0
usage=$("$root/usr/bin/wirepry" one two 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || { echo "the installed wirepry exited $status, not 1"; exit 1; }
grep -qx 'Usage: wirepry \[interface\]' <<< "$usage" || { echo "no usage line from the installed wirepry"; exit 1; }
[ "$(dpkg-query --root="$root" -L wirepry | grep -c '^/usr/bin/wirepry$')" -eq 1 ] ||
  { echo "the package does not install /usr/bin/wirepry"; exit 1; }
LC_ALL=C MANWIDTH=80 man -M "$root/usr/share/man" wirepry 2>/dev/null | grep '^DIAGNOSTICS' > /dev/null ||
  { echo "man wirepry shows no page"; exit 1; }
dpkg_root -r wirepry
[ ! -e "$root/usr/bin/wirepry" ] || { echo "removing the package left /usr/bin/wirepry"; exit 1; }
echo "package: ok"
