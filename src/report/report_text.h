// The program's one buffer for standard output: every line it prints there
// (the banner, the start-up lines, the reports, the closing line) is
// gathered here and handed to write(2) in large blocks, with no stdio in
// between: a report is formatted once, copied nowhere else, and a write
// that fails is known by the errno of that write.
//
// The appends are inline because they run a few dozen times per frame; each
// is a bounds check and a short copy, with the write kept out of line.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace wirepry {

// Large enough for a few reports of full frames (one is at most about
// 7,500 bytes), so that under a flood a write carries many of them.
inline constexpr std::size_t REPORT_TEXT_CAPACITY = std::size_t{64} * 1024;

struct report_text {
  int descriptor;
  std::size_t used;
  int write_error;  // errno of the first write that failed, 0 while all went through
  std::array<char, REPORT_TEXT_CAPACITY> text;
};

// A buffer for `descriptor` with nothing in it yet. The text array is left
// as it is: clearing 64 KiB would cost more than the reports it holds.
inline void start_text(report_text& out, int descriptor) {
  out.descriptor = descriptor;
  out.used = 0;
  out.write_error = 0;
}

// Writes all that has been gathered to the descriptor, going on after a
// short write or an interrupted one (EINTR), and empties the buffer. A
// descriptor that is non-blocking and full (EAGAIN) is waited on with ppoll
// until it takes more, as a blocking one would be. The first write (or
// wait) that fails is noted in write_error, with its errno; from then on
// nothing more is written.
void flush_text(report_text& out);

// Room for at least `length` more characters (at most REPORT_TEXT_CAPACITY),
// flushing first when the buffer is too full. Fill a prefix of it, then
// commit_text the number of characters written.
inline std::span<char> reserve_text(report_text& out, std::size_t length) {
  if (REPORT_TEXT_CAPACITY - out.used < length) [[unlikely]] {
    flush_text(out);
  }
  return std::span<char>(out.text).subspan(out.used);
}

inline void commit_text(report_text& out, std::size_t length) { out.used += length; }

// Appends text longer than the buffer's free room, flushing as it goes.
void append_long_text(report_text& out, std::string_view text);

inline void append_text(report_text& out, std::string_view text) {
  if (REPORT_TEXT_CAPACITY - out.used < text.size()) [[unlikely]] {
    append_long_text(out, text);
    return;
  }
  std::copy(text.begin(), text.end(), std::span<char>(out.text).subspan(out.used).begin());
  out.used += text.size();
}

// The most characters format_decimal writes for a 64-bit value.
inline constexpr std::size_t MAX_DECIMAL_DIGITS = 20;

// Two decimal digits for every value from 0 to 99.
constexpr std::array<std::array<char, 2>, 100> make_digit_pairs() {
  std::array<std::array<char, 2>, 100> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {static_cast<char>('0' + (value / 10)), static_cast<char>('0' + (value % 10))};
  }
  return table;
}
inline constexpr auto DIGIT_PAIRS = make_digit_pairs();

// The sixteen hexadecimal digits, lower case, and the two digits of every
// byte value made from them: one table for the addresses and the payload
// dump alike.
inline constexpr std::array<char, 16> HEX_DIGITS = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
constexpr std::array<std::array<char, 2>, 256> make_hex_pairs() {
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {HEX_DIGITS[value >> 4U], HEX_DIGITS[value & 0xfU]};
  }
  return table;
}
inline constexpr auto HEX_PAIRS = make_hex_pairs();

// The number of decimal digits of `value`. Most numbers in a report are
// 16-bit header fields, so those take at most four comparisons.
constexpr std::size_t decimal_digits(std::uint64_t value) {
  std::size_t count = 1;
  for (; value >= 100000; value /= 100000) {
    count += 5;
  }
  return count + (value >= 10 ? 1 : 0) + (value >= 100 ? 1 : 0) + (value >= 1000 ? 1 : 0) + (value >= 10000 ? 1 : 0);
}

// Writes `value` (below 100000) in decimal, without padding, into `place`
// and returns the number of characters written. Most numbers in a report
// are 16-bit header fields, so this is the common case: the digits come from
// fixed-point fractions, two at a time, without a division or a loop. The
// fraction value / 10^k is held in 32 bits scaled by 2^32 and rounded up;
// for five digits the rounding error stays below 10^-5 of a digit, so every
// step's integer part is the exact next pair of digits.
[[gnu::always_inline]] constexpr std::size_t format_short_decimal(std::span<char> place, std::uint32_t value) {
  constexpr std::uint64_t SCALE = std::uint64_t{1} << 32;
  constexpr std::uint64_t LOW = SCALE - 1;
  const auto pair_at = [&](std::size_t at, std::uint64_t fraction) {
    const auto& pair = DIGIT_PAIRS[fraction >> 32];
    place[at] = pair[0];
    place[at + 1] = pair[1];
  };
  if (value < 100) {
    if (value < 10) {
      place[0] = static_cast<char>('0' + value);
      return 1;
    }
    pair_at(0, std::uint64_t{value} << 32);
    return 2;
  }
  if (value < 10000) {
    // value / 100 as a fraction of 2^32, then the rest two digits at a time.
    std::uint64_t fraction = std::uint64_t{value} * (SCALE / 100 + 1);
    const std::size_t lead = value < 1000 ? 1 : 2;
    if (lead == 1) {
      place[0] = static_cast<char>('0' + (fraction >> 32));
    } else {
      pair_at(0, fraction);
    }
    fraction = (fraction & LOW) * 100;
    pair_at(lead, fraction);
    return lead + 2;
  }
  std::uint64_t fraction = std::uint64_t{value} * (SCALE / 10000 + 1);
  place[0] = static_cast<char>('0' + (fraction >> 32));
  fraction = (fraction & LOW) * 100;
  pair_at(1, fraction);
  fraction = (fraction & LOW) * 100;
  pair_at(3, fraction);
  return 5;
}

// Writes `value` in decimal into `place`, zero-padded to at least
// `min_digits` digits (as "%0*llu"), and returns the number of characters
// written. `place` must hold max(min_digits, MAX_DECIMAL_DIGITS) characters.
// Also builds the report's tables of numbers when compiling.
[[gnu::always_inline]] constexpr std::size_t format_decimal(std::span<char> place, std::uint64_t value,
                                                            std::size_t min_digits) {
  if (value < 100000 && min_digits <= 1) [[likely]] {
    return format_short_decimal(place, static_cast<std::uint32_t>(value));
  }
  const std::size_t length = std::max(decimal_digits(value), min_digits);
  // The digits are written from the right, two at a time, then the padding.
  std::size_t at = length;
  for (; value >= 10; value /= 100) {
    const auto& pair = DIGIT_PAIRS[value % 100];
    place[--at] = pair[1];
    place[--at] = pair[0];
  }
  if (value > 0 || at == length) {
    place[--at] = static_cast<char>('0' + value);
  }
  std::fill_n(place.begin(), at, '0');
  return length;
}

// `value` in decimal, as "%llu".
inline void append_decimal(report_text& out, std::uint64_t value) {
  const std::span<char> room = reserve_text(out, MAX_DECIMAL_DIGITS);
  commit_text(out, format_decimal(room, value, 1));
}

// `prefix`, `value` in decimal and `suffix`, with one check for room: most
// report lines are a label, a number and a newline. Both texts are string
// literals, so their lengths are constants and their copies a few moves.
template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline void append_number(
    report_text& out,
    const char (&prefix)[N],  // NOLINT(cppcoreguidelines-avoid-c-arrays): a literal
    std::uint64_t value,
    const char (&suffix)[M]) {  // NOLINT(cppcoreguidelines-avoid-c-arrays): a literal
  const std::span<char> room = reserve_text(out, N - 1 + MAX_DECIMAL_DIGITS + M - 1);
  std::copy_n(std::data(prefix), N - 1, room.begin());
  const std::size_t digits = format_decimal(room.subspan(N - 1), value, 1);
  std::copy_n(std::data(suffix), M - 1, room.subspan(N - 1 + digits).begin());
  commit_text(out, N - 1 + digits + M - 1);
}

}  // namespace wirepry
