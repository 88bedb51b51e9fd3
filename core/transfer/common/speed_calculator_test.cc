/*
 * Feeds samples at hand-set times and compares the speeds and etas with quotients worked out by
 * hand.
 */
#include "core/transfer/common/speed_calculator.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace tarnbeck::transfer {
namespace {

TEST(SpeedCalculatorTest, WindowOfFiveSeconds) {
  testkit::ManualClock clock;
  auto calc = new_transfer_rate_window(clock);
  EXPECT_EQ(record_throughput_sample(calc, 0), 0.0);
  clock.advance(std::chrono::seconds(2));
  EXPECT_DOUBLE_EQ(calc.record(2'000'000), 1'000'000.0);
  clock.advance(std::chrono::seconds(5));
  // The window now starts at 2 s and keeps the sample exactly on its edge: (7,000,000 - 2,000,000)
  // / 5.
  EXPECT_DOUBLE_EQ(calc.record(7'000'000), 1'000'000.0);  // the 0 s sample dropped out
}

TEST(SpeedCalculatorTest, LoneSampleUsesThePreviousOneAndBytesNeverGoNegative) {
  testkit::ManualClock clock;
  SpeedCalculator calc(clock);
  calc.record(100);
  clock.advance(std::chrono::seconds(10));
  EXPECT_DOUBLE_EQ(calc.record(600), 50.0);  // the old sample left the window but is the base
  clock.advance(std::chrono::seconds(1));
  // The base is 600 bytes at 10 s, so a count that falls to 10 gives a delta of 0 instead of
  // wrapping.
  EXPECT_EQ(calc.record(10), 0.0);
}

TEST(SpeedCalculatorTest, Eta) {
  EXPECT_EQ(eta_seconds(100, 40, 0.0), 0u);
  // 60 / 7 is 8.57, rounded down.
  EXPECT_EQ(eta_seconds(100, 40, 7.0), 8u);
  EXPECT_EQ(eta_seconds(10, 40, 7.0), 0u);
  EXPECT_EQ(eta_seconds(UINT64_MAX, 0, 1e-30), UINT64_MAX);
}

}  // namespace
}  // namespace tarnbeck::transfer
