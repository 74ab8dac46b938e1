#include "report/report_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <string>

namespace wirepry {
namespace {

std::string decimal(std::uint64_t value, std::size_t min_digits) {
  std::array<char, MAX_DECIMAL_DIGITS + 8> place{};
  return {place.data(), format_decimal(place, value, min_digits)};
}

std::string printf_decimal(std::uint64_t value, std::size_t min_digits) {
  std::array<char, 32> text{};
  const int length = std::snprintf(text.data(), text.size(), "%0*" PRIu64, static_cast<int>(min_digits), value);
  return {text.data(), static_cast<std::size_t>(length)};
}

// Every value a 16-bit field or a five-digit number can take, the edges
// of each digit count up to 64 bits, and the padded offsets.
TEST(ReportText, DecimalsMatchPrintf) {
  for (std::uint64_t value = 0; value <= 1'000'000; ++value) {
    ASSERT_EQ(decimal(value, 1), printf_decimal(value, 1)) << value;
  }
  for (std::uint64_t power = 10; power <= 1'000'000'000'000'000'000U; power *= 10) {
    for (const std::uint64_t value : {power - 1, power, power + 1}) {
      EXPECT_EQ(decimal(value, 1), printf_decimal(value, 1)) << value;
    }
  }
  EXPECT_EQ(decimal(UINT64_MAX, 1), printf_decimal(UINT64_MAX, 1));
  for (const std::uint64_t value : {0UL, 7UL, 16UL, 65520UL, 99999UL, 100000UL, 4294967295UL}) {
    EXPECT_EQ(decimal(value, 5), printf_decimal(value, 5)) << value;
  }
}

}  // namespace
}  // namespace wirepry
