// The pause before each new dial: a tenth of a second and a random part of up
// to as much again, the same after the hundredth attempt as after the first,
// so that a dialler is back within a restarted bridge's start-up hold however
// long the bridge was away.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "zmtp/zmtp.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RedialPause, StaysBetweenATenthAndTwoTenthsAndIsSpread) {
  std::set<std::chrono::milliseconds> seen;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto pause = zmtp::redial_pause();
    ASSERT_GE(pause, 100ms) << "attempt " << attempt;
    ASSERT_LE(pause, 200ms) << "attempt " << attempt;
    seen.insert(pause);
  }
  // Diallers that lost the same peer must not come back in step: 1000 draws
  // from 101 values miss few of them.
  EXPECT_GE(seen.size(), 90u);
  EXPECT_TRUE(seen.contains(100ms) || seen.contains(101ms));
  EXPECT_TRUE(seen.contains(200ms) || seen.contains(199ms));
}

}  // namespace
