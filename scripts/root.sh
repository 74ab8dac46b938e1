# shellcheck shell=sh
# How a script of this project runs a step as root, sourced by those that
# need it (capture, install-deps, run-tests):
#   find_root      sets root_via to "" when this is root and to "sudo" when
#                  sudo lets this user in (asked now, so that a mistyped
#                  password shows here), and returns 0; otherwise sets
#                  root_unavailable to why not, and returns 1
#   as_root CMD    runs CMD that way
#   exec_as_root CMD   the same, in place of the script
# shellcheck disable=SC2034 # read by the scripts that source this
find_root() {
  root_via="" root_unavailable=""
  [ "$(id -u)" -ne 0 ] || return 0
  if ! command -v sudo > /dev/null 2>&1; then
    root_unavailable="this is not root, and sudo is not installed"
    return 1
  fi
  # A user whom sudo lets in without a password is not asked for one:
  # sudo -v asks whenever any of the user's rules needs a password.
  if sudo -n true 2> /dev/null; then
    root_via=sudo
    return 0
  fi
  if ! sudo -v; then
    root_unavailable="sudo failed (a mistyped password, no terminal to ask for it on, or a user that sudo does not let in)"
    return 1
  fi
  root_via=sudo
}

as_root() {
  if [ -n "$root_via" ]; then
    sudo "$@"
  else
    "$@"
  fi
}

exec_as_root() {
  if [ -n "$root_via" ]; then
    exec sudo "$@"
  fi
  exec "$@"
}
