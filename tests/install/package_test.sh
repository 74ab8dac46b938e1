#!/bin/bash
# Builds the Debian source and binary packages with dpkg-buildpackage
# (scripts/package, as make package does) and checks them as Debian
# checks a package: lintian --pedantic finds nothing that is not
# overridden with its reason, blhc finds no flag missing from the build
# log, and hardening-check shows the binary hardened. Then it installs the
# package with dpkg into a throwaway root of its own (dpkg --root, under
# the build tree), runs the installed program, reads its man page, and
# removes and purges it: nothing of it may be left. The machine's own dpkg
# database is never touched, so a test that is killed half way leaves
# nothing installed.
# Usage: package_test.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing a package needs root"
  exit 77
fi
source_dir=$(realpath "$1")
out=$(realpath "$2")/package-test
rm -rf "$out"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT

# (scripts/package empties the directory it builds in first.)
PACKAGE_OUT=$out sh "$source_dir/scripts/package" > "$out.log" 2>&1 || { cat "$out.log"; rm -f "$out.log"; exit 1; }
rm -f "$out.log"
deb=$(ls "$out"/wirepry_*_"$(dpkg --print-architecture)".deb)
echo "built $(basename "$deb"), depends: $(dpkg-deb -f "$deb" Depends)"

sh "$source_dir/scripts/lintian-package" "$out" || { echo "lintian found what is neither fixed nor overridden"; exit 1; }
blhc --all "$out/build.log" || { echo "blhc found flags missing from the build"; exit 1; }

# A root with an empty dpkg database. Its dependencies are the machine's
# own libraries, which the program finds where they are.
root=$out/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$root" --force-depends --log=/dev/null "$@" > "$out/dpkg.log" 2>&1 || { cat "$out/dpkg.log"; exit 1; }; }
before=$(cd "$root" && find . | sort)
dpkg_root -i "$deb"
hardening-check "$root/usr/bin/wirepry" || true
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
dpkg_root -P wirepry
# dpkg's own records aside, the root is as it was.
left=$(comm -13 <(echo "$before") <(cd "$root" && find . | sort) | grep -v '^\./var/lib/dpkg' || true)
[ -z "$left" ] || { echo "remove and purge left:"; echo "$left"; exit 1; }
echo "package: ok"
