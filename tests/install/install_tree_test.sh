#!/bin/bash
# Installs into a temporary DESTDIR and checks the tree and the installed
# binary, then uninstalls: only what the install put goes.
#   Usage: install_tree_test.sh BUILD-DIR
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="/opt/wirepry test"  # a space, as a path may have

DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$root.log"
rm -f "$root.log"

expected="bin/wirepry
share/bash-completion/completions/wirepry
share/doc/wirepry/LICENSE
share/doc/wirepry/README.md
share/man/man1/wirepry.1"
actual=$(cd "$root$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$actual" != "$expected" ]; then
  echo "installed tree differs:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
[ -x "$root$prefix/bin/wirepry" ] || { echo "the installed binary is not executable"; exit 1; }
grep -q '^\.TH WIREPRY 1' "$root$prefix/share/man/man1/wirepry.1" || { echo "the man page is not roff"; exit 1; }

status=0
out=$("$root$prefix/bin/wirepry" one two 2>/dev/null) || status=$?
[ "$status" -eq 1 ] || { echo "installed wirepry exited $status on a usage error, not 1"; exit 1; }
grep -qx 'Usage: wirepry \[interface\]' <<< "$out" || { echo "installed wirepry printed no usage line:"; echo "$out"; exit 1; }
# Files of others beside ours stay; ours go, and our documentation
# directory with them.
mkdir -p "$root$prefix/share/doc/other"
touch "$root$prefix/bin/other" "$root$prefix/share/man/man1/other.1.gz" "$root$prefix/share/doc/other/README"
DESTDIR=$root sh "$(dirname "$0")/../../scripts/uninstall" "$prefix" --files "$build/install_manifest.txt" > "$root.log"
left=$(cd "$root$prefix" && find . -type f | sed 's|^\./||' | sort)
expected_left="bin/other
share/doc/other/README
share/man/man1/other.1.gz"
[ "$left" = "$expected_left" ] || { echo "after uninstall the tree holds:"; echo "$left"; exit 1; }
[ ! -e "$root$prefix/share/doc/wirepry" ] || { echo "uninstall left share/doc/wirepry"; exit 1; }
grep -q "^uninstall: 5 files removed from $root$prefix\$" "$root.log" || { cat "$root.log"; exit 1; }
rm -f "$root.log"
echo "install tree: ok"
