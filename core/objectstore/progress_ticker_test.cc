#include "core/objectstore/progress_ticker.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/manual_clock.h"

namespace tarnbeck::objectstore {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTickerTest, TicksEverySecondAndDelaysLateTicks) {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    bool ticks;
  };
  // A tick taken 2.5 s late is one tick, and the next one is due a second after it.
  const Step steps[] = {{0ms, false},    {999ms, false}, {1000ms, true},  {1500ms, false},
                        {2000ms, true},  {5500ms, true}, {5600ms, false}, {6000ms, false},
                        {6499ms, false}, {6500ms, true}, {7500ms, true},  {7500ms, false}};
  const SteadyTime start(std::chrono::hours(1));
  ProgressTicker ticker(start);
  EXPECT_EQ(ticker.next_tick(), start + 1s);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(ticker.take(start + s.at), s.ticks);
  }
  EXPECT_EQ(ticker.next_tick(), start + 8500ms);
}

TEST(ProgressTickerTest, SpeedComesFromTheLastFiveSeconds) {
  testkit::ManualClock clock;
  auto window = transfer::new_transfer_rate_window(clock);
  constexpr std::uint64_t kMiB = 1048576;
  constexpr std::uint64_t kTotal = 100 * kMiB;
  // Ten seconds at 4 MiB/s.
  std::uint64_t live = 0;
  transfer::KvBody u = transferring_update(window, "t", live, 0, kTotal, 0, 100);
  EXPECT_EQ(u.speed, 0.0);
  EXPECT_EQ(u.eta, 0u);
  for (int s = 1; s <= 10; ++s) {
    clock.advance(1s);
    live += 4 * kMiB;
    u = transferring_update(window, "t", live, live - kMiB, kTotal, s, 100);
  }
  EXPECT_EQ(u.transfer_id, "t");
  EXPECT_EQ(u.status, "transferring");
  EXPECT_EQ(u.bytes_transferred, live - kMiB);
  EXPECT_EQ(u.completed_chunks, 10u);
  EXPECT_EQ(u.total_chunks, 100u);
  EXPECT_DOUBLE_EQ(u.speed, 4.0 * kMiB);
  EXPECT_EQ(u.eta, (kTotal - (live - kMiB)) / (4 * kMiB));
  // Then one second at 1 MiB/s: the last five seconds average 3.4 MiB/s (the whole run's
  // average would still be above 3.7).
  clock.advance(1s);
  live += kMiB;
  u = transferring_update(window, "t", live, live, kTotal, 11, 100);
  EXPECT_DOUBLE_EQ(u.speed, (16.0 + 1.0) / 5.0 * kMiB);
  // Nothing for six seconds: no speed, no eta.
  for (int s = 0; s < 6; ++s) {
    clock.advance(1s);
    u = transferring_update(window, "t", live, live, kTotal, 11, 100);
  }
  EXPECT_EQ(u.speed, 0.0);
  EXPECT_EQ(u.eta, 0u);
}

TEST(ProgressTickerTest, EtaSaturatesForATrickle) {
  testkit::ManualClock clock;
  auto window = transfer::new_transfer_rate_window(clock);
  (void)transferring_update(window, "t", 0, 0, std::numeric_limits<std::uint64_t>::max(), 0, 1);
  clock.advance(5s);
  auto u = transferring_update(window, "t", 1, 1, std::numeric_limits<std::uint64_t>::max(), 0, 1);
  EXPECT_EQ(u.eta, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tarnbeck::objectstore
