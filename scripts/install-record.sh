# shellcheck shell=sh
# Where make install keeps its record of one install, for make uninstall:
# a directory of the build named for the DESTDIR and the PREFIX together.
#   . scripts/install-record.sh; install_record BUILD DESTDIR PREFIX
install_record() {  # BUILD DESTDIR PREFIX
  printf '%s/installs/%s\n' "$1" "$(printf '%s\n%s\n' "$2" "$3" | cksum | cut -d' ' -f1)"
}
