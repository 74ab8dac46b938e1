// The payload dump: 16 bytes a line, each line the decimal offset of its
// first byte, the bytes in hexadecimal in two groups of eight, and the bytes
// again as printable ASCII, for example
//
//   00000   48 65 6c 6c 6f 2c 20 55  44 50 20 77 6f 72 6c 64    Hello, UDP world
//   00016   21 00 01                                            !..
//
// A short line keeps its hex columns blank, so the ASCII part always starts
// in column 61.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "report/report_text.h"

namespace wirepry {

inline constexpr std::size_t DUMP_LINE_WIDTH = 16;

// The longest line: a ten-digit offset (print_hex_ascii_line takes any
// 32-bit offset), three spaces, 49 hex columns, three spaces, 16
// characters and the newline.
inline constexpr std::size_t DUMP_LINE_MAX_LENGTH = 10 + 3 + 49 + 3 + DUMP_LINE_WIDTH + 1;

// Formats the dump line of `line` (1 to 16 bytes) whose first byte stands at
// `offset` in the payload into `place` (at least DUMP_LINE_MAX_LENGTH
// characters) and returns its length, newline included.
std::size_t format_hex_ascii_line(std::span<const std::uint8_t> line, std::uint32_t offset, std::span<char> place);

// Prints one dump line of `line` (1 to 16 bytes) labelled with `offset`
// into `out`.
void print_hex_ascii_line(report_text& out, std::span<const std::uint8_t> line, std::uint32_t offset);

// A payload's size comes from a 16-bit length field (IPv4's total length,
// IPv6's payload length), so that no payload the report dumps reaches this
// many bytes, and every offset has five digits.
inline constexpr std::size_t DUMP_PAYLOAD_MAX = 65536;

// Prints `payload` (below DUMP_PAYLOAD_MAX bytes) as dump lines into `out`;
// nothing at all when it is empty.
void print_payload(report_text& out, std::span<const std::uint8_t> payload);

// The ways dump lines can be formatted. Every one prints the same bytes;
// the fastest that the CPU can run is chosen once, when the program starts.
// A path stays only while it beats the next simpler one by 10 % or more on
// 1514-byte frames, in instructions and in time (make bench measures it;
// bench/RESULTS.md has the figures).
enum class dump_path : std::uint8_t {
  portable,  // plain C++ (on x86-64 built for SSE2, which every such CPU has)
  ssse3,     // x86-64 with SSSE3: the hex digits of all sixteen bytes by byte shuffles
};

// Every path, from the slowest (the portable one) to the fastest.
inline constexpr std::array<dump_path, 2> DUMP_PATHS = {dump_path::portable, dump_path::ssse3};

const char* dump_path_name(dump_path path);

// Whether this machine can run `path`.
bool dump_path_available(dump_path path) noexcept;

// The path print_payload takes.
dump_path chosen_dump_path();

// Makes print_payload take `path`, which must be available: for tests
// and benchmarks that compare the paths.
void use_dump_path(dump_path path);

}  // namespace wirepry
