#!/bin/bash
# In a test host of its own, bash with bash-completion loaded finds the
# installed completion where it looks for completions, and offers the
# host's interfaces for the one argument and nothing after it.
# Usage: completion_test.sh BUILD-DIR
set -euo pipefail
build=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the completion test needs root to create a network namespace"
  exit 77
fi
[ -r /usr/share/bash-completion/bash_completion ] || { echo "bash-completion is not installed"; exit 1; }
root=$(mktemp -d)
host=wirepry-completion-$$
trap 'ip netns delete "$host" 2>/dev/null; rm -rf "$root"' EXIT
trap 'exit 1' HUP INT TERM
DESTDIR=$root cmake --install "$build" --prefix /usr > /dev/null
ip netns add "$host"
# A plain chroot (its root no mount point) makes a namespace but cannot
# enter one.
if ! entered=$(ip netns exec "$host" true 2>&1); then
  echo "skipped: the completion test needs to enter a network namespace, and 'ip netns exec' fails here: $entered"
  exit 77
fi
ip -n "$host" link add wpa0 type veth peer name wpb0

# What bash offers for the words before the cursor, one a line.
complete_words() {
  # shellcheck disable=SC2016 # expanded by the inner bash
  ip netns exec "$host" env XDG_DATA_DIRS="$root/usr/share" bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    complete -p wirepry > /dev/null 2>&1 && { echo "completion defined before it was loaded"; exit 1; }
    __load_completion wirepry || { echo "bash-completion did not find the completion"; exit 1; }
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    function=$(complete -p wirepry | sed -E "s/.*-F ([^ ]+).*/\1/")
    "$function" wirepry "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | LC_ALL=C sort' bash "$@"
}

failed=0
check() {
  local expected=$1; shift
  local actual
  actual=$(complete_words "$@")
  if [ "$actual" != "$expected" ]; then
    echo "completing '$*': expected [$expected], got [$actual]"
    failed=1
  fi
}
check $'lo\nwpa0\nwpb0' wirepry ''
check 'wpa0' wirepry wpa
check '' wirepry wpa0 ''
[ "$failed" -eq 0 ] && echo "completion: offers $(complete_words wirepry '' | tr '\n' ' ')"
exit "$failed"
