#include "report/hex_dump.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace wirepry {

namespace {

constexpr std::size_t OFFSET_DIGITS = 5;
constexpr std::size_t GAP = 3;                                // spaces after the offset and before the ASCII part
constexpr std::size_t HEX_COLUMNS = 3 * DUMP_LINE_WIDTH + 1;  // "xx " per byte and the middle space
constexpr std::size_t GROUP_WIDTH = DUMP_LINE_WIDTH / 2;
// Everything between the offset's gap and the ASCII part is blank to begin
// with.
constexpr std::size_t BLANK_COLUMNS = HEX_COLUMNS + GAP;

// "xx " for every byte value, and one more space so that an entry is
// copied as one four-byte store. Each byte's store lands 3 columns after the
// one before, so the extra space is overwritten by the next byte's digits;
// after the eighth byte and after the last it is the blank that belongs
// there anyway.
constexpr std::array<std::array<char, 4>, 256> make_hex_text() {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<std::array<char, 4>, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {digits[value >> 4], digits[value & 0x0f], ' ', ' '};
  }
  return table;
}
constexpr auto HEX_TEXT = make_hex_text();

// The ASCII column shows the bytes that isprint() accepts in the POSIX locale,
// 0x20 to 0x7e, and a full stop for every other byte. The program never
// changes its locale, so a table gives the same answer without a call.
constexpr std::array<char, 256> make_ascii_column() {
  std::array<char, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = value >= 0x20 && value <= 0x7e ? static_cast<char>(value) : '.';
  }
  return table;
}
constexpr auto ASCII_COLUMN = make_ascii_column();

constexpr std::array<char, BLANK_COLUMNS> make_blank_columns() {
  std::array<char, BLANK_COLUMNS> blank{};
  std::fill(blank.begin(), blank.end(), ' ');
  return blank;
}
constexpr auto BLANK = make_blank_columns();

// Lines start at multiples of 16, and in a report below 65536 (an IPv4
// datagram is at most 65535 bytes): the text of every such offset with the
// three spaces after it, "%05u   ", eight characters copied as one store.
constexpr std::size_t TABLED_OFFSETS = 65536 / DUMP_LINE_WIDTH;
constexpr std::size_t OFFSET_TEXT_LENGTH = OFFSET_DIGITS + GAP;
constexpr std::array<std::array<char, OFFSET_TEXT_LENGTH>, TABLED_OFFSETS> make_offset_text() {
  std::array<std::array<char, OFFSET_TEXT_LENGTH>, TABLED_OFFSETS> table{};
  // Written out by hand: 4096 calls of format_decimal would exceed clang's
  // limit on steps of evaluation when compiling.
  for (std::size_t line = 0; line < table.size(); ++line) {
    std::size_t offset = line * DUMP_LINE_WIDTH;
    for (std::size_t digit = OFFSET_DIGITS; digit > 0; --digit, offset /= 10) {
      table[line][digit - 1] = static_cast<char>('0' + offset % 10);
    }
    std::fill(table[line].begin() + OFFSET_DIGITS, table[line].end(), ' ');
  }
  return table;
}
constexpr auto OFFSET_TEXT = make_offset_text();

// The offset as "%05u   "; returns the number of characters written.
std::size_t format_offset(std::span<char> place, std::uint32_t offset) {
  if (offset % DUMP_LINE_WIDTH == 0 && offset / DUMP_LINE_WIDTH < TABLED_OFFSETS) [[likely]] {
    const auto& text = OFFSET_TEXT[offset / DUMP_LINE_WIDTH];
    std::copy(text.begin(), text.end(), place.begin());
    return text.size();
  }
  const std::size_t digits = format_decimal(place, offset, OFFSET_DIGITS);
  std::fill_n(place.subspan(digits).begin(), GAP, ' ');
  return digits + GAP;
}

// The hex columns of `count` bytes into `hex`, the 49 columns after the
// offset's gap, already blank. A constant `count` (a full line) unrolls to
// one load and one store per byte.
template <typename Bytes>
void format_hex_columns(const Bytes& line, std::size_t count, std::span<char> hex) {
#pragma GCC unroll 16
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t column = 3 * i + (i < GROUP_WIDTH ? 0 : 1);
    std::copy_n(HEX_TEXT[line[i]].begin(), 4, hex.begin() + static_cast<std::ptrdiff_t>(column));
  }
}

// Sixteen bytes as one vector (a GCC and clang extension: SSE2 on x86-64,
// plain code where there is no vector unit).
using byte_lanes = signed char __attribute__((vector_size(DUMP_LINE_WIDTH)));

// The ASCII column of a full line, all sixteen bytes at once. As signed
// bytes 0x80 to 0xff are negative, so the two comparisons keep exactly
// 0x20 to 0x7e, the bytes isprint() accepts in the POSIX locale.
void format_full_ascii(std::span<const std::uint8_t, DUMP_LINE_WIDTH> line, std::span<char> ascii) {
  byte_lanes bytes{};
  std::memcpy(&bytes, line.data(), sizeof bytes);
  const byte_lanes printable = (bytes > 0x1f) & (bytes < 0x7f);
  const byte_lanes shown = (bytes & printable) | ('.' & ~printable);
  std::memcpy(ascii.data(), &shown, sizeof shown);
}

void format_short_ascii(std::span<const std::uint8_t> line, std::span<char> ascii) {
  std::transform(line.begin(), line.end(), ascii.begin(), [](std::uint8_t byte) { return ASCII_COLUMN[byte]; });
}

}  // namespace

std::size_t format_hex_ascii_line(std::span<const std::uint8_t> line, std::uint32_t offset, std::span<char> place) {
  assert(!line.empty() && line.size() <= DUMP_LINE_WIDTH);
  assert(place.size() >= DUMP_LINE_MAX_LENGTH);
  const std::size_t at = format_offset(place, offset);
  const std::span<char> columns = place.subspan(at, BLANK_COLUMNS + line.size() + 1);
  std::copy(BLANK.begin(), BLANK.end(), columns.begin());
  const std::span<char> hex = columns.subspan(0, HEX_COLUMNS + 1);  // + 1: the last four-byte store
  const std::span<char> ascii = columns.subspan(BLANK_COLUMNS, line.size());
  if (line.size() == DUMP_LINE_WIDTH) {
    const std::span<const std::uint8_t, DUMP_LINE_WIDTH> full(line.data(), DUMP_LINE_WIDTH);
    format_hex_columns(full, DUMP_LINE_WIDTH, hex);
    format_full_ascii(full, ascii);
  } else {
    format_hex_columns(line, line.size(), hex);
    format_short_ascii(line, ascii);
  }
  columns.back() = '\n';
  return at + columns.size();
}

void append_payload_dump(report_text& out, std::span<const std::uint8_t> payload) {
  for (std::size_t offset = 0; offset < payload.size(); offset += DUMP_LINE_WIDTH) {
    const auto line = payload.subspan(offset, std::min(DUMP_LINE_WIDTH, payload.size() - offset));
    const std::span<char> room = reserve_text(out, DUMP_LINE_MAX_LENGTH);
    commit_text(out, format_hex_ascii_line(line, static_cast<std::uint32_t>(offset), room));
  }
}

void print_hex_ascii_line(std::FILE* stream, std::span<const std::uint8_t> line, std::uint32_t offset) {
  std::array<char, DUMP_LINE_MAX_LENGTH> text{};
  const std::size_t length = format_hex_ascii_line(line, offset, text);
  fwrite_unlocked(text.data(), 1, length, stream);
}

void print_payload(std::FILE* stream, std::span<const std::uint8_t> payload) {
  report_text out;  // NOLINT(cppcoreguidelines-pro-type-member-init): see start_text
  start_text(out, stream);
  append_payload_dump(out, payload);
  flush_text(out);
}

}  // namespace wirepry
