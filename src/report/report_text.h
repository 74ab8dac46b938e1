// Report text gathered in a fixed buffer on the caller's stack and handed to
// the stream in large blocks: a frame's report costs a few stdio calls, not
// one per field or per byte, and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace wirepry {

inline constexpr std::size_t REPORT_TEXT_CAPACITY = 8192;

struct report_text {
  std::FILE* stream;
  std::size_t used;
  std::array<char, REPORT_TEXT_CAPACITY> text;
};

// A buffer for `stream` with nothing in it yet. The text array is left
// uninitialised on purpose: clearing 8 KiB per frame would cost more than
// formatting a small frame's report.
inline void start_text(report_text& out, std::FILE* stream) {
  out.stream = stream;
  out.used = 0;
}

// Writes what has been gathered to the stream.
void flush_text(report_text& out);

// Room for at least `length` more characters (at most REPORT_TEXT_CAPACITY),
// flushing first when the buffer is too full. Fill a prefix of it, then
// commit_text the number of characters written.
std::span<char> reserve_text(report_text& out, std::size_t length);

inline void commit_text(report_text& out, std::size_t length) { out.used += length; }

void append_text(report_text& out, std::string_view text);

// `value` in decimal, zero-padded to at least `min_digits` digits (as "%0*u").
void append_decimal(report_text& out, std::uint64_t value, std::size_t min_digits = 1);

// Writes `value` in decimal into `place`, zero-padded to at least `min_digits`
// digits, and returns the number of characters written. `place` must hold
// max(min_digits, 20) characters.
std::size_t format_decimal(std::span<char> place, std::uint64_t value, std::size_t min_digits);

}  // namespace wirepry
