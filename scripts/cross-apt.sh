# shellcheck shell=bash
# An apt of the cross checks' own, sourced by scripts/test-cross and
# scripts/test-arm64-kernel after scripts/archive.sh, for the architecture
# $cross_arch: its package lists of the Debian suites this machine's apt is
# configured with (its release, -updates and -security, from the same
# archives), with a state, cache and status under $work/apt, so that the
# host's dpkg is never given that architecture. Sets apt_dir and apt_options (for apt-get and apt-cache),
# and fetches the lists. When it cannot, it says why (through the sourcing
# script's say) and ends the script: with 77 when the archive cannot be
# reached, with 1 when no Debian archive is configured.
apt_dir=${work:?the sourcing script sets work}/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$apt_dir/none"
: > "$apt_dir/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed_by=
[ ! -r "$keyring" ] || signed_by=" signed-by=$keyring"
archive_suites | while read -r uri suite component; do
  echo "deb [arch=${cross_arch:?the sourcing script sets cross_arch}$signed_by] $uri $suite $component"
done > "$apt_dir/sources.list"
# shellcheck disable=SC2034 # used by the scripts that source this
apt_options=(-o "APT::Architecture=$cross_arch" -o "APT::Architectures::=$cross_arch" -o "Dir::State=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$apt_dir/none" -o Debug::NoLocking=1)
if [ ! -s "$apt_dir/sources.list" ]; then
  say "FAILED: this machine's apt sources name no Debian archive for ${machine_release:?archive.sh sets it}"
  exit 1
fi
if ! apt-get -qq --error-on=any "${apt_options[@]}" update > "$work/apt.log" 2>&1; then
  tail -n 3 "$work/apt.log"
  say "SKIPPED: the Debian archive is unreachable: its $cross_arch package lists could not be fetched (log: $work/apt.log)"
  exit 77
fi
