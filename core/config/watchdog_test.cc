/*
 * Tries a watchdog on coroutine work in real time, then checks its stall rule on chosen time
 * points without waiting. Each coroutine test has its own io_context and reads the outcome after
 * io.run() returns, while the locals captured by reference are still alive. Index 0 of the outcome
 * holds the work's result; index 1 marks work that was dropped.
 */
#include "core/config/watchdog.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::config {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one-hour wait ends early only when it is cancelled. as_tuple hands the cancellation back as
// an error code instead of throwing, so the flag is still written.
asio::awaitable<int> hang(bool* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  *cancelled = static_cast<bool>(ec);
  co_return 1;
}

// Makes progress every |step| for |steps| steps, then finishes with 7.
asio::awaitable<int> progressing(ProgressHandle h, std::chrono::milliseconds step, int steps) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < steps; ++i) {
    t.expires_after(step);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    h.touch();
  }
  co_return 7;
}

TEST(WatchdogTest, StalledWorkIsDropped) {
  asio::io_context io;
  auto dog = std::make_shared<const Watchdog>(60ms, 10ms);
  bool cancelled = false;
  std::optional<WatchdogOutcome<int>> out;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, run_with_watchdog<int>(hang(&cancelled), dog),
                 [&](std::exception_ptr, WatchdogOutcome<int> r) { out = r; });
  io.run();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->index(), 1u);
  EXPECT_TRUE(cancelled);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(WatchdogTest, ProgressKeepsWorkAlive) {
  asio::io_context io;
  auto dog = std::make_shared<const Watchdog>(200ms, 10ms);
  std::optional<WatchdogOutcome<int>> out;
  // 30 steps of 20 ms: three times the stall time-out in all, never 200 ms without progress.
  asio::co_spawn(io, run_with_watchdog<int>(progressing(dog->progress(), 20ms, 30), dog),
                 [&](std::exception_ptr, WatchdogOutcome<int> r) { out = r; });
  io.run();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->index(), 0u);
  EXPECT_EQ(std::get<0>(*out), 7);
}

TEST(WatchdogTest, StallArithmetic) {
  Watchdog dog(360s, 10s);
  auto h = dog.progress();
  EXPECT_FALSE(dog.stalled_at(h.started_at + 359s));
  EXPECT_TRUE(dog.stalled_at(h.started_at + 360s));
  // The mark counts milliseconds from started_at, so the limit now falls at 355 s + 360 s = 715 s;
  // one second earlier is still in time.
  h.last_progress_ms->store(355'000);
  EXPECT_FALSE(dog.stalled_at(h.started_at + 714s));
  EXPECT_TRUE(dog.stalled_at(h.started_at + 715s));
  h.last_progress_ms->store(999'000);  // a mark ahead of the clock reading is no idle time
  EXPECT_FALSE(dog.stalled_at(h.started_at + 715s));
  // With a limit of zero, an idle time of zero is already a stall, since reaching the limit is
  // enough.
  Watchdog zero(0s, 10s);
  EXPECT_TRUE(zero.stalled_at(zero.progress().started_at));
}

}  // namespace
}  // namespace tarnbeck::config
