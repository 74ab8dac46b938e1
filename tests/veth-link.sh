# shellcheck shell=sh
# A test host and its peer, each a network namespace of its own, joined by
# a veth link with documentation addresses: the host 192.0.2.1 (MAC
# 00:00:5e:00:53:01), the peer 198.51.100.7, which reaches the host
# without asking for its address. Sourced by the package's autopkgtest
# and the fresh-machine check, which each take the namespaces away.
#   veth_link HOST-NAMESPACE PEER-NAMESPACE HOST-INTERFACE PEER-INTERFACE
veth_link() {
  ip netns add "$1"
  ip netns add "$2"
  ip -n "$1" link add "$3" address 00:00:5e:00:53:01 type veth peer name "$4" address 00:00:5e:00:53:02 netns "$2"
  ip -n "$1" address add 192.0.2.1/24 dev "$3"
  ip -n "$2" address add 198.51.100.7/24 dev "$4"
  ip -n "$1" link set "$3" up
  ip -n "$2" link set "$4" up
  ip -n "$2" route add 192.0.2.0/24 dev "$4"
  ip -n "$2" neigh add 192.0.2.1 lladdr 00:00:5e:00:53:01 dev "$4"
}
