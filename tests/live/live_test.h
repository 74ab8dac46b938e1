// The base of every live-capture test: skipped, saying why, where live
// captures cannot run (no root, no `ip netns`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "live/program_texts.h"
#include "live/test_hosts.h"

namespace wirepry::test {

// What a capture on host A prints before its first report.
inline const std::string HEADER = BANNER + startup_report(test_link::A_INTERFACE);

// How many times longer than on real hardware the machine takes: 1, or
// what WIREPRY_TEST_TIME_SCALE says on an emulated one (the arm64 guest
// check runs these tests under qemu's TCG).
inline double time_scale() {
  const char* scale = std::getenv("WIREPRY_TEST_TIME_SCALE");
  return scale != nullptr && std::atof(scale) >= 1 ? std::atof(scale) : 1;
}

// How soon the program promises to end after an interrupt, or after its
// interface has gone: make bench measures it (bench/RESULTS.md).
constexpr double STOP_PROMISE_SECONDS = 0.25;

// The bound a test holds the program to where a time is itself the
// promise. A test judges what the program did, not how fast the machine
// was, so the bound is ten times the promise (scaled on an emulated
// machine), or, on a machine so busy that the program took longer than
// that to start in the same run, four times its start-up. A program that
// waits for what it should not (the next frame, a reader) still fails it.
inline double answer_bound(double promise_seconds, double startup_seconds) {
  return std::max(10 * promise_seconds * time_scale(), 4 * startup_seconds);
}

// Looks whether `done` holds every millisecond, until it does or `limit`
// has passed; says which.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class LiveTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = why_no_live_tests();
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
};

}  // namespace wirepry::test
