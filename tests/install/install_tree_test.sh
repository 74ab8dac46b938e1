#!/bin/bash
# Installs into a temporary DESTDIR and checks the tree and the installed
# binary.  Usage: install_tree_test.sh BUILD-DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=/opt/wirepry-test

DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$root.log"
rm -f "$root.log"

expected="bin/wirepry
share/bash-completion/completions/wirepry
share/doc/wirepry/LICENSE
share/doc/wirepry/README.md
share/man/man1/wirepry.1.gz"
actual=$(cd "$root$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  echo "installed tree differs:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
[ -x "$root$prefix/bin/wirepry" ] || { echo "the installed binary is not executable"; exit 1; }
zcat "$root$prefix/share/man/man1/wirepry.1.gz" | grep -q '^\.TH WIREPRY 1' || { echo "the man page is not gzipped roff"; exit 1; }

status=0
out=$("$root$prefix/bin/wirepry" one two 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || { echo "installed wirepry exited $status on a usage error, not 1"; exit 1; }
grep -qx 'Usage: wirepry \[interface\]' <<< "$out" || { echo "installed wirepry printed no usage line:"; echo "$out"; exit 1; }
echo "install tree: ok"
