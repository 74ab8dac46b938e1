// The base of every live-capture test: skipped, saying why, where live
// captures cannot run (no root, no `ip netns`).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "live/program_texts.h"
#include "live/test_hosts.h"

namespace wirepry::test {

// What a capture on host A prints before its first report.
inline const std::string HEADER = BANNER + startup_report(test_link::A_INTERFACE);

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
