// Network addresses as the report prints them: IPv4 in dotted decimal, as
// inet_ntoa writes it, and IPv6 as glibc's inet_ntop(AF_INET6) writes it
// (RFC 5952), each checked against those functions by the unit tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "report/report_text.h"

namespace wirepry {

inline constexpr std::size_t IPV4_ADDRESS_BYTES = 4;
inline constexpr std::size_t IPV6_ADDRESS_BYTES = 16;
// An IPv6 address's text is at most eight groups of four hex digits and
// seven colons; the forms with a dotted IPv4 address are shorter.
inline constexpr std::size_t IPV6_ADDRESS_TEXT_MAX = 39;
inline constexpr std::size_t ADDRESS_TEXT_MAX = IPV6_ADDRESS_TEXT_MAX;

// Writes `address` into `place` as inet_ntop(AF_INET6) writes it, without
// a terminating null, and returns the number of characters written.
std::size_t format_ipv6_address(std::span<char, IPV6_ADDRESS_TEXT_MAX> place,
                                std::span<const std::uint8_t, IPV6_ADDRESS_BYTES> address);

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
inline constexpr auto OCTETS = make_octets();

// The four bytes of an IPv4 address in dotted decimal, in the order they
// stand in the header, as inet_ntoa renders them, and a dot after them:
// each octet is one four-byte store. Returns the length with that dot.
inline constexpr std::size_t DOTTED_TEXT_MAX = 16;  // four "255." stores
static_assert(DOTTED_TEXT_MAX <= ADDRESS_TEXT_MAX);
[[gnu::always_inline]] inline std::size_t format_dotted(std::span<char> place, std::span<const std::uint8_t> address) {
  std::size_t at = 0;
  for (const std::uint8_t byte : address) {
    const auto& octet = OCTETS[byte];
    std::copy(octet.text.begin(), octet.text.end(), place.begin() + static_cast<std::ptrdiff_t>(at));
    at += octet.length + 1;
  }
  return at;
}

// Writes `address`, IPv4's four bytes or IPv6's sixteen as they stand in
// the header, into `place` as text and returns the number of characters
// written. The family is the span's extent, so that each caller's is known
// when compiling.
template <std::size_t Bytes>
[[gnu::always_inline]] inline std::size_t format_address(std::span<char, ADDRESS_TEXT_MAX> place,
                                                         std::span<const std::uint8_t, Bytes> address) {
  static_assert(Bytes == IPV4_ADDRESS_BYTES || Bytes == IPV6_ADDRESS_BYTES);
  if constexpr (Bytes == IPV4_ADDRESS_BYTES) {
    return format_dotted(place, address) - 1;  // less the dot after the last octet
  } else {
    return format_ipv6_address(place.template first<IPV6_ADDRESS_TEXT_MAX>(), address);
  }
}

// `label`, then `address` as format_address writes it, then a newline,
// with one check for room. The label is a string literal, so its length is
// a constant and its copy a couple of moves.
template <std::size_t N, std::size_t Bytes>
void append_address_line(report_text& out,
                         const char (&label)[N],  // NOLINT(cppcoreguidelines-avoid-c-arrays): a literal
                         std::span<const std::uint8_t, Bytes> address) {
  const std::span<char> room = reserve_text(out, N - 1 + ADDRESS_TEXT_MAX + 1);
  std::copy_n(std::data(label), N - 1, room.begin());
  const std::size_t at = N - 1 + format_address(room.subspan(N - 1).first<ADDRESS_TEXT_MAX>(), address);
  room[at] = '\n';
  commit_text(out, at + 1);
}

}  // namespace wirepry
