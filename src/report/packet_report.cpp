#include "report/packet_report.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "report/address_text.h"
#include "report/hex_dump.h"

namespace wirepry {

namespace {

using bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t PROTOCOL_IP = 0;
constexpr std::uint8_t PROTOCOL_ICMP = 1;
constexpr std::uint8_t PROTOCOL_TCP = 6;
constexpr std::uint8_t PROTOCOL_UDP = 17;

// Ethernet (IEEE 802.3): the type field follows the two addresses. A VLAN
// tag (IEEE 802.1Q, 0x8100; the service tag of 802.1ad, 0x88a8) stands in
// its place, four bytes with the tag's own type first, and moves the rest
// on; libpcap puts back into the frame the tag that the kernel took off.
// Two tags (802.1ad's QinQ) are as many as a link carries.
constexpr std::size_t ETHER_TYPE_AT = LINK_HEADER_LEN - 2;
constexpr std::size_t VLAN_TAG_LEN = 4;
constexpr std::uint16_t ETHER_TYPE_IPV6 = 0x86dd;
constexpr std::uint16_t ETHER_TYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHER_TYPE_QINQ = 0x88a8;
constexpr int MAX_VLAN_TAGS = 2;
// IPv4 header offsets (RFC 791).
constexpr std::size_t IPV4_TOTAL_LENGTH_AT = 2;
constexpr std::size_t IPV4_FRAGMENT_AT = 6;  // three flag bits, then the offset in units of 8 bytes
constexpr std::uint16_t IPV4_FRAGMENT_OFFSET_MASK = 0x1fff;
constexpr std::size_t FRAGMENT_UNIT = 8;  // IPv4's and IPv6's alike
constexpr std::size_t IPV4_PROTOCOL_AT = 9;
constexpr std::size_t IPV4_SOURCE_AT = 12;
constexpr std::size_t IPV4_DESTINATION_AT = 16;
// The IPv6 fixed header (RFC 8200, 3): the version in the first four bits,
// then the payload length (what follows the fixed header, extension
// headers included), the next header and the two addresses.
constexpr std::size_t IPV6_HEADER_LEN = 40;
constexpr unsigned IPV6_VERSION_NUMBER = 6;
constexpr std::size_t IPV6_PAYLOAD_LENGTH_AT = 4;
constexpr std::size_t IPV6_NEXT_HEADER_AT = 6;
constexpr std::size_t IPV6_SOURCE_AT = 8;
constexpr std::size_t IPV6_DESTINATION_AT = 24;
// The extension headers that may stand between the fixed header and the
// transport header (RFC 8200, 4): each starts with its next header, and
// all but the fragment header give their length after it, in units of 8
// bytes not counting the first 8. The fragment header is 8 bytes, its
// offset the high 13 bits of bytes 2 and 3, in units of 8 bytes.
constexpr std::uint8_t NEXT_HOP_BY_HOP = 0;
constexpr std::uint8_t NEXT_ROUTING = 43;
constexpr std::uint8_t NEXT_FRAGMENT = 44;
constexpr std::uint8_t NEXT_DESTINATION_OPTIONS = 60;
constexpr std::uint8_t NEXT_ICMPV6 = 58;
constexpr std::size_t EXTENSION_UNIT = 8;
constexpr std::size_t EXTENSION_LENGTH_AT = 1;
constexpr std::size_t IPV6_FRAGMENT_AT = 2;
// TCP (RFC 793): the data offset, and the smallest header it may give.
constexpr std::size_t TCP_DATA_OFFSET_AT = 12;
constexpr std::size_t TCP_MIN_HEADER_LEN = 20;
// The ports stand at the same offsets in TCP (RFC 793) and UDP (RFC 768);
// in UDP the length and checksum follow.
constexpr std::size_t SOURCE_PORT_AT = 0;
constexpr std::size_t DESTINATION_PORT_AT = 2;
constexpr std::size_t UDP_LENGTH_AT = 4;
constexpr std::size_t UDP_CHECKSUM_AT = 6;

// The `count` bytes at `offset` of `window`, or nothing when the capture
// ended before all of them. This is the one place where the report decides
// whether bytes were captured.
std::optional<bytes> take(bytes window, std::size_t offset, std::size_t count) {
  if (offset > window.size() || count > window.size() - offset) {
    return std::nullopt;
  }
  return window.subspan(offset, count);
}

// What follows the first `length` bytes of `window`; empty when nothing does.
bytes after(bytes window, std::size_t length) { return window.subspan(std::min(length, window.size())); }

// A big-endian 16-bit field of a header that take() has already bounded.
std::uint16_t field16(bytes header, std::size_t offset) {
  return static_cast<std::uint16_t>(header[offset] << 8 | header[offset + 1]);
}

// The labels are string literals; taking them as arrays keeps their length
// a constant, so that copying one is a couple of moves, not a memcpy call.
template <std::size_t N>
void append_line(report_text& out, const char (&label)[N],  // NOLINT(cppcoreguidelines-avoid-c-arrays): a literal
                 std::uint64_t value) {
  append_number(out, label, value, "\n");
}

void append_truncated(report_text& out, std::string_view header_name, std::size_t captured, std::size_t needed) {
  append_text(out, "   * Truncated ");
  append_text(out, header_name);
  append_text(out, " header: ");
  append_decimal(out, captured);
  append_text(out, " of ");
  append_decimal(out, needed);
  append_text(out, " bytes captured\n");
}

void append_invalid(report_text& out, std::string_view header_name, std::size_t length) {
  append_text(out, "   * Invalid ");
  append_text(out, header_name);
  append_text(out, " header length: ");
  append_decimal(out, length);
  append_text(out, " bytes\n");
}

void append_ports(report_text& out, bytes header) {
  append_line(out, "   Src port: ", field16(header, SOURCE_PORT_AT));
  append_line(out, "   Dst port: ", field16(header, DESTINATION_PORT_AT));
}

// The payload's extent is what the IP length field (IPv4's total length,
// IPv6's payload length) leaves after the headers (`size`, which a lying
// sender can make zero or negative); the bytes dumped are only those of it
// that were captured.
void append_payload(report_text& out, bytes captured, long size) {
  if (size <= 0) {
    return;
  }
  append_number(out, "   Payload (", static_cast<std::uint64_t>(size), " bytes):\n");
  const bytes dumped = captured.first(std::min(captured.size(), static_cast<std::size_t>(size)));
  print_payload(out, dumped);
  if (dumped.size() < static_cast<std::size_t>(size)) {
    append_text(out, "   * Payload truncated: ");
    append_decimal(out, dumped.size());
    append_text(out, " of ");
    append_decimal(out, static_cast<std::uint64_t>(size));
    append_text(out, " bytes captured\n");
  }
}

// Where the network header starts, after the Ethernet header and the VLAN
// tags that follow its addresses, and the type field that names it: 0 when
// the capture ended before it, which leaves nothing of the network header.
struct network_header {
  std::size_t start;
  std::uint16_t type;
};
network_header find_network_header(bytes frame) {
  std::size_t type_at = ETHER_TYPE_AT;
  for (int tags = 0;; ++tags) {
    const auto type = take(frame, type_at, 2);
    if (!type) {
      return {type_at + 2, 0};
    }
    const std::uint16_t value = field16(*type, 0);
    if (tags == MAX_VLAN_TAGS || (value != ETHER_TYPE_VLAN && value != ETHER_TYPE_QINQ)) {
      return {type_at + 2, value};
    }
    type_at += VLAN_TAG_LEN;
  }
}

void append_udp(report_text& out, bytes transport, long payload_extent) {
  const auto header = take(transport, 0, UDP_HEADER_LEN);
  if (!header) {
    append_truncated(out, "UDP", transport.size(), UDP_HEADER_LEN);
    return;
  }
  append_ports(out, *header);
  // The length and checksum are shown as they stand: the payload's extent
  // comes from the IP length field, and the checksum is not verified.
  append_line(out, "udp length:", field16(*header, UDP_LENGTH_AT));
  append_line(out, "udp sum:", field16(*header, UDP_CHECKSUM_AT));
  append_payload(out, after(transport, UDP_HEADER_LEN), payload_extent - static_cast<long>(UDP_HEADER_LEN));
}

void append_tcp(report_text& out, bytes transport, long payload_extent) {
  const auto offset_byte = take(transport, TCP_DATA_OFFSET_AT, 1);
  if (!offset_byte) {
    append_truncated(out, "TCP", transport.size(), TCP_MIN_HEADER_LEN);
    return;
  }
  const std::size_t header_length = static_cast<std::size_t>((*offset_byte)[0] >> 4) * 4;
  if (header_length < TCP_MIN_HEADER_LEN) {
    append_invalid(out, "TCP", header_length);
    return;
  }
  const auto header = take(transport, 0, header_length);
  if (!header) {
    append_truncated(out, "TCP", transport.size(), header_length);
    return;
  }
  append_ports(out, *header);
  append_payload(out, after(transport, header_length), payload_extent - static_cast<long>(header_length));
}

// A fragment after the first, which alone carries the transport header
// (RFC 791, 3.2; RFC 8200, 4.5), says so after its protocol line.
void append_later_fragment(report_text& out, std::size_t fragment_offset) {
  append_number(out, "   * Fragment at offset ", fragment_offset, ": no transport header\n");
}

// For TCP and UDP, IPv4's and IPv6's alike: the protocol line, then the
// transport report, or, in a later fragment, the line that says it has none.
template <std::uint8_t Protocol>
void append_transport(report_text& out, bytes transport, long payload_extent, std::size_t fragment_offset) {
  constexpr bool IS_TCP = Protocol == PROTOCOL_TCP;
  append_text(out, IS_TCP ? "   Protocol: TCP\n" : "   Protocol: UDP\n");
  if (fragment_offset != 0) {
    append_later_fragment(out, fragment_offset);
  } else if constexpr (IS_TCP) {
    append_tcp(out, transport, payload_extent);
  } else {
    append_udp(out, transport, payload_extent);
  }
}

void append_ipv4(report_text& out, bytes packet) {
  if (packet.empty()) {
    append_truncated(out, "IP", 0, MIN_HEADER_LEN);
    return;
  }
  const std::size_t header_length = static_cast<std::size_t>(packet[0] & 0x0fU) * 4;
  if (header_length < MIN_HEADER_LEN) {
    append_invalid(out, "IP", header_length);
    return;
  }
  const auto header = take(packet, 0, header_length);
  if (!header) {
    append_truncated(out, "IP", packet.size(), header_length);
    return;
  }
  append_address_line(out, "       From: ", header->subspan<IPV4_SOURCE_AT, IPV4_ADDRESS_BYTES>());
  append_address_line(out, "         To: ", header->subspan<IPV4_DESTINATION_AT, IPV4_ADDRESS_BYTES>());

  const bytes transport = after(packet, header_length);
  const long payload_extent =
      static_cast<long>(field16(*header, IPV4_TOTAL_LENGTH_AT)) - static_cast<long>(header_length);
  const std::size_t fragment_offset =
      static_cast<std::size_t>(field16(*header, IPV4_FRAGMENT_AT) & IPV4_FRAGMENT_OFFSET_MASK) * FRAGMENT_UNIT;
  switch ((*header)[IPV4_PROTOCOL_AT]) {
    case PROTOCOL_TCP:
      append_transport<PROTOCOL_TCP>(out, transport, payload_extent, fragment_offset);
      break;
    case PROTOCOL_UDP:
      append_transport<PROTOCOL_UDP>(out, transport, payload_extent, fragment_offset);
      break;
    case PROTOCOL_ICMP:
      append_text(out, "   Protocol: ICMP\n");
      break;
    case PROTOCOL_IP:
      append_text(out, "   Protocol: IP\n");
      break;
    default:
      append_text(out, "   Protocol: unknown\n");
      break;
  }
}

bool is_extension_header(std::uint8_t next_header) {
  return next_header == NEXT_HOP_BY_HOP || next_header == NEXT_ROUTING || next_header == NEXT_FRAGMENT ||
         next_header == NEXT_DESTINATION_OPTIONS;
}

void append_ipv6(report_text& out, bytes packet) {
  if (packet.empty()) {
    append_truncated(out, "IPv6", 0, IPV6_HEADER_LEN);
    return;
  }
  const unsigned version = packet[0] >> 4U;
  if (version != IPV6_VERSION_NUMBER) {
    append_number(out, "   * Invalid IPv6 version: ", version, "\n");
    return;
  }
  const auto header = take(packet, 0, IPV6_HEADER_LEN);
  if (!header) {
    append_truncated(out, "IPv6", packet.size(), IPV6_HEADER_LEN);
    return;
  }
  append_address_line(out, "       From: ", header->subspan<IPV6_SOURCE_AT, IPV6_ADDRESS_BYTES>());
  append_address_line(out, "         To: ", header->subspan<IPV6_DESTINATION_AT, IPV6_ADDRESS_BYTES>());

  // The extension headers, up to the transport header or to a fragment
  // after the first, whose bytes are payload from further on. Each takes
  // at least 8 captured bytes, so the walk ends with the frame.
  std::uint8_t next_header = (*header)[IPV6_NEXT_HEADER_AT];
  long payload_extent = field16(*header, IPV6_PAYLOAD_LENGTH_AT);
  bytes rest = after(packet, IPV6_HEADER_LEN);
  std::size_t fragment_offset = 0;
  while (fragment_offset == 0 && is_extension_header(next_header)) {
    std::size_t length = EXTENSION_UNIT;
    if (next_header != NEXT_FRAGMENT) {
      const auto length_byte = take(rest, EXTENSION_LENGTH_AT, 1);
      if (!length_byte) {
        append_truncated(out, "IPv6 extension", rest.size(), EXTENSION_UNIT);
        return;
      }
      length = (std::size_t{(*length_byte)[0]} + 1) * EXTENSION_UNIT;
    }
    const auto extension = take(rest, 0, length);
    if (!extension) {
      append_truncated(out, "IPv6 extension", rest.size(), length);
      return;
    }
    if (next_header == NEXT_FRAGMENT) {
      fragment_offset = static_cast<std::size_t>(field16(*extension, IPV6_FRAGMENT_AT) >> 3U) * FRAGMENT_UNIT;
    }
    next_header = (*extension)[0];
    rest = after(rest, length);
    payload_extent -= static_cast<long>(length);
  }
  switch (next_header) {
    case PROTOCOL_TCP:
      append_transport<PROTOCOL_TCP>(out, rest, payload_extent, fragment_offset);
      break;
    case PROTOCOL_UDP:
      append_transport<PROTOCOL_UDP>(out, rest, payload_extent, fragment_offset);
      break;
    case NEXT_ICMPV6:
      append_text(out, "   Protocol: ICMPv6\n");
      break;
    default:
      append_text(out, "   Protocol: unknown\n");
      break;
  }
  // Whatever a later fragment's header names next, the header is not in it.
  if (fragment_offset != 0 && next_header != PROTOCOL_TCP && next_header != PROTOCOL_UDP) {
    append_later_fragment(out, fragment_offset);
  }
}

}  // namespace

void append_packet_report(report_text& out, std::uint64_t number, std::span<const std::uint8_t> frame) {
  append_number(out, "\nPacket number ", number, ":\n");
  const network_header network = find_network_header(frame);
  if (network.type == ETHER_TYPE_IPV6) {
    append_ipv6(out, after(frame, network.start));
  } else {
    append_ipv4(out, after(frame, network.start));
  }
}

// The shape is libpcap's: its user pointer is not const.
void got_packet(u_char* user,  // NOLINT(readability-non-const-parameter)
                const struct pcap_pkthdr* header, const u_char* packet) {
  auto& reports = *reinterpret_cast<report_state*>(user);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  append_packet_report(*reports.out, ++reports.count, std::span<const std::uint8_t>(packet, header->caplen));
}

}  // namespace wirepry
