#include "report/hex_dump.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace wirepry {

namespace {

constexpr std::size_t OFFSET_DIGITS = 5;
constexpr std::size_t HEX_COLUMNS = 3 * DUMP_LINE_WIDTH + 1;  // "xx " per byte and the middle space
constexpr std::size_t GAP = 3;                                // spaces after the offset and before the ASCII part
constexpr std::size_t GROUP_WIDTH = DUMP_LINE_WIDTH / 2;

// Two lowercase hex digits for every byte value.
constexpr std::array<std::array<char, 2>, 256> make_hex_digits() {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t value = 0; value < table.size(); ++value) {
    table[value] = {digits[value >> 4], digits[value & 0x0f]};
  }
  return table;
}
constexpr auto HEX_DIGITS = make_hex_digits();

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

}  // namespace

std::size_t format_hex_ascii_line(std::span<const std::uint8_t> line, std::uint32_t offset, std::span<char> place) {
  assert(!line.empty() && line.size() <= DUMP_LINE_WIDTH);
  assert(place.size() >= DUMP_LINE_MAX_LENGTH);
  std::size_t at = format_decimal(place, offset, OFFSET_DIGITS);

  const std::span<char> columns = place.subspan(at, GAP + HEX_COLUMNS + GAP);
  std::fill(columns.begin(), columns.end(), ' ');
  const std::span<char> hex = columns.subspan(GAP, HEX_COLUMNS);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const std::size_t column = 3 * i + (i < GROUP_WIDTH ? 0 : 1);
    const auto& digits = HEX_DIGITS[line[i]];
    hex[column] = digits[0];
    hex[column + 1] = digits[1];
  }
  at += columns.size();

  for (const std::uint8_t byte : line) {
    place[at++] = ASCII_COLUMN[byte];
  }
  place[at++] = '\n';
  return at;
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
