#include "core/nat/punch_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::nat {
namespace {

using std::chrono::milliseconds;

TEST(PunchLimitTest, OnePunchPerDestinationPerInterval) {
  PunchLimit limit(milliseconds(3000));
  const SteadyTime t0{};
  EXPECT_TRUE(limit.allow("203.0.113.7:4000", t0));
  // The same destination again, however often it is named, waits for the interval.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(limit.allow("203.0.113.7:4000", t0 + milliseconds(i)));
  EXPECT_FALSE(limit.allow("203.0.113.7:4000", t0 + milliseconds(2999)));
  EXPECT_TRUE(limit.allow("203.0.113.7:4000", t0 + milliseconds(3000)));
  // Other destinations have their own.
  EXPECT_TRUE(limit.allow("203.0.113.7:4001", t0));
  EXPECT_TRUE(limit.allow("/ip4/203.0.113.8/udp/1/quic-v1", t0));
}

TEST(PunchLimitTest, TheTableStaysBoundedAndForgetsWhatHasExpired) {
  PunchLimit limit(milliseconds(1000));
  const SteadyTime t0{};
  for (std::size_t i = 0; i < PunchLimit::kMaxTracked; ++i) {
    ASSERT_TRUE(limit.allow("d" + std::to_string(i), t0));
  }
  // Full of live entries: a new destination finds no room until they expire.
  EXPECT_FALSE(limit.allow("new", t0 + milliseconds(10)));
  EXPECT_TRUE(limit.allow("new", t0 + milliseconds(1000)));
  EXPECT_TRUE(limit.allow("d0", t0 + milliseconds(1000)));
  EXPECT_FALSE(limit.allow("d0", t0 + milliseconds(1500)));
}

}  // namespace
}  // namespace tarnbeck::nat
