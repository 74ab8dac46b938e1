#include "report/hex_dump.h"

#include <gtest/gtest.h>

#include <iostream>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "support/frames.h"
#include "support/reference_report.h"

namespace wirepry {
namespace {

using test::capture_output;
using test::frame_bytes;

std::string dump(std::span<const std::uint8_t> payload) {
  return capture_output([&](report_text& out) { print_payload(out, payload); });
}

// Bytes 0x41 ('A'), 0x42, ... so every line shape is easy to read.
frame_bytes letters(std::size_t count) {
  frame_bytes bytes(count);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0x41});
  return bytes;
}

frame_bytes worked_example() {
  frame_bytes payload = test::text_bytes("Hello, UDP world!");
  payload.insert(payload.end(), {0x00, 0x01});
  return payload;
}

// A payload and its dump; with an offset, the one line that
// print_hex_ascii_line prints of it there.
struct dump_case {
  const char* name;
  frame_bytes payload;
  const char* expected;
  std::optional<std::uint32_t> line_offset = std::nullopt;
};

// The line shapes: short of the middle, at it, past it, one short of full,
// full, one over, two full lines, one over two; the example of the manual;
// which bytes show as themselves; a line of its own at another offset.
const dump_case DUMP_CASES[] = {
    {"empty", letters(0), ""},
    {"1 byte", letters(1), "00000   41                                                  A\n"},
    {"7 bytes", letters(7), "00000   41 42 43 44 45 46 47                                ABCDEFG\n"},
    {"8 bytes", letters(8), "00000   41 42 43 44 45 46 47 48                             ABCDEFGH\n"},
    {"9 bytes", letters(9), "00000   41 42 43 44 45 46 47 48  49                         ABCDEFGHI\n"},
    {"15 bytes", letters(15), "00000   41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f       ABCDEFGHIJKLMNO\n"},
    {"16 bytes", letters(16), "00000   41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP\n"},
    {"17 bytes", letters(17),
     "00000   41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP\n"
     "00016   51                                                  Q\n"},
    {"32 bytes", letters(32),
     "00000   41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP\n"
     "00016   51 52 53 54 55 56 57 58  59 5a 5b 5c 5d 5e 5f 60    QRSTUVWXYZ[\\]^_`\n"},
    {"33 bytes", letters(33),
     "00000   41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50    ABCDEFGHIJKLMNOP\n"
     "00016   51 52 53 54 55 56 57 58  59 5a 5b 5c 5d 5e 5f 60    QRSTUVWXYZ[\\]^_`\n"
     "00032   61                                                  a\n"},
    {"the worked example", worked_example(),
     "00000   48 65 6c 6c 6f 2c 20 55  44 50 20 77 6f 72 6c 64    Hello, UDP world\n"
     "00016   21 00 01                                            !..\n"},
    {"only printable ASCII shows itself", test::from_hex("1f 20 7e 7f 80 ff 00 41"),
     "00000   1f 20 7e 7f 80 ff 00 41                             . ~....A\n"},
    {"a single line at offset 48", test::from_hex("de ad be ef"),
     "00048   de ad be ef                                         ....\n", 48},
};

TEST(HexDump, Cases) {
  for (const auto& [name, payload, expected, line_offset] : DUMP_CASES) {
    const std::string text =
        line_offset ? capture_output([&](report_text& out) { print_hex_ascii_line(out, payload, *line_offset); })
                    : dump(payload);
    EXPECT_EQ(text, expected) << name;
  }
}

TEST(HexDump, EveryLineHasItsAsciiInColumn61) {
  for (std::size_t length = 1; length <= 16; ++length) {
    const std::string line = dump(letters(length));
    EXPECT_EQ(line.size(), 60 + length + 1) << length << " bytes";
    EXPECT_EQ(line[60], 'A') << length << " bytes";
  }
}

// Against the plain printf rendering: every byte value, and every length up
// to several lines, including one past the formatter's internal block.
TEST(HexDump, MatchesPlainRendering) {
  frame_bytes all_values(256);
  std::iota(all_values.begin(), all_values.end(), std::uint8_t{0});
  EXPECT_EQ(dump(all_values), test::reference_dump(all_values));

  for (std::size_t length = 0; length <= 100; ++length) {
    const frame_bytes bytes = letters(length);
    EXPECT_EQ(dump(bytes), test::reference_dump(bytes)) << length << " bytes";
  }
  frame_bytes large(DUMP_PAYLOAD_MAX - 1);
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<std::uint8_t>(i * 7);
  }
  EXPECT_EQ(dump(large), test::reference_dump(large));
}

// The largest payload an IPv4 total length allows keeps five-digit offsets.
TEST(HexDump, OffsetsStayFiveDigitsWide) {
  const frame_bytes largest(65535 - 20 - 8, 0x2e);
  const std::string text = dump(largest);
  const std::string last_line = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(last_line.substr(0, 8), "65504   ");
  EXPECT_EQ(text, test::reference_dump(largest));
}

// Every byte value at every position of every line length, dumped by each
// path this machine can run, gives the portable path's text; and so do
// payloads of many lines, past the tabled offsets and the buffer's size, up
// to the largest payload an IPv4 datagram holds.
TEST(HexDump, EveryPathPrintsTheSameBytes) {
  const dump_path chosen = chosen_dump_path();
  std::vector<frame_bytes> payloads;
  for (std::size_t length = 1; length <= DUMP_LINE_WIDTH; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (unsigned value = 0; value < 256; ++value) {
        frame_bytes line = letters(length);
        line[position] = static_cast<std::uint8_t>(value);
        payloads.push_back(line);
      }
    }
  }
  frame_bytes large(65535 - 20 - 8);
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  }
  payloads.push_back(large);
  for (const std::size_t size : {1472, 8192, 8193}) {
    payloads.emplace_back(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(size));
  }

  use_dump_path(dump_path::portable);
  std::vector<std::string> expected;
  for (const auto& payload : payloads) {
    expected.push_back(dump(payload));
  }
  for (const dump_path path : DUMP_PATHS) {
    if (!dump_path_available(path)) {
      std::cout << "this machine cannot run the " << dump_path_name(path) << " path\n";
      continue;
    }
    use_dump_path(path);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (dump(payloads[i]) != expected[i] && differ++ < 3) {
        ADD_FAILURE() << dump_path_name(path) << " differs for " << test::to_hex(payloads[i]) << ":\n"
                      << dump(payloads[i]) << "instead of\n"
                      << expected[i];
      }
    }
    EXPECT_EQ(differ, 0U) << dump_path_name(path);
  }
  use_dump_path(chosen);
  EXPECT_EQ(dump(large), test::reference_dump(large));
}

}  // namespace
}  // namespace wirepry
