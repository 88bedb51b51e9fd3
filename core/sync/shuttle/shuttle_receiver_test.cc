#include "core/sync/shuttle/shuttle_receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/async/notify.h"
#include "core/sync/shuttle/receive_window.h"
#include "testing/run_sync.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

// Holds the only thread of a pool until released, the way a read on a hung mount would.
class StuckPool {
 public:
  StuckPool() {
    pool = std::make_shared<BlockingPool>(1, 16);
    holder_ = std::thread([this] {
      auto hold = [this] {
        std::unique_lock lock(mu_);
        started_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
        return 0;
      };
      testkit::run_on(holder_io_, pool->run(hold));
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~StuckPool() {
    release();
    pool.reset();  // joins the pool's thread while the holder's context is still alive
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (holder_.joinable()) holder_.join();
  }

  std::shared_ptr<BlockingPool> pool;

 private:
  // Declared before the pool's thread can use it and destroyed after the pool has joined it.
  asio::io_context holder_io_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
  std::thread holder_;
};

std::string run_error(asio::io_context& io, const ShuttleReceiveContext& ctx) {
  ShuttleReceiveCounters counters;
  std::string pair = "p7";
  std::string peer = "e1";
  std::string key = "sync/pairs/p7/manifests/endpoint-e1/v1.json";
  auto task = run_shuttle_receiver(std::move(pair), std::move(peer), std::move(key), 1, ctx,
                                   counters, true);
  auto run = testkit::run_on(io, std::move(task));
  EXPECT_FALSE(run.has_value());
  return run ? std::string() : run.error().message;
}

// A destination on a hung mount fails the run within the probe's time-out, and every later run
// for that destination fails at once, without queueing another read, until the stuck read
// returns. Nothing past the probe is reached: no API, HTTP client or index is needed.
TEST(ShuttleReceiverTest, AHungDestinationFailsBoundedThenAtOnceUntilItsReadReturns) {
  testkit::TempDir tmp;
  asio::io_context io;
  StuckPool stuck;
  ShuttleReceiveContext ctx;
  ctx.pool = stuck.pool;
  ctx.dest_root = tmp / "dest";
  ctx.probe_timeout = std::chrono::milliseconds(100);
  EXPECT_EQ(run_error(io, ctx),
            "[code:dest_unavailable] Destination path did not respond within 0s — the share may "
            "be on a hung or disconnected mount. Check that it is mounted and reachable.");
  ctx.probe_timeout = sync::kPathProbeTimeout;
  EXPECT_EQ(run_error(io, ctx),
            "[code:dest_unavailable] Destination path is not responding (a previous availability "
            "check is still blocked) — the share may be on a hung or disconnected mount. Check "
            "that it is mounted and reachable.");

  // Once the stuck read returns, the path is probed again and found missing.
  stuck.release();
  const std::string missing = "[code:dest_unavailable] Destination path " + ctx.dest_root.string() +
                              " is missing or not a directory — check that the share's folder "
                              "exists and its volume is mounted.";
  std::string last = run_error(io, ctx);
  for (int i = 0; i < 100 && last != missing; ++i) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(100));  // the abandoned read's completion
    last = run_error(io, ctx);
  }
  EXPECT_EQ(last, missing);
}

// Task 0 finishes only after task 2 has run: with a window of 2, task 2 can start only when
// task 1's slot is refilled while task 0 still runs, and each result is folded as it comes.
TEST(ShuttleReceiverTest, ReceiveWindowRefillsASlotAsSoonAsItsTaskEnds) {
  asio::io_context io;
  Notify third_ran;
  std::vector<std::size_t> folded;
  auto make = [&](std::size_t i) -> asio::awaitable<Result<std::size_t>> {
    if (i == 0) {
      if (auto w = co_await third_ran.wait(); !w) co_return std::move(w).error();
    }
    if (i == 2) third_ran.notify_one();
    co_return i * 10;
  };
  auto fold = [&](std::size_t i, std::size_t v) {
    EXPECT_EQ(v, i * 10);
    folded.push_back(i);
  };
  std::optional<Result<void>> out;
  asio::co_spawn(io, run_receive_window<std::size_t>(3, 2, make, fold),
                 [&](std::exception_ptr, Result<void> r) { out.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(out.has_value()) << "the window waited for its first task";
  ASSERT_TRUE(*out);
  EXPECT_EQ(folded, (std::vector<std::size_t>{1, 2, 0}));
}

// The first failure ends the window at once and stops the tasks still running.
TEST(ShuttleReceiverTest, ReceiveWindowStopsTheRestAtTheFirstFailure) {
  asio::io_context io;
  Notify never;
  std::size_t folded = 0;
  auto make = [&](std::size_t i) -> asio::awaitable<Result<int>> {
    if (i == 1) co_return Error(Errc::kIo, "pack 1 failed");
    if (auto w = co_await never.wait(); !w) co_return std::move(w).error();
    co_return 0;
  };
  std::optional<Result<void>> out;
  asio::co_spawn(io, run_receive_window<int>(4, 3, make, [&](std::size_t, int) { ++folded; }),
                 [&](std::exception_ptr, Result<void> r) { out.emplace(std::move(r)); });
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().message, "pack 1 failed");
  EXPECT_EQ(folded, 0u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
