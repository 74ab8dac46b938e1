# shellcheck shell=bash
# The one cache of what the checks download or make from Debian's packages
# (never anything built from this tree), sourced by the scripts that fill
# it. It lives in /var/cache/wirepry for root and in
# ${XDG_CACHE_HOME:-~/.cache}/wirepry for anyone else; `make clean-cache`
# empties it. Each entry is NAME/KEY, KEY being exactly what the entry was
# made from, so that a new key is a miss and is made anew. Every write
# holds NAME's lock (flock), so two runs at once make an entry once and
# never see half of one.
#   cache_entry NAME KEY MAKER...   prints the entry's path, after running
#                    MAKER PATH to make it when it is missing (MAKER writes
#                    the file or directory PATH; a failure leaves nothing)
#   cache_put NAME KEY FILE         moves FILE in as the entry, unless one
#                    is there already
if [ "$(id -u)" -eq 0 ]; then
  cache_root=/var/cache/wirepry
else
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/wirepry
fi

# Runs a command holding NAME's lock.
cache_locked() {  # NAME COMMAND...
  local dir=$cache_root/$1
  shift
  mkdir -p "$dir"
  (
    flock 9
    "$@"
  ) 9> "$dir/.lock"
}

# Entries of NAME made from other keys, untouched for a week, go.
cache_prune() {  # NAME KEY
  find "$cache_root/$1" -mindepth 1 -maxdepth 1 ! -name "$2" ! -name '.*' -mtime +7 -exec rm -rf {} +
}

cache_make_locked() {  # NAME KEY MAKER...
  local name=$1 key=$2 part
  shift 2
  [ ! -e "$cache_root/$name/$key" ] || return 0
  part=$(mktemp -d "$cache_root/$name/.part-XXXXXX")
  if ! "$@" "$part/entry"; then
    rm -rf "$part"
    return 1
  fi
  mv "$part/entry" "$cache_root/$name/$key"
  rm -rf "$part"
  cache_prune "$name" "$key"
}

cache_entry() {  # NAME KEY MAKER...
  cache_locked "$1" cache_make_locked "$@" || return 1
  touch "$cache_root/$1/$2"
  echo "$cache_root/$1/$2"
}

cache_put_locked() {  # NAME KEY FILE
  if [ -e "$cache_root/$1/$2" ]; then
    rm -rf "$3"
  else
    mv "$3" "$cache_root/$1/$2"
    cache_prune "$1" "$2"
  fi
}

cache_put() {  # NAME KEY FILE
  cache_locked "$1" cache_put_locked "$@"
}
