#include "report/hex_dump.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#ifdef __x86_64__
#include <immintrin.h>
#endif

namespace wirepry {

namespace {

constexpr std::size_t OFFSET_DIGITS = 5;
constexpr std::size_t GAP = 3;                                  // spaces after the offset and before the ASCII part
constexpr std::size_t HEX_COLUMNS = (3 * DUMP_LINE_WIDTH) + 1;  // "xx " per byte and the middle space
constexpr std::size_t GROUP_WIDTH = DUMP_LINE_WIDTH / 2;
// Everything between the offset's gap and the ASCII part is blank to begin
// with.
constexpr std::size_t BLANK_COLUMNS = HEX_COLUMNS + GAP;

// The ASCII column shows the bytes that isprint() accepts in the POSIX
// locale, PRINTABLE_FIRST to PRINTABLE_LAST, and a full stop for every
// other byte. The program never changes its locale, so the rule gives the
// same answer without a call; each way of formatting a line applies it.
constexpr std::uint8_t PRINTABLE_FIRST = 0x20;
constexpr std::uint8_t PRINTABLE_LAST = 0x7e;
constexpr char NOT_PRINTABLE = '.';
constexpr char shown_as(std::uint8_t byte) {
  return byte >= PRINTABLE_FIRST && byte <= PRINTABLE_LAST ? static_cast<char>(byte) : NOT_PRINTABLE;
}

constexpr std::array<char, BLANK_COLUMNS> make_blank_columns() {
  std::array<char, BLANK_COLUMNS> blank{};
  std::fill(blank.begin(), blank.end(), ' ');
  return blank;
}
constexpr auto BLANK = make_blank_columns();

// Lines start at multiples of 16, and a live capture's snapshot of 1518
// bytes holds no payload that reaches offset 1520: the text of every such
// offset with the three spaces after it, "%05u   ", eight characters copied
// as one store. The offsets of longer payloads (from a capture file, or the
// fuzzer) are formatted as they come.
constexpr std::size_t SNAPSHOT_BYTES = 1518;
constexpr std::size_t TABLED_OFFSETS = (SNAPSHOT_BYTES + DUMP_LINE_WIDTH - 1) / DUMP_LINE_WIDTH;
constexpr std::size_t OFFSET_TEXT_LENGTH = OFFSET_DIGITS + GAP;
constexpr std::array<std::array<char, OFFSET_TEXT_LENGTH>, TABLED_OFFSETS> make_offset_text() {
  std::array<std::array<char, OFFSET_TEXT_LENGTH>, TABLED_OFFSETS> table{};
  for (std::size_t line = 0; line < table.size(); ++line) {
    std::size_t offset = line * DUMP_LINE_WIDTH;
    for (std::size_t digit = OFFSET_DIGITS; digit > 0; --digit, offset /= 10) {
      table[line][digit - 1] = static_cast<char>('0' + (offset % 10));
    }
    std::fill(table[line].begin() + OFFSET_DIGITS, table[line].end(), ' ');
  }
  return table;
}
constexpr auto OFFSET_TEXT = make_offset_text();

// The offset as "%05u   "; returns the number of characters written.
__attribute__((always_inline)) inline std::size_t format_offset(std::span<char> place, std::uint32_t offset) {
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
    const std::size_t column = (3 * i) + (i < GROUP_WIDTH ? 0 : 1);
    std::copy_n(HEX_PAIRS[line[i]].begin(), 2, hex.begin() + static_cast<std::ptrdiff_t>(column));
  }
}

// Sixteen bytes as one vector (a GCC and clang extension: SSE2 on x86-64,
// plain code where there is no vector unit).
using byte_lanes = signed char __attribute__((vector_size(DUMP_LINE_WIDTH)));

// The ASCII column of a full line, all sixteen bytes at once. As signed
// bytes 0x80 to 0xff are negative, below PRINTABLE_FIRST, so the two
// comparisons keep exactly the printable bytes.
void format_full_ascii(std::span<const std::uint8_t, DUMP_LINE_WIDTH> line, std::span<char> ascii) {
  byte_lanes bytes{};
  std::memcpy(&bytes, line.data(), sizeof bytes);
  // Each comparison gives a mask of lanes (all ones or none), not a bool.
  // cppcheck-suppress bitwiseOnBoolean
  const byte_lanes printable = (bytes >= PRINTABLE_FIRST) & (bytes <= PRINTABLE_LAST);
  const byte_lanes shown = (bytes & printable) | (NOT_PRINTABLE & ~printable);
  std::memcpy(ascii.data(), &shown, sizeof shown);
}

void format_short_ascii(std::span<const std::uint8_t> line, std::span<char> ascii) {
  std::transform(line.begin(), line.end(), ascii.begin(), shown_as);
}

// A full line: the offset's text, then FULL_COLUMNS characters: the 49 hex
// columns, the gap, the sixteen ASCII characters and the newline.
constexpr std::size_t FULL_COLUMNS = BLANK_COLUMNS + DUMP_LINE_WIDTH + 1;
constexpr std::size_t FULL_LINE_LENGTH = OFFSET_TEXT_LENGTH + FULL_COLUMNS;
static_assert(FULL_LINE_LENGTH <= DUMP_LINE_MAX_LENGTH);

// Every offset's text is "%05u   ", as FULL_LINE_LENGTH counts it: a
// payload is below DUMP_PAYLOAD_MAX bytes.
static_assert(DUMP_PAYLOAD_MAX <= 100000);

using full_line = std::span<const std::uint8_t, DUMP_LINE_WIDTH>;
using full_columns = std::span<char, FULL_COLUMNS>;

void format_full_columns_portable(full_line line, full_columns columns) {
  std::copy(BLANK.begin(), BLANK.end(), columns.begin());
  format_hex_columns(line, DUMP_LINE_WIDTH, columns.first(HEX_COLUMNS));
  format_full_ascii(line, columns.subspan(BLANK_COLUMNS, DUMP_LINE_WIDTH));
  columns.back() = '\n';
}

#ifdef __x86_64__
// The hex columns and the gap of a full line, 52 characters, are written as
// three 16-character stores and one of four spaces. Column k of the 48 holds
// a digit of byte i's pair or a space; the digit pairs of bytes 0 to 7 and 8
// to 15 stand in two vectors, one after the other, and each chunk of 16
// columns takes its digits from 11 consecutive pair digits of the two.
constexpr std::size_t CHUNKS = 3;
constexpr std::int8_t NOT_HERE = -128;  // a shuffle index that gives 0

// Where chunk c's first digit stands among the 32 pair digits.
constexpr std::array<std::size_t, CHUNKS> CHUNK_SOURCE = {0, 11, 21};

struct chunk_masks {
  std::array<std::array<std::int8_t, 16>, CHUNKS> digits;  // indices from the chunk's source
  std::array<std::array<char, 16>, CHUNKS> spaces;         // ' ' where the column is blank
  std::array<std::array<std::int8_t, 16>, CHUNKS> bytes;   // the byte whose digit it is, 0 for a blank
};

constexpr chunk_masks make_chunk_masks() {
  chunk_masks masks{};
  for (std::size_t column = 0; column < CHUNKS * 16; ++column) {
    const std::size_t chunk = column / 16;
    auto& digit_index = masks.digits[chunk][column % 16];
    auto& space = masks.spaces[chunk][column % 16];
    digit_index = NOT_HERE;
    space = ' ';
    // Bytes 0 to 7 take columns 3i and 3i + 1, bytes 8 to 15 one further
    // on, past the middle space.
    const std::size_t shifted = column < 3 * GROUP_WIDTH ? column : column - 1;
    const std::size_t byte = shifted / 3;
    const std::size_t digit = shifted % 3;
    masks.bytes[chunk][column % 16] = 0;
    if (column != 3 * GROUP_WIDTH && digit < 2 && byte < DUMP_LINE_WIDTH) {
      digit_index = static_cast<std::int8_t>((2 * byte) + digit - CHUNK_SOURCE[chunk]);
      space = 0;
      masks.bytes[chunk][column % 16] = static_cast<std::int8_t>(byte);
    }
  }
  return masks;
}
constexpr chunk_masks CHUNK_MASKS = make_chunk_masks();
static_assert(
    [] {
      for (const auto& mask : CHUNK_MASKS.digits) {
        for (const std::int8_t index : mask) {
          if (index != NOT_HERE && (index < 0 || index > 15)) {
            return false;
          }
        }
      }
      return true;
    }(),
    "each chunk's digits lie within the 16 pair digits from its source");

template <typename Table>
__attribute__((target("ssse3"), always_inline)) inline __m128i load(const Table& table) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data()));  // NOLINT: an unaligned vector load
}

__attribute__((target("ssse3"), always_inline)) inline void store(full_columns columns, std::size_t at, __m128i text) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(columns.subspan(at, 16).data()), text);  // NOLINT: an unaligned store
}

// `text`, chunk `chunk` of the columns, with a space for every digit of a
// byte at or past `counted` (the byte count in every lane).
__attribute__((target("ssse3"), always_inline)) inline __m128i blank_past(__m128i text, __m128i counted,
                                                                          std::size_t chunk) {
  const __m128i kept = _mm_cmpgt_epi8(counted, load(CHUNK_MASKS.bytes[chunk]));
  return _mm_or_si128(_mm_and_si128(kept, text), _mm_andnot_si128(kept, _mm_set1_epi8(' ')));
}

// The columns of a line of `count` bytes, all sixteen of `line` read:
// with Short, those of the bytes past `count` are left blank and the
// newline follows the ASCII of the first `count`.
template <bool Short>
__attribute__((target("ssse3"))) inline void format_columns_ssse3(full_line line, full_columns columns,
                                                                  [[maybe_unused]] std::size_t count) {
  const __m128i bytes = load(line);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i digits = load(HEX_DIGITS);
  const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
  const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
  const __m128i first = _mm_unpacklo_epi8(high, low);   // the pair digits of bytes 0 to 7
  const __m128i second = _mm_unpackhi_epi8(high, low);  // and of bytes 8 to 15
  // The shift is an immediate, so it must be a plain constant, also unoptimised.
  constexpr int MIDDLE_SOURCE = CHUNK_SOURCE[1];
  constexpr int LAST_SOURCE = CHUNK_SOURCE[2];
  const __m128i middle = _mm_alignr_epi8(second, first, MIDDLE_SOURCE);
  const __m128i last = _mm_alignr_epi8(second, first, LAST_SOURCE);
  const __m128i chunk0 =
      _mm_or_si128(_mm_shuffle_epi8(first, load(CHUNK_MASKS.digits[0])), load(CHUNK_MASKS.spaces[0]));
  const __m128i chunk1 =
      _mm_or_si128(_mm_shuffle_epi8(middle, load(CHUNK_MASKS.digits[1])), load(CHUNK_MASKS.spaces[1]));
  const __m128i chunk2 = _mm_or_si128(_mm_shuffle_epi8(last, load(CHUNK_MASKS.digits[2])), load(CHUNK_MASKS.spaces[2]));
  if constexpr (Short) {
    const __m128i counted = _mm_set1_epi8(static_cast<char>(count));
    store(columns, 0, blank_past(chunk0, counted, 0));
    store(columns, 16, blank_past(chunk1, counted, 1));
    store(columns, 32, blank_past(chunk2, counted, 2));
  } else {
    store(columns, 0, chunk0);
    store(columns, 16, chunk1);
    store(columns, 32, chunk2);
  }
  // The rest of the gap, then the ASCII column. PRINTABLE_LAST is the
  // largest signed byte less one: one more than a byte, as a signed byte,
  // is then above PRINTABLE_FIRST for the printable bytes, and for no other.
  static_assert(PRINTABLE_LAST + 1 == INT8_MAX);
  std::fill_n(columns.begin() + (16 * CHUNKS), BLANK_COLUMNS - (16 * CHUNKS), ' ');
  const __m128i printable =
      _mm_cmpgt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(1)), _mm_set1_epi8(static_cast<char>(PRINTABLE_FIRST)));
  const __m128i shown =
      _mm_or_si128(_mm_and_si128(printable, bytes), _mm_andnot_si128(printable, _mm_set1_epi8(NOT_PRINTABLE)));
  store(columns, BLANK_COLUMNS, shown);
  if constexpr (Short) {
    columns[BLANK_COLUMNS + count] = '\n';
  } else {
    columns.back() = '\n';
  }
}

__attribute__((target("ssse3"))) inline void format_full_columns_ssse3(full_line line, full_columns columns) {
  format_columns_ssse3<false>(line, columns, DUMP_LINE_WIDTH);
}

// The 1 to 15 bytes of `line` to the start of `padded`, with at most four
// loads and stores: two of eight, four or one bytes that may overlap.
__attribute__((always_inline)) inline void copy_short(std::span<const std::uint8_t> line,
                                                      std::span<std::uint8_t, DUMP_LINE_WIDTH> padded) {
  const std::size_t count = line.size();
  const auto copy_ends = [&](auto word) {
    constexpr std::size_t width = sizeof word;
    std::memcpy(&word, line.data(), width);
    std::memcpy(padded.data(), &word, width);
    std::memcpy(&word, line.subspan(count - width).data(), width);
    std::memcpy(padded.subspan(count - width).data(), &word, width);
  };
  if (count >= 8) {
    copy_ends(std::uint64_t{});
  } else if (count >= 4) {
    copy_ends(std::uint32_t{});
  } else {
    padded[0] = line[0];
    padded[count / 2] = line[count / 2];
    padded[count - 1] = line[count - 1];
  }
}

// A short last line (1 to 15 bytes), formatted from a copy padded to
// sixteen bytes, as the frame's bytes past the payload may not be read.
// `place` holds DUMP_LINE_MAX_LENGTH.
__attribute__((target("ssse3"))) inline std::size_t format_short_line_ssse3(std::span<const std::uint8_t> line,
                                                                            std::uint32_t offset,
                                                                            std::span<char> place) {
  std::array<std::uint8_t, DUMP_LINE_WIDTH> padded{};
  copy_short(line, padded);
  const std::size_t at = format_offset(place, offset);
  format_columns_ssse3<true>(padded, full_columns(place.subspan(at, FULL_COLUMNS)), line.size());
  return at + BLANK_COLUMNS + line.size() + 1;
}
#endif

// The `full` bytes of full lines of `payload`, room taken for as many as
// fit at once. With Tabled, every offset is in OFFSET_TEXT, so that no line
// checks it.
template <bool Tabled, void (*FormatColumns)(full_line, full_columns)>
__attribute__((always_inline)) inline void append_full_lines(report_text& out, std::span<const std::uint8_t> payload,
                                                             std::size_t full) {
  std::size_t offset = 0;
  while (offset < full) {
    const std::span<char> room = reserve_text(out, FULL_LINE_LENGTH);
    const std::size_t lines = std::min(room.size() / FULL_LINE_LENGTH, (full - offset) / DUMP_LINE_WIDTH);
    for (std::size_t line = 0; line < lines; ++line, offset += DUMP_LINE_WIDTH) {
      const std::span<char> place = room.subspan(line * FULL_LINE_LENGTH, FULL_LINE_LENGTH);
      std::size_t at = OFFSET_TEXT_LENGTH;
      if constexpr (Tabled) {
        const auto& text = OFFSET_TEXT[offset / DUMP_LINE_WIDTH];
        std::copy(text.begin(), text.end(), place.begin());
      } else {
        at = format_offset(place, static_cast<std::uint32_t>(offset));
      }
      FormatColumns(full_line(payload.subspan(offset, DUMP_LINE_WIDTH)), full_columns(place.subspan(at, FULL_COLUMNS)));
    }
    commit_text(out, lines * FULL_LINE_LENGTH);
  }
}

// The lines of `payload`, for each path a loop of its own with everything
// inlined into it, in that path's instruction set (the SSSE3 path's caller
// flattens it).
template <void (*FormatColumns)(full_line, full_columns),
          std::size_t (*FormatShortLine)(std::span<const std::uint8_t>, std::uint32_t, std::span<char>)>
__attribute__((always_inline)) inline void append_lines(report_text& out, std::span<const std::uint8_t> payload) {
  const std::size_t full = payload.size() - (payload.size() % DUMP_LINE_WIDTH);
  if (full <= TABLED_OFFSETS * DUMP_LINE_WIDTH) [[likely]] {
    append_full_lines<true, FormatColumns>(out, payload, full);
  } else {
    append_full_lines<false, FormatColumns>(out, payload, full);
  }
  if (full < payload.size()) {
    const std::span<char> room = reserve_text(out, DUMP_LINE_MAX_LENGTH);
    commit_text(out, FormatShortLine(payload.subspan(full), static_cast<std::uint32_t>(full), room));
  }
}

void append_lines_portable(report_text& out, std::span<const std::uint8_t> payload) {
  append_lines<format_full_columns_portable, format_hex_ascii_line>(out, payload);
}

#ifdef __x86_64__
__attribute__((target("ssse3"), flatten)) void append_lines_ssse3(report_text& out,
                                                                  std::span<const std::uint8_t> payload) {
  append_lines<format_full_columns_ssse3, format_short_line_ssse3>(out, payload);
}

#endif

using lines_formatter = void (*)(report_text&, std::span<const std::uint8_t>);

lines_formatter formatter_of(dump_path path) noexcept {
#ifdef __x86_64__
  if (path == dump_path::ssse3) {
    return append_lines_ssse3;
  }
#endif
  static_cast<void>(path);
  return append_lines_portable;
}

// The last path in DUMP_PATHS that this machine can run: they are listed
// from the slowest to the fastest.
dump_path fastest_dump_path() noexcept {
  const auto fastest = std::find_if(DUMP_PATHS.rbegin(), DUMP_PATHS.rend(), dump_path_available);
  return fastest != DUMP_PATHS.rend() ? *fastest : dump_path::portable;
}

// Chosen once, when the program starts; a frame pays one indirect call for
// all its dump lines.
dump_path chosen_path = fastest_dump_path();
lines_formatter append_chosen_lines = formatter_of(chosen_path);

}  // namespace

const char* dump_path_name(dump_path path) {
  switch (path) {
    case dump_path::ssse3:
      return "ssse3";
    default:
      return "portable";
  }
}

bool dump_path_available(dump_path path) noexcept {
#ifdef __x86_64__
  __builtin_cpu_init();
  if (path == dump_path::ssse3) {
    // An int under GCC and older clang, a bool under newer clang.
    return static_cast<bool>(__builtin_cpu_supports("ssse3"));  // NOLINT(readability-redundant-casting)
  }
#endif
  return path == dump_path::portable;
}

dump_path chosen_dump_path() { return chosen_path; }

void use_dump_path(dump_path path) {
  assert(dump_path_available(path));
  chosen_path = path;
  append_chosen_lines = formatter_of(path);
}

std::size_t format_hex_ascii_line(std::span<const std::uint8_t> line, std::uint32_t offset, std::span<char> place) {
  assert(!line.empty() && line.size() <= DUMP_LINE_WIDTH);
  assert(place.size() >= DUMP_LINE_MAX_LENGTH);
  const std::size_t at = format_offset(place, offset);
  const std::span<char> columns = place.subspan(at, BLANK_COLUMNS + line.size() + 1);
  std::copy(BLANK.begin(), BLANK.end(), columns.begin());
  const std::span<char> hex = columns.subspan(0, HEX_COLUMNS);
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

void print_payload(report_text& out, std::span<const std::uint8_t> payload) {
  assert(payload.size() < DUMP_PAYLOAD_MAX);
  if (!payload.empty()) {
    append_chosen_lines(out, payload);
  }
}

void print_hex_ascii_line(report_text& out, std::span<const std::uint8_t> line, std::uint32_t offset) {
  const std::span<char> room = reserve_text(out, DUMP_LINE_MAX_LENGTH);
  commit_text(out, format_hex_ascii_line(line, offset, room));
}

}  // namespace wirepry
