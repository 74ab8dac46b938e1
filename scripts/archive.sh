# shellcheck shell=bash
# Where this machine's apt takes Debian from, for the checks that fetch
# from it themselves (mmdebstrap, debootstrap), sourced by
# scripts/test-fresh, scripts/check-package, scripts/test-cross and
# scripts/test-kernel:
#   machine_release        the suite of the release this machine runs, as
#                          the archive names it: unstable's os-release
#                          gives the codename of the release to come
#                          (forky), while its sources say sid or unstable
#   archive_suites         prints "URI SUITE COMPONENT" for each Debian
#                          suite of this release that apt is configured
#                          with (the release, -updates, -security)
#   archive_mirror         prints the URI of the release's own suite: the
#                          mirror to hand mmdebstrap or debootstrap
#   archive_release_key SUITE [URI]   prints the sha256 of the suite's
#                          InRelease file, which names every index and so
#                          every package version the suite serves; returns
#                          1 when it cannot be fetched in four tries
#   archive_extract ARCH DIR PACKAGES LOG   extracts PACKAGES (commas
#                          between them) of architecture ARCH, and every
#                          package they depend on, from those suites into
#                          DIR, a directory not there yet: mmdebstrap's
#                          extract variant, which runs nothing of ARCH,
#                          needs no root, and leaves this machine's dpkg
#                          as it was. Says why when it cannot (through the
#                          sourcing script's say) and returns 77 when the
#                          archive cannot be reached, else 1
#   install_deps TARGET    installs what TARGET needs (scripts/install-deps);
#                          when it cannot, says (through the sourcing
#                          script's say) whether the check is skipped, for
#                          an archive that cannot be reached, or failed, and
#                          returns install-deps' status: 77 or 1
. /etc/os-release
machine_release=$VERSION_CODENAME
case ${PRETTY_NAME:-} in */sid*) machine_release=sid ;; esac

archive_suites() {
  # indextargets reads the configured sources, deb822 or one-line alike.
  # shellcheck disable=SC2016 # apt's own format fields
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
    awk -v release="$machine_release" '$2 == "unstable" && release == "sid" { $2 = "sid" }
      $2 == release || $2 == release "-updates" || $2 == release "-security"' |
    sed 's|/ | |' | sort -u
}

archive_mirror() {
  archive_suites | awk -v release="$machine_release" '$2 == release { print $1; exit }'
}

archive_release_key() {
  local suite=$1 uri=${2:-$(archive_mirror)} file status=0
  [ -n "$uri" ] || return 1
  file=$(mktemp)
  /usr/lib/apt/apt-helper -o Acquire::Retries=3 download-file "$uri/dists/$suite/InRelease" "$file" > /dev/null 2>&1 || status=1
  [ "$status" -ne 0 ] || sha256sum < "$file" | cut -c1-16
  rm -f "$file"
  return "$status"
}

archive_extract() {
  local sources
  mapfile -t sources < <(archive_suites | sed 's/^/deb /')
  [ "${#sources[@]}" -gt 0 ] || { say "FAILED: this machine's apt sources name no Debian archive for $machine_release"; return 1; }
  archive_release_key "$machine_release" > /dev/null ||
    { say "SKIPPED: the Debian archive is unreachable: the InRelease file of $machine_release could not be fetched"; return 77; }
  mmdebstrap --mode=chrootless --variant=extract --arch="$1" --include="$3" --skip=check/qemu \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Retries "3"' \
    "$machine_release" "$2" "${sources[@]}" > "$4" 2>&1 ||
    { tail -n 5 "$4"; say "FAILED: mmdebstrap could not extract $3 for $1 (log: $4)"; return 1; }
}

install_deps() {
  local status=0
  sh "$(dirname "${BASH_SOURCE[0]}")/install-deps" "$1" || status=$?
  case $status in
    0) ;;
    77) say "SKIPPED: the Debian archive is unreachable (apt-get update failed)" ;;
    *) say "FAILED: what it needs could not be installed (sh scripts/install-deps $1)"; status=1 ;;
  esac
  return "$status"
}
