#include "core/tasks/share_link_timing.h"

#include <gtest/gtest.h>

#include "core/tasks/replay_schedule.h"

namespace tarnbeck::tasks {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ShareLinkTimingTest, StallWindowGrowsPastTheFloor) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 360},
      {19'726'335, 360},
      {19'726'336, 361},
      {19'726'336 + 65'535, 361},
      {19'726'336 + 65'536, 362},
      {1ull << 30, 16'444},
      {UINT64_MAX, static_cast<std::int64_t>(UINT64_MAX / 65536 + 60)},
  };
  for (const auto& [size, secs] : cases) EXPECT_EQ(stall_window(size).count(), secs) << size;
}

TEST(ShareLinkTimingTest, RetryDelayDoublesUpToTheCap) {
  struct Case {
    std::uint32_t attempt;
    nanoseconds base;
    nanoseconds want;
  };
  const Case cases[] = {
      {0, 2s, 2s},
      {1, 2s, 4s},
      {2, 2s, 8s},
      {3, 2s, 16s},
      {4, 2s, 32s},
      {5, 2s, 32s},
      {0, 5s, 5s},
      {3, 5s, 40s},
      {4, 5s, 60s},
      {5, 5s, 60s},
      {100, 1s, 16s},
      {3, 10s, 60s},
      {4, 1500ms, 24s},
      {1, 250ms, 500ms},
      {UINT32_MAX, 1s, 16s},
      {0, 0s, 0s},
      {4, nanoseconds(INT64_MAX / 8), 60s},  // the product does not fit: above the cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay(c.attempt, c.base), c.want) << c.attempt << " " << c.base.count();
  }
}

TEST(ShareLinkTimingTest, FileTimesBeforeTheEpochHaveNoMillis) {
  using std::chrono::system_clock;
  const std::pair<system_clock::time_point, std::optional<std::uint64_t>> cases[] = {
      {system_clock::time_point(1'700'000'000'123'999us), 1'700'000'000'123},
      {system_clock::time_point(0us), 0},
      {system_clock::time_point(999us), 0},
      {system_clock::time_point(-1us), std::nullopt},
      {system_clock::time_point(-86'400s), std::nullopt},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(file_time_millis(t), want);
}

TEST(ShareLinkTimingTest, StallWatchStartsWithoutProgressAndTheWindowGiven) {
  auto watch = new_stall_watch(stall_window(0));
  EXPECT_EQ(watch->stall_timeout(), 360s);
  EXPECT_EQ(watch->check_interval(), 10s);
  EXPECT_EQ(watch->progress().last_progress_ms->load(), 0u);
  const auto start = watch->progress().started_at;
  EXPECT_FALSE(watch->stalled_at(start + 359s));
  EXPECT_TRUE(watch->stalled_at(start + 360s));
  mark_progress(*watch);
  EXPECT_LE(watch->progress().started_at, std::chrono::steady_clock::now());
}

TEST(ReplayScheduleTest, MissedTicksAreDeliveredBackToBackOnTheGrid) {
  const SteadyTime t0(std::chrono::hours(1));
  struct Step {
    std::chrono::seconds now;  // after t0
    int ticks;                 // ticks taken at this instant, one call each
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"idle for 15 minutes", {{0s, 1}, {299s, 0}, {300s, 1}, {600s, 1}, {900s, 1}}},
      {"a reaction of 700 s", {{0s, 1}, {700s, 2}, {899s, 0}, {900s, 1}}},
      {"held up for 20 minutes", {{0s, 1}, {1201s, 4}, {1499s, 0}, {1500s, 1}}},
      {"late first look", {{5s, 1}, {301s, 1}, {599s, 0}}},
  };
  for (const Case& c : cases) {
    ReplaySchedule schedule(t0);
    for (const Step& s : c.steps) {
      int taken = 0;
      while (schedule.take_due(t0 + s.now)) ++taken;
      EXPECT_EQ(taken, s.ticks) << c.name << " at " << s.now.count();
    }
  }
  ReplaySchedule schedule(t0);
  ASSERT_TRUE(schedule.take_due(t0 + 1000s));
  EXPECT_EQ(schedule.next_due(), t0 + 300s);
}

}  // namespace
}  // namespace tarnbeck::tasks
