#include "core/config/rate_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <future>
#include <limits>
#include <stop_token>
#include <thread>

namespace tarnbeck::config {
namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

const SteadyTime t0 = std::chrono::steady_clock::now();

TEST(TokenBucketTest, ChargesWholeRequestsAndCapsAtOneSecond) {
  TokenBucket b(1e6, t0);
  EXPECT_EQ(b.take(1'000'000, t0), Nanos(0));
  EXPECT_EQ(b.take(1'000'000, t0), Nanos(1s));
  TokenBucket fresh(1e6, t0);
  EXPECT_EQ(fresh.take(5'000'000, t0), Nanos(4s));  // not split
  TokenBucket idle(1e6, t0);
  idle.take(0, t0 + 1h);
  EXPECT_DOUBLE_EQ(idle.tokens_for_testing(), 1e6);
  TokenBucket unlimited(0, t0);
  EXPECT_EQ(unlimited.take(1ull << 40, t0), Nanos(0));
}

TEST(GroupTest, NoGroupNoWait) {
  GroupRegistry reg;
  auto l = new_rate_limiter(std::nullopt, 1.0, reg);
  EXPECT_FALSE(l->is_limiting());
  EXPECT_EQ(shared_budget_delay(*l, 1 << 30, t0), std::make_pair(Nanos(0), true));
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, rate_limiter_acquire(l, 1 << 30), [&](std::exception_ptr) { done = true; });
  io.run();
  EXPECT_TRUE(done);
}

TEST(GroupTest, WeightsAndLifetimes) {
  GroupRegistry reg;
  for (double w : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(new_rate_limiter(std::nullopt, w, reg)->weight(), 1.0);
  }
  EXPECT_EQ(new_rate_limiter(std::nullopt, 2.5, reg)->weight(), 2.5);
  reg.set_limit(true, 1000, t0);
  auto g = reg.current();
  auto a = new_rate_limiter(std::nullopt, 1.0, reg);
  {
    auto b = new_rate_limiter(10, 1.0, reg);
    EXPECT_TRUE(b->has_own_bucket());
    EXPECT_EQ(g->live_members_for_testing(), 2u);
  }
  EXPECT_EQ(g->live_members_for_testing(), 1u);
  // The same whole rate keeps the group; another rate replaces it and members move lazily.
  reg.set_limit(true, 1000, t0);
  EXPECT_EQ(reg.current(), g);
  reg.set_limit(true, 2000, t0);
  auto g2 = reg.current();
  EXPECT_NE(g2, g);
  EXPECT_EQ(g2->live_members_for_testing(), 0u);
  shared_budget_delay(*a, 1, t0);
  EXPECT_EQ(g2->live_members_for_testing(), 1u);
  reg.set_limit(false, 2000, t0);
  EXPECT_EQ(reg.current(), nullptr);
  // The largest limits keep their group too (their rate rounds up to 2^64).
  for (std::uint64_t big : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63}) {
    reg.set_limit(true, big, t0);
    auto kept = reg.current();
    reg.set_limit(true, big, t0);
    EXPECT_EQ(reg.current(), kept) << big;
  }
}

TEST(GroupTest, LoneMemberHeldToTheGroupRate) {
  GroupRegistry reg;
  reg.set_limit(true, 1'000'000, t0);
  auto l = new_rate_limiter(std::nullopt, 1.0, reg);
  // First acquire: no lead; the full balance covers it.
  auto [w1, d1] = shared_budget_delay(*l, 400'000, t0);
  EXPECT_TRUE(d1);
  EXPECT_EQ(w1, Nanos(0));
  // Second at the same instant: 0.4 s ahead of the group's clock, charged, waits the lead.
  auto [w2, d2] = shared_budget_delay(*l, 400'000, t0);
  EXPECT_TRUE(d2);
  EXPECT_EQ(w2, Nanos(400ms));
  // Third: 0.8 s ahead, more than half a second: told to re-check, uncharged.
  auto [w3, d3] = shared_budget_delay(*l, 400'000, t0);
  EXPECT_FALSE(d3);
  EXPECT_EQ(w3, Nanos(500ms));
  // Half a second later the clock has caught up enough: granted, with the balance's debt.
  auto [w4, d4] = shared_budget_delay(*l, 400'000, t0 + 500ms);
  EXPECT_TRUE(d4);
  EXPECT_EQ(w4, Nanos(300ms));
}

// A blocking acquire whose wait is minutes long ends as soon as its stop is asked, whether it
// waits on its own bucket's debt or on the group; unstopped, a short wait is granted; already
// stopped, it returns at once without charging anything.
TEST(BlockingAcquireTest, StopEndsAWaitOfMinutes) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> own_rate;
    bool group;
  };
  const Case cases[] = {{"own bucket", 1000, false}, {"group", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupRegistry reg;
    if (c.group) reg.set_limit(true, 1000, std::chrono::steady_clock::now());
    auto l = new_rate_limiter(c.own_rate, 1.0, reg);
    if (c.group) {
      ASSERT_TRUE(rate_limiter_acquire_blocking(*l, 1000));  // the full balance
    }
    std::stop_source stop;
    std::promise<bool> granted;
    std::future<bool> outcome = granted.get_future();
    // 300 KB at 1000 B/s: five minutes.
    std::thread waiter(
        [&] { granted.set_value(rate_limiter_acquire_blocking(*l, 300'000, stop.get_token())); });
    if (c.own_rate) {
      // The bucket is in debt once the wait began.
      const auto bound = std::chrono::steady_clock::now() + 60s;
      while (l->bucket()->tokens_for_testing() >= 0 && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(5ms);
      }
      ASSERT_LT(l->bucket()->tokens_for_testing(), 0);
    }
    EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_FALSE(outcome.get());
    waiter.join();
  }

  auto quick = new_rate_limiter(1'000'000, 1.0, process_group_registry());
  std::stop_source unused;
  EXPECT_TRUE(rate_limiter_acquire_blocking(*quick, 1'020'000, unused.get_token()));

  auto idle = new_rate_limiter(1000, 1.0, process_group_registry());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(rate_limiter_acquire_blocking(*idle, 300'000, stopped.get_token()));
  EXPECT_GT(idle->bucket()->tokens_for_testing(), 0);
}

// Runs |limiters| greedily in simulated time: each asks for |chunk| bytes as soon as its
// previous wait ends. Returns the bytes each got through within |span|.
std::vector<std::uint64_t> simulate(std::vector<std::shared_ptr<RateLimiter>>& limiters,
                                    std::uint64_t chunk, Nanos span) {
  std::vector<SteadyTime> ready(limiters.size(), t0);
  std::vector<std::uint64_t> bytes(limiters.size(), 0);
  for (;;) {
    size_t i = std::min_element(ready.begin(), ready.end()) - ready.begin();
    SteadyTime now = ready[i];
    if (now >= t0 + span) break;
    auto [wait, done] = shared_budget_delay(*limiters[i], chunk, now);
    if (done) bytes[i] += chunk;
    ready[i] = now + std::max(wait, Nanos(1));
  }
  return bytes;
}

TEST(GroupTest, MembersShareFairlyByWeight) {
  GroupRegistry reg;
  const double rate = 10'000'000;
  reg.set_limit(true, static_cast<std::uint64_t>(rate), t0);
  std::vector<std::shared_ptr<RateLimiter>> equal = {new_rate_limiter(std::nullopt, 1.0, reg),
                                                     new_rate_limiter(std::nullopt, 1.0, reg)};
  auto got = simulate(equal, 64 * 1024, 20s);
  double total = static_cast<double>(got[0] + got[1]);
  EXPECT_NEAR(total / 20.0, rate, rate * 0.08);
  EXPECT_NEAR(static_cast<double>(got[0]) / total, 0.5, 0.05);

  reg.set_limit(true, 20'000'000, t0);  // a fresh group for the weighted case
  std::vector<std::shared_ptr<RateLimiter>> weighted = {new_rate_limiter(std::nullopt, 3.0, reg),
                                                        new_rate_limiter(std::nullopt, 1.0, reg)};
  got = simulate(weighted, 64 * 1024, 20s);
  total = static_cast<double>(got[0] + got[1]);
  EXPECT_NEAR(static_cast<double>(got[0]) / total, 0.75, 0.05);
}

TEST(ShuttleTest, PacingAndConstruction) {
  GroupRegistry reg;
  EXPECT_EQ(shuttle_rate_limiter(std::nullopt, reg), nullptr);
  EXPECT_EQ(shuttle_rate_limiter(0, reg), nullptr);
  reg.set_limit(true, 1000, t0);
  auto group_only = shuttle_rate_limiter(std::nullopt, reg);
  ASSERT_NE(group_only, nullptr);
  EXPECT_FALSE(group_only->pacing_rate());
  auto s = shuttle_rate_limiter(1000, reg);
  ASSERT_NE(s, nullptr);
  SteadyTime start = std::chrono::steady_clock::now() + 10s;
  EXPECT_EQ(s->reserve_pacing(500, start), start + 500ms);
  EXPECT_EQ(s->reserve_pacing(500, start), start + 1s);  // queued behind the first
}

}  // namespace
}  // namespace tarnbeck::config
