# shellcheck shell=bash
# An apt of the arm64 checks' own, sourced by scripts/test-arm64 and
# scripts/test-arm64-kernel: the arm64 package lists of this machine's
# Debian release, with a state, cache and status under $work/apt, so that
# the host's dpkg is never given the arm64 architecture. Sets apt_dir and
# apt_options (for apt-get and apt-cache), and fetches the lists; returns 1
# when the archive cannot be reached, its log in $work/apt.log.
. /etc/os-release
apt_dir=${work:?the sourcing script sets work}/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$apt_dir/none"
: > "$apt_dir/status"
for suite in "$VERSION_CODENAME" "$VERSION_CODENAME-updates"; do
  echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
done > "$apt_dir/sources.list"
echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $VERSION_CODENAME-security main" >> "$apt_dir/sources.list"
# shellcheck disable=SC2034 # used by the scripts that source this
apt_options=(-o APT::Architecture=arm64 -o APT::Architectures::=arm64 -o "Dir::State=$apt_dir"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o Dir::Etc::Preferences=/dev/null -o "Dir::Etc::PreferencesParts=$apt_dir/none" -o Debug::NoLocking=1)
apt-get -qq "${apt_options[@]}" update > "$work/apt.log" 2>&1
