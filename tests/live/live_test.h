// The base of every live-capture test: skipped, saying why, where live
// captures cannot run (no root, no `ip netns`).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "live/test_hosts.h"

namespace wirepry::test {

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
