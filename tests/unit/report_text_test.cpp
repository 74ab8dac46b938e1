#include "report/report_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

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

// A pipe holds a page at a time, so a flush of the whole buffer goes out in
// many short writes while the reader takes it; every byte arrives, in order.
// A pipe left non-blocking is waited on until it takes more, however long
// its reader is away, as a blocking one would be.
TEST(ReportText, FlushGoesOnAfterShortWrites) {
  struct pipe_case {
    const char* name;
    int flags;
    std::chrono::milliseconds reader_away;
  };
  const pipe_case cases[] = {{"a blocking pipe", 0, std::chrono::milliseconds(0)},
                             {"a non-blocking pipe whose reader is away", O_NONBLOCK, std::chrono::milliseconds(300)}};
  for (const auto& [name, flags, reader_away] : cases) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, flags), 0);
    const auto out = std::make_unique<report_text>();
    start_text(*out, ends[1]);
    std::string sent;
    for (std::size_t i = 0; sent.size() + 16 < REPORT_TEXT_CAPACITY; ++i) {
      const std::string line = std::to_string(i) + " of the lines\n";
      append_text(*out, line);
      sent += line;
    }
    std::string received;
    std::thread reader([&, reader_away = reader_away] {
      std::this_thread::sleep_for(reader_away);
      std::array<char, 1000> chunk{};
      for (ssize_t count = 0; (count = read(ends[0], chunk.data(), chunk.size())) > 0;) {
        received.append(chunk.data(), static_cast<std::size_t>(count));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    flush_text(*out);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(out->write_error, 0) << name;
    EXPECT_EQ(out->used, 0U) << name;
    EXPECT_EQ(received, sent) << name;
  }
}

// A failed write is known by its own errno, and nothing is written after it.
TEST(ReportText, AFailedWriteKeepsItsErrno) {
  struct failing_case {
    const char* name;
    int descriptor;
    int error;
  };
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  close(ends[0]);
  const int full = open("/dev/full", O_WRONLY);
  const int read_only = open("/dev/null", O_RDONLY);
  const failing_case cases[] = {{"a full device", full, ENOSPC},
                                {"a pipe without a reader", ends[1], EPIPE},
                                {"a read-only file", read_only, EBADF}};
  // A write to a pipe without a reader raises SIGPIPE first.
  const auto sigpipe_before = std::signal(SIGPIPE, SIG_IGN);
  for (const auto& [name, descriptor, error] : cases) {
    const auto out = std::make_unique<report_text>();
    start_text(*out, descriptor);
    append_text(*out, "a line\n");
    flush_text(*out);
    EXPECT_EQ(out->write_error, error) << name;
    append_text(*out, "another line\n");
    flush_text(*out);
    EXPECT_EQ(out->write_error, error) << name;
    EXPECT_EQ(out->used, 0U) << name;
  }
  std::signal(SIGPIPE, sigpipe_before);
  for (const int descriptor : {ends[1], full, read_only}) {
    close(descriptor);
  }
}

}  // namespace
}  // namespace wirepry
