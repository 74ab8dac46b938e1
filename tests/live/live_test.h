// The base of every live-capture test: skipped, saying why, where live
// captures cannot run (no root, no `ip netns`).
#pragma once

#include <gtest/gtest.h>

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
// check runs these tests under qemu's TCG). Every bound on how soon the
// program must answer is multiplied by it.
inline double time_scale() {
  const char* scale = std::getenv("WIREPRY_TEST_TIME_SCALE");
  return scale != nullptr && std::atof(scale) >= 1 ? std::atof(scale) : 1;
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
