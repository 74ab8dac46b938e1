// The report of one captured frame: its number, the IPv4 or IPv6 addresses
// and protocol, for TCP and UDP the ports (for UDP also the length and checksum
// fields as they stand), and the payload as a hex dump. The walk through
// the headers and the report's lines are here; the addresses' text is in
// address_text, the dump in hex_dump. A live capture's fixed "udp" filter
// lets through only UDP (on IPv6, UDP right after the fixed header or
// behind a fragment header): TCP, ICMP and the other extension headers are
// reported for replays and any frame that reaches the walk otherwise.
//
// Frames come from anyone on the link, so every field is read through a
// window bounded by the captured length; a header cut short by the capture
// gives a "Truncated" line, a header length that cannot be right an
// "Invalid" line, and either ends that frame's report.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "report/report_text.h"

namespace wirepry {

// Ethernet II: destination, source, type. VLAN tags after the addresses are
// skipped; a type of IPv6 is read as IPv6, and any other as IPv4.
inline constexpr std::size_t LINK_HEADER_LEN = 14;
// The smallest IPv4 header length (RFC 791), in bytes.
inline constexpr std::size_t MIN_HEADER_LEN = 20;
// RFC 768.
inline constexpr std::size_t UDP_HEADER_LEN = 8;

// Where the reports go, and how many frames have been handed over,
// reported in full or not.
struct report_state {
  report_text* out;
  std::uint64_t count;
};

// libpcap's handler, for a capture that does nothing but report (a
// replay of a file): reports the frame as packet number 1, 2, 3, ... in the
// order frames arrive. `user` points to the report_state. A write that
// fails is kept in `out->write_error`, for the caller to stop at.
void got_packet(u_char* user, const struct pcap_pkthdr* header, const u_char* packet);

// Appends the report of `frame` (the captured bytes, link-layer header
// first) as packet `number` to `out`, which writes out what it holds when
// it fills.
void append_packet_report(report_text& out, std::uint64_t number, std::span<const std::uint8_t> frame);

}  // namespace wirepry
