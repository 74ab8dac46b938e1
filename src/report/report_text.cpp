#include "report/report_text.h"

#include <algorithm>
#include <cassert>

namespace wirepry {

namespace {
constexpr std::size_t MAX_DECIMAL_DIGITS = 20;  // 2^64 - 1 has 20 digits
}

void flush_text(report_text& out) {
  if (out.used > 0) {
    // The program is single-threaded, so the stream needs no lock per call.
    fwrite_unlocked(out.text.data(), 1, out.used, out.stream);
    out.used = 0;
  }
}

std::span<char> reserve_text(report_text& out, std::size_t length) {
  assert(length <= REPORT_TEXT_CAPACITY);
  if (REPORT_TEXT_CAPACITY - out.used < length) {
    flush_text(out);
  }
  return std::span<char>(out.text).subspan(out.used);
}

void append_text(report_text& out, std::string_view text) {
  while (!text.empty()) {
    const std::span<char> room = reserve_text(out, std::min(text.size(), REPORT_TEXT_CAPACITY));
    const std::size_t length = std::min(text.size(), room.size());
    std::copy_n(text.begin(), length, room.begin());
    commit_text(out, length);
    text.remove_prefix(length);
  }
}

std::size_t format_decimal(std::span<char> place, std::uint64_t value, std::size_t min_digits) {
  std::array<char, MAX_DECIMAL_DIGITS> digits{};
  std::size_t count = 0;
  do {
    digits[MAX_DECIMAL_DIGITS - 1 - count] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++count;
  } while (value != 0);
  const std::size_t padding = min_digits > count ? min_digits - count : 0;
  assert(place.size() >= padding + count);
  std::fill_n(place.begin(), padding, '0');
  std::copy_n(digits.end() - static_cast<std::ptrdiff_t>(count), count,
              place.begin() + static_cast<std::ptrdiff_t>(padding));
  return padding + count;
}

void append_decimal(report_text& out, std::uint64_t value, std::size_t min_digits) {
  min_digits = std::min(min_digits, MAX_DECIMAL_DIGITS);
  const std::span<char> room = reserve_text(out, MAX_DECIMAL_DIGITS);
  commit_text(out, format_decimal(room, value, min_digits));
}

}  // namespace wirepry
