// Frames for tests: hex text to bytes, and well-formed Ethernet/IPv4/UDP
// frames built from their fields.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/report_text.h"

namespace wirepry::test {

using frame_bytes = std::vector<std::uint8_t>;

// "45 00 00 2f" and "4500002f" give the same bytes; whitespace is ignored.
frame_bytes from_hex(std::string_view hex);

// The bytes as hex text without spaces, for messages.
std::string to_hex(std::span<const std::uint8_t> bytes);

struct udp_datagram {
  std::string destination_mac = "00:00:5e:00:53:01";
  std::string source_mac = "00:00:5e:00:53:02";
  std::string source = "198.51.100.7";
  std::string destination = "192.0.2.1";
  std::uint16_t source_port = 520;
  std::uint16_t destination_port = 53;
  frame_bytes payload;
};

// An Ethernet II frame carrying the datagram, with correct IPv4 header and
// UDP checksums.
frame_bytes build_udp_frame(const udp_datagram& datagram);

// The same frame with a protocol byte of its own (the UDP header stays).
frame_bytes build_ipv4_frame(const udp_datagram& datagram, std::uint8_t protocol);

// The same datagram over IPv6 (RFC 8200): `source` and `destination` are
// then IPv6 addresses, and the UDP checksum covers IPv6's pseudo-header
// (RFC 8200, 8.1).
frame_bytes build_ipv6_udp_frame(const udp_datagram& datagram);

// `frame` with a VLAN tag of type `tag_type` (0x8100 for 802.1Q, 0x88a8
// for 802.1ad) and VLAN ID `vid` put in after its addresses, in front of
// any tag it has, as a trunk port carries it.
frame_bytes with_vlan_tag(const frame_bytes& frame, std::uint16_t vid, std::uint16_t tag_type = 0x8100);

frame_bytes text_bytes(std::string_view text);

// Everything `write` prints into the buffer it is given, which writes to a
// file of its own when it fills and once more at the end.
std::string capture_output(const std::function<void(report_text&)>& write);

}  // namespace wirepry::test
