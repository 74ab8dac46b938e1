#include "report/packet_report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "report/hex_dump.h"
#include "report/report_text.h"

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
constexpr std::size_t ETHER_TYPE_AT = 12;
constexpr std::size_t VLAN_TAG_LEN = 4;
constexpr std::uint16_t ETHER_TYPE_VLAN = 0x8100;
constexpr std::uint16_t ETHER_TYPE_QINQ = 0x88a8;
constexpr int MAX_VLAN_TAGS = 2;
// IPv4 header offsets (RFC 791).
constexpr std::size_t IPV4_TOTAL_LENGTH_AT = 2;
constexpr std::size_t IPV4_FRAGMENT_AT = 6;  // three flag bits, then the offset in units of 8 bytes
constexpr std::uint16_t IPV4_FRAGMENT_OFFSET_MASK = 0x1fff;
constexpr std::size_t IPV4_FRAGMENT_UNIT = 8;
constexpr std::size_t IPV4_PROTOCOL_AT = 9;
constexpr std::size_t IPV4_SOURCE_AT = 12;
constexpr std::size_t IPV4_DESTINATION_AT = 16;
// TCP header offsets (RFC 793).
constexpr std::size_t TCP_DATA_OFFSET_AT = 12;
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

// The decimal text of every byte value followed by a dot, and its length
// without the dot.
struct octet_text {
  std::array<char, 4> text;
  std::size_t length;
};
constexpr std::array<octet_text, 256> make_octets() {
  std::array<octet_text, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    auto& octet = table[value];
    std::array<char, MAX_DECIMAL_DIGITS> digits{};
    octet.length = format_decimal(digits, value, 1);
    std::copy_n(digits.begin(), octet.length, octet.text.begin());
    octet.text[octet.length] = '.';
  }
  return table;
}
constexpr auto OCTETS = make_octets();

// Dotted decimal, the bytes in the order they stand in the header, as
// inet_ntoa renders an address.
template <std::size_t N>
void append_address_line(report_text& out,
                         const char (&label)[N],  // NOLINT(cppcoreguidelines-avoid-c-arrays): a literal
                         bytes address) {
  constexpr std::size_t LONGEST = 16;  // "255.255.255.255\n", or four "255." stores
  const std::span<char> room = reserve_text(out, N - 1 + LONGEST);
  std::copy_n(std::data(label), N - 1, room.begin());
  std::size_t at = N - 1;
  for (const std::uint8_t byte : address) {
    const auto& octet = OCTETS[byte];
    std::copy(octet.text.begin(), octet.text.end(), room.begin() + static_cast<std::ptrdiff_t>(at));
    at += octet.length + 1;
  }
  room[at - 1] = '\n';  // in place of the last dot
  commit_text(out, at);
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

// The payload's extent is what the IPv4 total length leaves after the
// headers (`size`, which a lying sender can make zero or negative); the
// bytes dumped are only those of it that were captured.
void append_payload(report_text& out, bytes captured, long size) {
  if (size <= 0) {
    return;
  }
  append_number(out, "   Payload (", static_cast<std::uint64_t>(size), " bytes):\n");
  const bytes dumped = captured.first(std::min(captured.size(), static_cast<std::size_t>(size)));
  append_payload_dump(out, dumped);
  if (dumped.size() < static_cast<std::size_t>(size)) {
    append_text(out, "   * Payload truncated: ");
    append_decimal(out, dumped.size());
    append_text(out, " of ");
    append_decimal(out, static_cast<std::uint64_t>(size));
    append_text(out, " bytes captured\n");
  }
}

// Where the network header starts: after the Ethernet header and the VLAN
// tags that follow its addresses. A tag cut short by the capture leaves
// nothing of the network header.
std::size_t network_header_start(bytes frame) {
  std::size_t length = LINK_HEADER_LEN;
  for (int tags = 0; tags < MAX_VLAN_TAGS; ++tags) {
    const auto type = take(frame, ETHER_TYPE_AT + static_cast<std::size_t>(tags) * VLAN_TAG_LEN, 2);
    if (!type || (field16(*type, 0) != ETHER_TYPE_VLAN && field16(*type, 0) != ETHER_TYPE_QINQ)) {
      break;
    }
    length += VLAN_TAG_LEN;
  }
  return length;
}

void append_udp(report_text& out, bytes transport, long payload_extent) {
  const auto header = take(transport, 0, UDP_HEADER_LEN);
  if (!header) {
    append_truncated(out, "UDP", transport.size(), UDP_HEADER_LEN);
    return;
  }
  append_ports(out, *header);
  // The length and checksum are shown as they stand: the payload's extent
  // comes from the IPv4 total length, and the checksum is not verified.
  append_line(out, "udp length:", field16(*header, UDP_LENGTH_AT));
  append_line(out, "udp sum:", field16(*header, UDP_CHECKSUM_AT));
  append_payload(out, after(transport, UDP_HEADER_LEN), payload_extent - static_cast<long>(UDP_HEADER_LEN));
}

void append_tcp(report_text& out, bytes transport, long payload_extent) {
  const auto offset_byte = take(transport, TCP_DATA_OFFSET_AT, 1);
  if (!offset_byte) {
    append_truncated(out, "TCP", transport.size(), MIN_HEADER_LEN);
    return;
  }
  const std::size_t header_length = static_cast<std::size_t>((*offset_byte)[0] >> 4) * 4;
  if (header_length < MIN_HEADER_LEN) {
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
  append_address_line(out, "       From: ", header->subspan(IPV4_SOURCE_AT, 4));
  append_address_line(out, "         To: ", header->subspan(IPV4_DESTINATION_AT, 4));

  const bytes transport = after(packet, header_length);
  const long payload_extent =
      static_cast<long>(field16(*header, IPV4_TOTAL_LENGTH_AT)) - static_cast<long>(header_length);
  // Only the first fragment of a datagram carries its transport header
  // (RFC 791, 3.2); the others carry payload from further on.
  const std::size_t fragment_offset =
      static_cast<std::size_t>(field16(*header, IPV4_FRAGMENT_AT) & IPV4_FRAGMENT_OFFSET_MASK) * IPV4_FRAGMENT_UNIT;
  const auto transport_report = [&](void (*append_transport)(report_text&, bytes, long)) {
    if (fragment_offset != 0) {
      append_number(out, "   * Fragment at offset ", fragment_offset, ": no transport header\n");
      return;
    }
    append_transport(out, transport, payload_extent);
  };
  switch ((*header)[IPV4_PROTOCOL_AT]) {
    case PROTOCOL_TCP:
      append_text(out, "   Protocol: TCP\n");
      transport_report(append_tcp);
      break;
    case PROTOCOL_UDP:
      append_text(out, "   Protocol: UDP\n");
      transport_report(append_udp);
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

}  // namespace

int print_packet_report(std::FILE* stream, std::uint64_t number, std::span<const std::uint8_t> frame) {
  report_text out;  // NOLINT(cppcoreguidelines-pro-type-member-init): see start_text
  start_text(out, stream);
  append_number(out, "\nPacket number ", number, ":\n");
  append_ipv4(out, after(frame, network_header_start(frame)));
  flush_text(out);
  return out.write_error;
}

// The shape is libpcap's: its user pointer is not const.
void got_packet(u_char* user,  // NOLINT(readability-non-const-parameter)
                const struct pcap_pkthdr* header, const u_char* packet) {
  auto& report = *reinterpret_cast<capture_report*>(user);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  const int error =
      print_packet_report(report.stream, ++report.count, std::span<const std::uint8_t>(packet, header->caplen));
  // Reporting on after a failed write would only lose more: stop the capture
  // before the next frame, and let the caller say why.
  if (error != 0 && report.write_error == 0) {
    report.write_error = error;
    if (report.capture != nullptr) {
      pcap_breakloop(report.capture);
    }
  }
}

}  // namespace wirepry
