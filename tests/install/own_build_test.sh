#!/bin/bash
# A sudo make target hands build/ back to the user who ran sudo, and a
# binary that the user gave the capture capability keeps it: only what is
# not the user's changes hands, and a file of root's that had a capability
# has it again once it is the user's.
#   Usage: own_build_test.sh SOURCE-DIR      (as root; skipped otherwise)
set -euo pipefail
source_dir=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root, to run make as sudo does and to set capabilities"; exit 77; }
if ! command -v setcap > /dev/null || ! command -v getcap > /dev/null; then
  echo "SKIPPED: setcap and getcap (libcap2-bin) are not installed"
  exit 77
fi
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cp -r "$source_dir/Makefile" "$source_dir/scripts" "$tree/"
mkdir -p "$tree/build/default"
user=65534  # nobody, as the user who ran sudo
cp /bin/true "$tree/build/default/wirepry"
cp /bin/true "$tree/build/default/made-by-root"
chown -R "$user:$user" "$tree/build"
chown root:root "$tree/build/default/made-by-root"
touch "$tree/build/default/written-by-root"
setcap cap_net_raw=ep "$tree/build/default/wirepry"
setcap cap_net_raw=ep "$tree/build/default/made-by-root"

SUDO_UID=$user SUDO_GID=$user SUDO_USER=nobody make -C "$tree" help > "$tree.log" 2>&1 ||
  { cat "$tree.log"; rm -f "$tree.log"; echo "sudo make help failed"; exit 1; }
rm -f "$tree.log"
left=$(find "$tree/build" ! -user "$user" -o ! -group "$user")
[ -z "$left" ] || { echo "sudo make help left files that are not the user's: $left"; exit 1; }
for binary in wirepry made-by-root; do
  getcap "$tree/build/default/$binary" | grep cap_net_raw > /dev/null ||
    { echo "sudo make help took build/default/$binary's capability away"; exit 1; }
done
echo "own build: ok"
