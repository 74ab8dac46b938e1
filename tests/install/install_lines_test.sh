#!/bin/bash
# The README's install lines, in the README's order, against a root made
# for the test (every path under it, as DESTDIR puts it): into /usr/local,
# into /opt/wirepry, staged under /tmp/stage, then the uninstalls. Each
# uninstall takes away only what its own install put, and every directory
# that was there before the installs is there after them all.
#   Usage: install_lines_test.sh BUILD-DIR
set -euo pipefail
build=$1
scripts=$(dirname "$0")/../../scripts
root=$(mktemp -d)
trap 'rm -rf "$root" "$root.log"' EXIT
# A machine's root as Debian lays it out: /usr/local/bin and the rest, and
# /usr/local/man a link to share/man.
mkdir -p "$root"/usr/local/{bin,sbin,lib,include,share/man,etc} "$root"/opt "$root"/tmp
ln -s share/man "$root/usr/local/man"
before=$(cd "$root" && find . | sort)

# A line of the README, its DESTDIR put under the test's root.
install_to() {  # PREFIX [STAGE]
  DESTDIR=$root${2:-} sh "$scripts/install" "$1" "$build" > "$root.log" ||
    { cat "$root.log"; echo "make install PREFIX=$1 ${2:+DESTDIR=$2 }failed"; exit 1; }
}
uninstall_from() {  # PREFIX [STAGE]
  DESTDIR=$root${2:-} sh "$scripts/uninstall" "$1" "$build" > "$root.log" ||
    { cat "$root.log"; echo "make uninstall PREFIX=$1 ${2:+DESTDIR=$2 }failed"; exit 1; }
}
# What is under the root that was not there before the installs.
added() { comm -13 <(echo "$before") <(cd "$root" && find . | sort); }
# What was there before and is gone.
lost() { comm -23 <(echo "$before") <(cd "$root" && find . | sort); }

install_to /usr/local
install_to /opt/wirepry
install_to /usr/local /tmp/stage
[ -x "$root/tmp/stage/usr/local/bin/wirepry" ] || { echo "the staged install put no program"; exit 1; }

# Undone in the README's order first: the install into /usr/local alone
# goes; the other two stay whole.
uninstall_from /usr/local
[ -z "$(lost)" ] || { echo "make uninstall removed what was there before:"; lost; exit 1; }
[ ! -e "$root/usr/local/bin/wirepry" ] || { echo "make uninstall left /usr/local/bin/wirepry"; exit 1; }
[ -x "$root/opt/wirepry/bin/wirepry" ] || { echo "make uninstall took the install in /opt/wirepry"; exit 1; }
[ -x "$root/tmp/stage/usr/local/bin/wirepry" ] || { echo "make uninstall took the staged install"; exit 1; }

# Then the others, each by its own PREFIX and DESTDIR: nothing of them is
# left but the stage's own directory, and nothing that was there is lost.
uninstall_from /opt/wirepry
uninstall_from /usr/local /tmp/stage
grep -q "^uninstall: $root/tmp/stage itself stays" "$root.log" || { cat "$root.log"; exit 1; }
[ -z "$(lost)" ] || { echo "the uninstalls removed what was there before:"; lost; exit 1; }
[ "$(added)" = "./tmp/stage" ] || { echo "the uninstalls left:"; added; exit 1; }

# An uninstall that matches no install refuses, and says which there are.
install_to /opt/wirepry
status=0
DESTDIR=$root sh "$scripts/uninstall" /opt/other "$build" 2> "$root.log" || status=$?
if [ "$status" -ne 1 ] ||
  ! grep -q "^uninstall: nothing to remove: no make install to PREFIX=/opt/other with DESTDIR=$root" "$root.log" ||
  ! grep -q "^uninstall: recorded: make install DESTDIR=$root PREFIX=/opt/wirepry$" "$root.log"; then
  cat "$root.log"
  echo "an uninstall of another PREFIX did not refuse, naming the installs there are"
  exit 1
fi
uninstall_from /opt/wirepry
if [ "$(added)" != "./tmp/stage" ] || [ -n "$(lost)" ]; then
  echo "the last uninstall left the root changed:"
  added
  lost
  exit 1
fi
echo "install lines: ok"
