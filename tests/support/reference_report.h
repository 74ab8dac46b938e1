// An independent, deliberately plain rendering of the report, written with
// printf-style formatting straight from the documented line layout. Tests
// compare the program's fast formatter and the live capture against it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace wirepry::test {

// The dump lines of `payload`: "%05d   ", "%02x " per byte, the middle
// space, blank columns for missing bytes, three spaces, isprint() or '.'.
std::string reference_dump(std::span<const std::uint8_t> payload);

// The report of a frame holding an IPv4 header without options, or an IPv6
// header without extension headers, and a whole UDP header; the payload is
// what the total length (or IPv6's payload length) says, dumped as far as
// the frame holds it. IPv6 addresses are written by inet_ntop.
std::string reference_udp_report(int number, std::span<const std::uint8_t> frame);

}  // namespace wirepry::test
