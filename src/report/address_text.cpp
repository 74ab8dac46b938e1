#include "report/address_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace wirepry {

namespace {

// A 16-bit group, its bytes `high` and `low`, in lower-case hex without
// leading zeros, as "%x".
[[gnu::always_inline]] inline std::size_t format_group(std::span<char> place, std::uint8_t high, std::uint8_t low) {
  const auto& low_digits = HEX_PAIRS[low];
  if (high == 0) {
    if (low < 0x10) {
      place[0] = low_digits[1];
      return 1;
    }
    place[0] = low_digits[0];
    place[1] = low_digits[1];
    return 2;
  }
  const auto& high_digits = HEX_PAIRS[high];
  std::size_t at = 0;
  if (high >= 0x10) {
    place[at++] = high_digits[0];
  }
  place[at++] = high_digits[1];
  place[at++] = low_digits[0];
  place[at++] = low_digits[1];
  return at;
}

// Bit g set for each 16-bit group g of `address` that is zero. Each half is
// read as one 64-bit word of four lanes: a lane's two bytes are folded into
// its low byte, adding 0xff to that byte carries into bit 8 unless it is
// zero, and one multiplication gathers the four carries.
unsigned zero_group_mask(std::span<const std::uint8_t, IPV6_ADDRESS_BYTES> address) {
  constexpr std::uint64_t LOW_BYTES = 0x00ff00ff00ff00ffU;
  constexpr std::uint64_t LANE_BITS = 0x0001000100010001U;
  constexpr std::uint64_t GATHER = 0x0001000200040008U;  // lane k's bit to bit 48 + k
  constexpr unsigned LANES = 4;
  unsigned zero = 0;
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t word = 0;
    std::memcpy(&word, address.subspan(8 * half, 8).data(), sizeof word);
    const std::uint64_t folded = (word | word >> 8U) & LOW_BYTES;
    const std::uint64_t nonzero = ((folded + LOW_BYTES) >> 8U) & LANE_BITS;
    auto lanes = static_cast<unsigned>((nonzero * GATHER) >> 48U) & 0xfU;
    if constexpr (std::endian::native == std::endian::big) {
      // The first group is then the word's last lane.
      lanes = (lanes & 1U) << 3U | (lanes & 2U) << 1U | (lanes & 4U) >> 1U | (lanes & 8U) >> 3U;
    }
    zero |= (~lanes & 0xfU) << (LANES * static_cast<unsigned>(half));
  }
  return zero;
}

}  // namespace

// RFC 5952 as glibc's inet_ntop(AF_INET6) writes it: groups in lower-case
// hex without leading zeros; the longest run of two or more zero groups,
// the first of equal runs, written "::"; and the last four bytes in dotted
// decimal after "::ffff:" (IPv4-mapped, RFC 4291, 2.5.5.2) or "::" (the
// deprecated IPv4-compatible form) when the run of zeros covers what stands
// before them.
std::size_t format_ipv6_address(std::span<char, IPV6_ADDRESS_TEXT_MAX> place,
                                std::span<const std::uint8_t, IPV6_ADDRESS_BYTES> address) {
  constexpr std::size_t GROUPS = 8;
  const unsigned zero_groups = zero_group_mask(address);
  // The starts of runs of `zeros` zero groups, kept while a run one longer
  // exists; the lowest start left is the first of the longest runs.
  std::size_t zeros = 0;
  std::size_t zeros_at = GROUPS;
  if (zero_groups != 0) {
    unsigned starts = zero_groups;
    zeros = 1;
    for (unsigned longer = starts & (zero_groups >> 1U); longer != 0; longer &= zero_groups >> zeros) {
      starts = longer;
      ++zeros;
    }
    zeros_at = static_cast<std::size_t>(std::countr_zero(starts));
    if (zeros < 2) {
      zeros = 0;
      zeros_at = GROUPS;
    }
  }
  const auto group_at = [&](std::size_t at, std::size_t group) {
    return format_group(std::span<char>(place).subspan(at), address[2 * group], address[(2 * group) + 1]);
  };
  std::size_t at = 0;
  for (std::size_t group = 0; group < zeros_at; ++group) {
    if (group != 0) {
      place[at++] = ':';
    }
    at += group_at(at, group);
  }
  if (zeros == 0) {
    return at;
  }
  place[at++] = ':';
  place[at++] = ':';
  constexpr std::size_t IPV4_GROUP = 6;
  const bool mapped = zeros == 5 && address[10] == 0xff && address[11] == 0xff;
  if (zeros_at == 0 && (zeros == IPV4_GROUP || mapped)) {
    if (mapped) {
      std::copy_n("ffff:", 5, place.begin() + 2);
      at += 5;
    }
    return at + format_dotted(std::span<char>(place).subspan(at), address.last<4>()) - 1;
  }
  for (std::size_t group = zeros_at + zeros; group < GROUPS; ++group) {
    at += group_at(at, group);
    if (group + 1 < GROUPS) {
      place[at++] = ':';
    }
  }
  return at;
}

}  // namespace wirepry
