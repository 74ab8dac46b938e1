/*
 * Feeds hand-written and built frames to the packet report and compares the text character for
 * character with what is expected. The frames start as hex text, or as datagrams from the support
 * builders, and reach the formatter through a captured text buffer, so no network or capture
 * device is involved. Two tables fix the wording for IPv4 and IPv6. Further tests compare with an
 * independent plain rendering, cut sample frames at each byte, and drive the capture handler
 * directly to see its counting and its error keeping. The strings and tables at namespace scope
 * are built at startup from top to bottom, so a table must stay below the strings it uses.
 */
#include "report/packet_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/frames.h"
#include "support/reference_report.h"
#include "support/worked_example.h"

namespace wirepry {
namespace {

using test::capture_output;
using test::frame_bytes;
using test::from_hex;

// Runs the formatter on one frame and returns all it wrote. The number defaults to 1 because the
// tables expect "Packet number 1:" above each case.
std::string report(std::span<const std::uint8_t> frame, std::uint64_t number = 1) {
  return capture_output([&](report_text& out) { append_packet_report(out, number, frame); });
}

// Ethernet II: destination, source, type IPv4.
constexpr const char* ETH = "00005e005301 00005e005302 0800 ";
// IPv4 from 192.0.2.1 to 198.51.100.7 without options; the total length and
// protocol differ per case, so each case spells out its first 12 bytes.
constexpr const char* ADDRESSES = " c0000201 c6336407 ";

// This is a plain character pointer, so a literal can't be added to it directly. The cases wrap it
// in std::string first, unless the other operand is already a std::string.
constexpr const char* ADDRESS_LINES =
    "       From: 192.0.2.1\n"
    "         To: 198.51.100.7\n";

// Builds an IPv4 frame whose `rest` starts at byte 34: 14 bytes of Ethernet, the 12 given here and
// 8 of addresses. Nothing is computed or checked, so the total length in `ip_first_12` may
// disagree with `rest` on purpose. The spaces only group the digits, since from_hex ignores them.
std::string frame_hex(const char* ip_first_12, const char* rest) {
  return std::string(ETH) + ip_first_12 + ADDRESSES + rest;
}

// One frame and the text it must give. The hex is a std::string because most frames are put
// together from pieces at startup.
struct report_case {
  const char* name;
  std::string hex;
  // Starts right after the newline of the number line. The Cases test puts that line and the empty
  // line before it in front.
  std::string expected;  // what follows the Packet number line
};

using test::WORKED_EXAMPLE_FRAME_HEX;
using test::WORKED_EXAMPLE_REPORT;

// The worked example from its IPv4 header on, for frames with other link
// headers in front.
const std::string WORKED_EXAMPLE_IP = WORKED_EXAMPLE_FRAME_HEX.substr(std::string(ETH).size());
// The addresses of Ethernet II, for frames whose type field is not IPv4.
const std::string MACS = "00005e005301 00005e005302 ";

// Ports 0x0050 = 80 and 0xc350 = 50000. The high four bits of the byte 0x50 are the data offset, 5
// words of 4 bytes, so the header is these 20 bytes and the payload follows directly.
const std::string TCP_HEADER = "0050c350 00000001 00000000 5018ffff 00000000";
// Data offset 8 makes the header 32 bytes, 20 fixed and 12 of options, between ports 443 and
// 54321. A report that took the header for 20 bytes would dump the options as payload.
const std::string TCP_OPTIONS_HEADER = "01bbd431 00000001 00000000 8018ffff 00000000 020405b4 01030307 0101080a";

// The payload size comes from the IPv4 total length, not the UDP length: 0x0100 = 256 less 20 and
// 8 gives 228, of which 4 are captured and dumped. A total length too small for the headers gives
// no payload line, rather than a wrapped size. An invalid header length is named even when the
// header is also cut, as with the lone byte 0x43. Fragment offsets count 8-byte units in the low
// 13 bits, so 0x2172 is 0x172 = 370 units, or 2960 bytes. The header checksum field is 0 in these
// headers, so the report can't depend on it.
const report_case REPORT_CASES[] = {
    {"worked example", WORKED_EXAMPLE_FRAME_HEX, WORKED_EXAMPLE_REPORT},
    {"UDP without payload", frame_hex("4500001c 00000000 40110000", "02080035 00080000"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:8\nudp sum:0\n"},
    {"IPv4 options move the transport header",
     ETH + std::string("46000024 00000000 40110000") + ADDRESSES + "01010100 12345678 000cabcd 70696e67",
     std::string(ADDRESS_LINES) +
         "   Protocol: UDP\n   Src port: 4660\n   Dst port: 22136\nudp length:12\nudp sum:43981\n"
         "   Payload (4 bytes):\n"
         "00000   70 69 6e 67                                         ping\n"},
    {"TCP", frame_hex("4500002d 00000000 40060000", (TCP_HEADER + "68656c6c6f").c_str()),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   Src port: 80\n   Dst port: 50000\n"
                                  "   Payload (5 bytes):\n"
                                  "00000   68 65 6c 6c 6f                                      hello\n"},
    {"TCP options move the payload", frame_hex("45000037 00000000 40060000", (TCP_OPTIONS_HEADER + "616263").c_str()),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   Src port: 443\n   Dst port: 54321\n"
                                  "   Payload (3 bytes):\n"
                                  "00000   61 62 63                                            abc\n"},
    {"TCP without payload", frame_hex("45000028 00000000 40060000", TCP_HEADER.c_str()),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   Src port: 80\n   Dst port: 50000\n"},
    {"TCP data offset below 5",
     frame_hex("4500002d 00000000 40060000", "0050c350 00000001 00000000 4018ffff 00000000 68656c6c6f"),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Invalid TCP header length: 16 bytes\n"},
    {"TCP data offset 0", frame_hex("4500002d 00000000 40060000", "0050c350 00000001 00000000 0018ffff 00000000"),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Invalid TCP header length: 0 bytes\n"},
    {"ICMP ends the report", frame_hex("4500001c 00000000 40010000", "08000000 00010001"),
     std::string(ADDRESS_LINES) + "   Protocol: ICMP\n"},
    {"protocol 0", frame_hex("4500001c 00000000 40000000", "00000000 00000000"),
     std::string(ADDRESS_LINES) + "   Protocol: IP\n"},
    {"protocol 47", frame_hex("4500001c 00000000 402f0000", "00000800 00000000"),
     std::string(ADDRESS_LINES) + "   Protocol: unknown\n"},
    {"IHL 4", frame_hex("4400002f 00000000 40110000", "02080035 001b0102"),
     "   * Invalid IP header length: 16 bytes\n"},
    {"total length covers only the IPv4 header", frame_hex("45000014 00000000 40110000", "02080035 00080000"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:8\nudp sum:0\n"},
    {"total length 0", frame_hex("45000000 00000000 40110000", "02080035 000a0000 abcd"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:10\nudp sum:0\n"},
    {"Ethernet padding is not dumped",
     frame_hex("4500001e 00000000 40110000", "02080035 000a0000 4142 eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:10\nudp sum:0\n"
                                  "   Payload (2 bytes):\n"
                                  "00000   41 42                                               AB\n"},
    {"total length claims more than was captured",
     frame_hex("45000100 00000000 40110000", "02080035 00e40000 70696e67"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:228\nudp sum:0\n"
                                  "   Payload (228 bytes):\n"
                                  "00000   70 69 6e 67                                         ping\n"
                                  "   * Payload truncated: 4 of 228 bytes captured\n"},
    {"TCP payload cut short", frame_hex("45000040 00000000 40060000", (TCP_HEADER + "68656c6c6f").c_str()),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   Src port: 80\n   Dst port: 50000\n"
                                  "   Payload (24 bytes):\n"
                                  "00000   68 65 6c 6c 6f                                      hello\n"
                                  "   * Payload truncated: 5 of 24 bytes captured\n"},
    {"payload announced, none captured", frame_hex("45000020 00000000 40110000", "02080035 000c0000"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:12\nudp sum:0\n"
                                  "   Payload (4 bytes):\n"
                                  "   * Payload truncated: 0 of 4 bytes captured\n"},
    // VLAN tags after the addresses are skipped, two at most (QinQ); any
    // other type field is not looked at.
    {"802.1Q tag, VID 1380", MACS + "8100 0564 0800 " + WORKED_EXAMPLE_IP, WORKED_EXAMPLE_REPORT},
    {"802.1Q tag, VID 100", MACS + "8100 0064 0800 " + WORKED_EXAMPLE_IP, WORKED_EXAMPLE_REPORT},
    {"802.1ad and 802.1Q tags (QinQ)", MACS + "88a8 0064 8100 0564 0800 " + WORKED_EXAMPLE_IP, WORKED_EXAMPLE_REPORT},
    {"two 802.1Q tags", MACS + "8100 0001 8100 0002 0800 " + WORKED_EXAMPLE_IP, WORKED_EXAMPLE_REPORT},
    {"a third tag's type is taken for the type field", MACS + "8100 0001 8100 0002 8100 0003 0800 " + WORKED_EXAMPLE_IP,
     "   * Invalid IP header length: 0 bytes\n"},
    {"a tag's type after another type", MACS + "0800 8100 0564 " + WORKED_EXAMPLE_IP,
     "   * Invalid IP header length: 4 bytes\n"},
    {"cut after a tag's type", MACS + "8100", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"cut in a tag", MACS + "8100 05", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"cut in the second tag's type", MACS + "88a8 0064 81", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"cut in the type after a tag", MACS + "8100 0064 08", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"cut after a tag", MACS + "8100 0064 0800 45", "   * Truncated IP header: 1 of 20 bytes captured\n"},
    // Only the first fragment of a datagram carries the transport header.
    {"UDP fragment at offset 1480",
     frame_hex("45000030 1234 00b9 40110000", "79797979 79797979 79797979 79797979 79797979 79797979 79797979"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   * Fragment at offset 1480: no transport header\n"},
    {"last UDP fragment, offset 2960", frame_hex("45000030 1234 2172 40110000", "7979"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   * Fragment at offset 2960: no transport header\n"},
    {"TCP fragment at offset 8", frame_hex("45000030 1234 2001 40060000", ""),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Fragment at offset 8: no transport header\n"},
    {"largest fragment offset", frame_hex("45000030 1234 1fff 40110000", ""),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   * Fragment at offset 65528: no transport header\n"},
    {"first fragment, more to come", frame_hex("4500002f 1234 2000 40110000", "02080035 001b0102 48656c6c6f2c20554450"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:27\nudp sum:258\n"
                                  "   Payload (19 bytes):\n"
                                  "00000   48 65 6c 6c 6f 2c 20 55  44 50                      Hello, UDP\n"
                                  "   * Payload truncated: 10 of 19 bytes captured\n"},
    {"don't-fragment flag alone", frame_hex("4500001c 1234 4000 40110000", "02080035 00080000"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 520\n   Dst port: 53\nudp length:8\nudp sum:0\n"},
    {"an ICMP fragment ends as ICMP does", frame_hex("45000030 1234 00b9 40010000", ""),
     std::string(ADDRESS_LINES) + "   Protocol: ICMP\n"},
    // Frames cut short by the capture.
    {"nothing captured", "", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"part of the Ethernet header", "00005e005301 0000", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"only the Ethernet header", ETH, "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"only the IHL byte", ETH + std::string("45"), "   * Truncated IP header: 1 of 20 bytes captured\n"},
    {"only an invalid IHL byte", ETH + std::string("43"), "   * Invalid IP header length: 12 bytes\n"},
    {"IPv4 header one byte short", ETH + std::string("4500002f 00000000 40110000 c0000201 c63364"),
     "   * Truncated IP header: 19 of 20 bytes captured\n"},
    {"IPv4 options not captured", ETH + std::string("46000024 00000000 40110000") + ADDRESSES,
     "   * Truncated IP header: 20 of 24 bytes captured\n"},
    {"UDP header cut", frame_hex("4500002f 00000000 40110000", "020800"),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   * Truncated UDP header: 3 of 8 bytes captured\n"},
    {"no transport bytes", frame_hex("4500002f 00000000 40110000", ""),
     std::string(ADDRESS_LINES) + "   Protocol: UDP\n   * Truncated UDP header: 0 of 8 bytes captured\n"},
    {"TCP data offset not captured", frame_hex("4500002d 00000000 40060000", "0050c350 00000001 00000000"),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Truncated TCP header: 12 of 20 bytes captured\n"},
    {"TCP header cut after its data offset", frame_hex("4500002d 00000000 40060000", "0050c350 00000001 00000000 50"),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Truncated TCP header: 13 of 20 bytes captured\n"},
    {"TCP options cut", frame_hex("45000037 00000000 40060000", "01bbd431 00000001 00000000 8018ffff 00000000 02"),
     std::string(ADDRESS_LINES) + "   Protocol: TCP\n   * Truncated TCP header: 21 of 32 bytes captured\n"},
};

// IPv6 (RFC 8200) from 2001:db8::1 to 2001:db8::2: a type field of 0x86dd
// and the first 8 bytes of the fixed header, then the addresses.
std::string ipv6_hex(const char* first_8, const std::string& rest) {
  // Puts `rest` at byte 54, after 14 bytes of Ethernet and the 40-byte fixed header. In `first_8`,
  // "60000000 000c1140" reads as version 6, payload length 12, next header 17 (UDP) and hop limit
  // 64. The payload length is taken as given, and it must count the extension headers as well as
  // what follows them.
  return MACS + "86dd " + first_8 + " 20010db8000000000000000000000001 20010db8000000000000000000000002 " + rest;
}
// The short address form is part of what is expected: the frames carry all 16 bytes of each
// address, and the run of zero groups must come out as "::".
constexpr const char* IPV6_ADDRESS_LINES =
    "       From: 2001:db8::1\n"
    "         To: 2001:db8::2\n";
// UDP from port 547 to 546 with 4 bytes of payload, and its report.
const std::string UDP_PING = "02230222 000c abcd 70696e67";
// The checksum is printed in decimal as it stands in the header, 0xabcd = 43981. It isn't the
// right sum for these bytes, so the expected text also shows that the field is reported and not
// judged.
const std::string UDP_PING_REPORT =
    "   Protocol: UDP\n   Src port: 547\n   Dst port: 546\nudp length:12\nudp sum:43981\n"
    "   Payload (4 bytes):\n"
    "00000   70 69 6e 67                                         ping\n";
// Extension headers: next header, length, then their contents.
const std::string HOP_BY_HOP_TO_UDP = "11000100 00000000 ";      // a PadN option
// The last two bytes of the first word hold the offset in their upper 13 bits and the
// more-fragments flag in the lowest one. 0x0001 is thus offset 0 with the flag set, and the UDP
// header still follows.
const std::string FRAGMENT_FIRST_TO_UDP = "11000001 12345678 ";  // offset 0, more to come
// Because the offset counts 8-byte units and sits above three low bits, clearing those bits gives
// the offset in bytes: 0x05c8 is 1480. The table also uses 0x05c9, the same offset with the
// more-fragments flag set, which must print 1480 too.
const std::string FRAGMENT_1480_TO_UDP = "110005c8 12345678 ";   // offset 1480, the last
// The length byte counts 8-byte units beyond the first, so 2 means (2 + 1) * 8 = 24 bytes: 8 here
// and one 16-byte address. The next header 0x3c is 60, destination options, so this has to be
// followed by such a header.
const std::string ROUTING_TO_DESTINATION_OPTIONS = "3c020400 00000000 20010db8000000000000000000000003 ";
const std::string DESTINATION_OPTIONS_TO_UDP = "11000104 00000000 ";

// Payload lengths include the extension headers: 0x2c = 44 is 24 of routing, 8 of destination
// options and 12 of UDP. The dumped extent is what remains after the extension headers and the
// transport header, so a length of 8 used up by hop-by-hop options leaves no payload line. A later
// ICMPv6 fragment gets the fragment line, unlike an ICMP fragment over IPv4, which ends at its
// protocol line. When an extension header is cut there is no protocol line, because the chain
// hasn't yet led to the protocol.
const report_case IPV6_CASES[] = {
    {"IPv6 UDP", ipv6_hex("60000000 000c1140", UDP_PING), IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 traffic class and flow label are not the version", ipv6_hex("6fe12345 000c1140", UDP_PING),
     IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 first fragment", ipv6_hex("60000000 00142c40", FRAGMENT_FIRST_TO_UDP + UDP_PING),
     IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 later fragment", ipv6_hex("60000000 00142c40", FRAGMENT_1480_TO_UDP + "79797979 79797979 79797979"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: UDP\n   * Fragment at offset 1480: no transport header\n"},
    {"IPv6 later fragment of TCP", ipv6_hex("60000000 00102c40", "060005c9 12345678 79797979 79797979"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: TCP\n   * Fragment at offset 1480: no transport header\n"},
    // A later fragment carries no transport header, whatever its fragment
    // header names next: destination options (60), say, or a number no
    // one has assigned.
    {"IPv6 later fragment behind destination options",
     ipv6_hex("60000000 00102c40", "3c0005c9 12345678 79797979 79797979"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: unknown\n   * Fragment at offset 1480: no transport header\n"},
    {"IPv6 later fragment of an unassigned protocol",
     ipv6_hex("60000000 00102c40", "fd0005c9 12345678 79797979 79797979"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: unknown\n   * Fragment at offset 1480: no transport header\n"},
    {"IPv6 later fragment of ICMPv6", ipv6_hex("60000000 00102c40", "3a0005c9 12345678 79797979 79797979"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: ICMPv6\n   * Fragment at offset 1480: no transport header\n"},
    {"IPv6 hop-by-hop options", ipv6_hex("60000000 00140040", HOP_BY_HOP_TO_UDP + UDP_PING),
     IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 routing and destination options",
     ipv6_hex("60000000 002c2b40", ROUTING_TO_DESTINATION_OPTIONS + DESTINATION_OPTIONS_TO_UDP + UDP_PING),
     IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 TCP", ipv6_hex("60000000 00190640", TCP_HEADER + "68656c6c6f"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: TCP\n   Src port: 80\n   Dst port: 50000\n"
                                       "   Payload (5 bytes):\n"
                                       "00000   68 65 6c 6c 6f                                      hello\n"},
    {"ICMPv6 ends the report", ipv6_hex("60000000 00083a40", "80000000 00010001"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: ICMPv6\n"},
    {"ICMPv6 behind hop-by-hop options", ipv6_hex("60000000 00100040", "3a000100 00000000 80000000 00010001"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: ICMPv6\n"},
    {"IPv6 no next header", ipv6_hex("60000000 00003b40", ""),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: unknown\n"},
    {"version 4 under the IPv6 type", MACS + "86dd " + WORKED_EXAMPLE_IP, "   * Invalid IPv6 version: 4\n"},
    {"version 0 under the IPv6 type", ipv6_hex("00000000 000c1140", UDP_PING), "   * Invalid IPv6 version: 0\n"},
    {"IPv6 payload length past the UDP length: the extent is the IP's",
     ipv6_hex("60000000 00101100", UDP_PING + "eeeeeeee"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 547\n   Dst port: 546\nudp length:12\n"
                                       "udp sum:43981\n   Payload (8 bytes):\n"
                                       "00000   70 69 6e 67 ee ee ee ee                             ping....\n"},
    {"IPv6 payload length covers only the extension headers",
     ipv6_hex("60000000 00080040", HOP_BY_HOP_TO_UDP + UDP_PING),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 547\n   Dst port: 546\nudp length:12\n"
                                       "udp sum:43981\n"},
    // A jumbogram (RFC 2675) has a payload length of 0, its length in a
    // hop-by-hop option: no payload line, as for any extent of 0.
    {"IPv6 payload length 0", ipv6_hex("60000000 00001140", UDP_PING),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: UDP\n   Src port: 547\n   Dst port: 546\nudp length:12\n"
                                       "udp sum:43981\n"},
    {"IPv6 behind an 802.1Q tag",
     MACS + "8100 0564 86dd 60000000 000c1140 20010db8000000000000000000000001 20010db8000000000000000000000002 " +
         UDP_PING,
     IPV6_ADDRESS_LINES + UDP_PING_REPORT},
    {"IPv6 link-local and multicast addresses (mDNS)",
     MACS + "86dd 60000000 000c11ff fe800000000000000211 22fffe334455 ff0200000000000000000000000000fb " + UDP_PING,
     "       From: fe80::211:22ff:fe33:4455\n         To: ff02::fb\n" + UDP_PING_REPORT},
    // Cut short by the capture.
    {"only the IPv6 type", MACS + "86dd", "   * Truncated IPv6 header: 0 of 40 bytes captured\n"},
    {"IPv6 header cut", MACS + "86dd 60000000 000c1140 20010db8",
     "   * Truncated IPv6 header: 12 of 40 bytes captured\n"},
    {"IPv6 type cut", MACS + "86", "   * Truncated IP header: 0 of 20 bytes captured\n"},
    {"extension header's length byte not captured", ipv6_hex("60000000 00140040", "11"),
     std::string(IPV6_ADDRESS_LINES) + "   * Truncated IPv6 extension header: 1 of 8 bytes captured\n"},
    {"routing header cut", ipv6_hex("60000000 00342b40", "3c020400 00000000 20010db8"),
     std::string(IPV6_ADDRESS_LINES) + "   * Truncated IPv6 extension header: 12 of 24 bytes captured\n"},
    {"fragment header cut", ipv6_hex("60000000 00142c40", "110005"),
     std::string(IPV6_ADDRESS_LINES) + "   * Truncated IPv6 extension header: 3 of 8 bytes captured\n"},
    {"IPv6 UDP header cut", ipv6_hex("60000000 000c1140", "0223"),
     std::string(IPV6_ADDRESS_LINES) + "   Protocol: UDP\n   * Truncated UDP header: 2 of 8 bytes captured\n"},
};

TEST(PacketReport, Cases) {
  using table = std::span<const report_case>;
  // The two arrays differ in length and so in type. Viewing both as spans lets one loop walk them
  // without copying a case.
  for (const table cases : {table(REPORT_CASES), table(IPV6_CASES)}) {
    for (const auto& [name, hex, expected] : cases) {
      const frame_bytes frame = from_hex(hex);
      // The report begins with an empty line, which is why the expected text starts with a
      // newline. The case name is the only thing that tells a failing row from the others.
      EXPECT_EQ(report(frame), "\nPacket number 1:\n" + expected) << name;
    }
  }
}

// The first 23 characters are the newline, "Packet number " (14), the six digits, the colon and
// the closing newline. Cutting there leaves out what is reported about the empty frame.
TEST(PacketReport, NumberIsPrinted) { EXPECT_EQ(report({}, 123456).substr(0, 23), "\nPacket number 123456:\n"); }

// Well-formed datagrams of many sizes against the plain rendering.
TEST(PacketReport, MatchesPlainRenderingOfUdp) {
  // The step of 41 is 9 more than a multiple of 16. The 36 sizes from 0 to 1435 therefore reach
  // every possible length of a last dump line, not just full ones. 1472 is the limit because 20
  // and 8 bytes of headers bring it to 1500.
  for (std::size_t size = 0; size <= 1472; size += 41) {
    test::udp_datagram datagram;
    datagram.payload.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
      // An odd factor makes the bytes run through all 256 values before they repeat, so larger
      // payloads mix printable and unprintable bytes.
      datagram.payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const frame_bytes frame = test::build_udp_frame(datagram);
    EXPECT_EQ(report(frame, 7), test::reference_udp_report(7, frame)) << size << " payload bytes";
    // The same payload now goes over IPv6, whose builder needs IPv6 addresses. This must come
    // after the IPv4 frame is built. The datagram is made anew in each round, so its IPv4 defaults
    // are back for the next size.
    datagram.source = "fe80::200:5eff:fe00:5302";
    datagram.destination = "ff02::1:3";
    const frame_bytes ipv6 = test::build_ipv6_udp_frame(datagram);
    EXPECT_EQ(report(ipv6, 7), test::reference_udp_report(7, ipv6)) << size << " payload bytes over IPv6";
  }
}

// The expected report of `frame` captured only up to `cut` bytes, from the
// report of the whole frame: the lines that the captured bytes still allow,
// then the line that says which header or how much payload is missing.
struct layout {
  std::size_t link_header;  // 14, and 4 more for each VLAN tag
  // 20 for IPv4 without options, more with them, and 40 for IPv6, whose extension headers are
  // listed separately.
  std::size_t ip_header;
  std::size_t transport_header;  // 8 for UDP
  const char* transport_name;
  // UDP has four: both ports, the length and the sum. TCP has two, its ports. The protocol line
  // isn't counted here.
  std::size_t transport_lines;               // lines of the transport header's fields
  std::vector<std::size_t> extensions = {};  // IPv6's extension headers, in bytes
  // The word in the truncation line once the type field is in. It also tells the two families
  // apart in expected_when_cut.
  const char* network_name = "IP";
};

std::string expected_when_cut(const std::string& full, const frame_bytes& frame, const layout& shape, std::size_t cut) {
  // Returns the first `count` lines with their newlines. The report must have that many: a failed
  // search gives npos, and npos + 1 is 0, so the count would start over from the top.
  auto first_lines = [&](std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      at = full.find('\n', at) + 1;
    }
    return full.substr(0, at);
  };
  auto truncated = [](const std::string& name, std::size_t captured, std::size_t needed) {
    return "   * Truncated " + name + " header: " + std::to_string(captured) + " of " + std::to_string(needed) +
           " bytes captured\n";
  };
  // Until its type field is in, a frame is read as IPv4.
  if (cut < shape.link_header) {
    // Both families say "IP" and 20 here. A cut inside a VLAN tag counts as well: with a link
    // header of 18, cuts from 14 to 17 still give 0 of 20.
    return first_lines(2) + truncated("IP", 0, 20);
  }
  if (cut < shape.link_header + shape.ip_header) {
    // With nothing of it captured, IPv4's header is taken to be its least.
    const bool ipv4_unseen = cut == shape.link_header && std::string_view(shape.network_name) == "IP";
    // For an IPv4 header of 24 bytes the line says 0 of 20 at the cut right before it, but 1 of 24
    // one byte later, since the first byte holds the header length. IPv6's header has a fixed
    // size, so it is 0 of 40 from the start. The name is compared as a string_view because
    // comparing the pointers wouldn't compare the text.
    return first_lines(2) + truncated(shape.network_name, cut - shape.link_header, ipv4_unseen ? 20 : shape.ip_header);
  }
  std::size_t transport_start = shape.link_header + shape.ip_header;
  // Moves `transport_start` past one extension header after another, so the list in the layout
  // must be in frame order.
  for (const std::size_t extension : shape.extensions) {
    if (cut < transport_start + extension) {
      // 8 bytes are the least an extension header has, until its length byte is in.
      const std::size_t captured = cut - transport_start;
      // Only the address lines are kept, because the protocol is known once the last extension
      // header has been read. For the 24-byte routing header, 1 captured byte gives "1 of 8" and 2
      // give "2 of 24".
      return first_lines(4) + truncated("IPv6 extension", captured, captured < 2 ? 8 : extension);
    }
    transport_start += extension;
  }
  if (cut < transport_start + shape.transport_header) {
    const std::size_t captured = cut - transport_start;
    // TCP's data offset is in byte 12, so 13 bytes must be in before options can be counted. With
    // a 32-byte header, 12 captured bytes give "12 of 20" and 13 give "13 of 32". A header longer
    // than 8 bytes stands for TCP here, since UDP's is always 8.
    const bool offset_missing = shape.transport_header > 8 && captured < 13;
    return first_lines(5) + truncated(shape.transport_name, captured, offset_missing ? 20 : shape.transport_header);
  }
  const std::size_t payload_start = transport_start + shape.transport_header;
  // Takes everything after the headers as payload. This holds only for frames without padding
  // whose IP length agrees with their size, so a new sample frame must keep to that, and must have
  // a payload, as the payload line is always added below.
  const std::size_t size = frame.size() - payload_start;
  const std::size_t captured = cut - payload_start;
  // The announced size stays that of the whole frame, however little was captured. A cut right
  // after the transport header leaves an empty dump, so the payload line is followed directly by
  // the truncation line for 0 bytes.
  std::string text = first_lines(5 + shape.transport_lines) + "   Payload (" + std::to_string(size) + " bytes):\n" +
                     test::reference_dump(std::span(frame).subspan(payload_start, captured));
  if (captured < size) {
    text += "   * Payload truncated: " + std::to_string(captured) + " of " + std::to_string(size) + " bytes captured\n";
  }
  return text;
}

// Every cut from nothing to the whole frame. Each cut is copied into a buffer
// of exactly that size, so a read past the captured bytes is caught by
// AddressSanitizer in the sanitizer build.
TEST(PacketReport, FramesCutAtEveryOffset) {
  struct cut_case {
    const char* name;
    std::string hex;
    layout shape;
  };
  // The sizes are written by hand and must match the hex. In the IPv6 frame the next headers lead
  // from 0 to 43, 60, 44 and then 17, with sizes 8, 24, 8 and 8. Its UDP header starts at 14 + 40
  // + 48 = 102 and its 4 payload bytes at 110. The payload length 0x3c = 60 is those 48 bytes and
  // the 12 of UDP.
  const cut_case cases[] = {
      {"UDP", WORKED_EXAMPLE_FRAME_HEX, {14, 20, 8, "UDP", 4}},
      {"UDP behind IPv4 options",
       ETH + std::string("46000024 00000000 40110000") + ADDRESSES + "01010100 12345678 000cabcd 70696e67",
       {14, 24, 8, "UDP", 4}},
      {"TCP with options",
       frame_hex("45000037 00000000 40060000", (TCP_OPTIONS_HEADER + "616263").c_str()),
       {14, 20, 32, "TCP", 2}},
      {"UDP behind an 802.1Q tag", MACS + "8100 0564 0800 " + WORKED_EXAMPLE_IP, {18, 20, 8, "UDP", 4}},
      {"UDP behind QinQ tags", MACS + "88a8 0064 8100 0564 0800 " + WORKED_EXAMPLE_IP, {22, 20, 8, "UDP", 4}},
      {"IPv6 UDP behind hop-by-hop, routing, destination options and a first fragment",
       ipv6_hex("60000000 003c0040", "2b000100 00000000 " + ROUTING_TO_DESTINATION_OPTIONS + "2c000104 00000000 " +
                                         FRAGMENT_FIRST_TO_UDP + UDP_PING),
       {14, 40, 8, "UDP", 4, {8, 24, 8, 8}, "IPv6"}},
  };
  for (const auto& [name, hex, shape] : cases) {
    const frame_bytes frame = from_hex(hex);
    const std::string full = report(frame);
    // The upper bound is included, so the last round has the whole frame and expects no truncation
    // line.
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
      const frame_bytes captured(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_EQ(report(captured), expected_when_cut(full, frame, shape, cut)) << name << " cut at " << cut;
    }
  }
}

// The handler numbers frames in order and trusts only the captured length,
// not the length on the wire nor the bytes the buffer happens to hold.
TEST(GotPacket, NumbersFramesAndHonoursCapturedLength) {
  const frame_bytes frame = from_hex(WORKED_EXAMPLE_FRAME_HEX);
  pcap_pkthdr whole{};
  whole.caplen = static_cast<bpf_u_int32>(frame.size());
  whole.len = whole.caplen;
  pcap_pkthdr cut = whole;
  // 36 bytes are 14 of Ethernet, 20 of IPv4 and 2 of UDP. `len` stays at 61 and the buffer below
  // still holds the full frame, so a handler that used either would print the whole report again.
  cut.caplen = 36;
  // Declared outside the lambda so that the count can be read afterwards. Its buffer pointer can
  // be set only inside, where the buffer is handed over, and isn't used once capture_output has
  // returned.
  report_state state{};
  const std::string text = capture_output([&](report_text& out) {
    state = {&out, 0};
    // A pcap handler gets its state as a u_char pointer, hence the cast. The state must outlive
    // both calls, since the count is carried from one to the next.
    got_packet(reinterpret_cast<u_char*>(&state), &whole, frame.data());
    got_packet(reinterpret_cast<u_char*>(&state), &cut, frame.data());
    EXPECT_EQ(out.write_error, 0);
  });
  EXPECT_EQ(text, "\nPacket number 1:\n" + WORKED_EXAMPLE_REPORT + "\nPacket number 2:\n" + ADDRESS_LINES +
                      "   Protocol: UDP\n   * Truncated UDP header: 2 of 8 bytes captured\n");
  // The count starts at 0 and is raised before printing, so after two frames it equals the last
  // number printed.
  EXPECT_EQ(state.count, 2U);
}

// Reports of full frames fill the buffer within a few frames, so a full
// device fails the write there and then; the buffer keeps the write's own
// errno, for the caller to stop at.
TEST(GotPacket, KeepsTheErrorOfAFailedWrite) {
  // On Linux this device opens normally, but each write to it fails with ENOSPC, so the failure
  // comes from the write itself.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  test::udp_datagram datagram;
  datagram.payload.resize(1472, 0x41);
  const frame_bytes frame = test::build_udp_frame(datagram);
  // Kept on the heap, as the buffer holds the report text and needn't then fit on the stack.
  const auto out = std::make_unique<report_text>();
  start_text(*out, full);
  report_state state{out.get(), 0};
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(frame.size());
  header.len = header.caplen;
  // One report is longer than 7000 characters: 1472 bytes make 92 dump lines of 77 characters,
  // 7084 in all, before the header lines. Dividing the capacity by the smaller figure and adding
  // one therefore gives more text than the buffer holds, so at least one write must happen without
  // a final flush. If the payload above shrinks, this figure must shrink with it.
  const std::size_t reports_to_fill = REPORT_TEXT_CAPACITY / 7000 + 1;
  for (std::size_t i = 0; i < reports_to_fill; ++i) {
    got_packet(reinterpret_cast<u_char*>(&state), &header, frame.data());
  }
  // Read after the whole loop, so the error must also outlast the reports that come after the
  // failed write.
  EXPECT_EQ(out->write_error, ENOSPC);
  // The handler goes on counting frames after the failure and doesn't stop by itself. Stopping is
  // up to whoever looks at `write_error`.
  EXPECT_EQ(state.count, reports_to_fill);
  close(full);
}

}  // namespace
}  // namespace wirepry
