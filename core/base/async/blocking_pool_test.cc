/*
 * Exercises the pool from coroutines running on an io_context: which thread a job runs on and
 * where its caller resumes, how results and exceptions come back, when the pool counts as full,
 * and what a detached job may outlive. Jobs that must stay unfinished block on a future whose
 * promise the test holds, so the pending counts are checked at known moments rather than by
 * timing.
 */
#include "core/base/async/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

struct Threads {
  std::thread::id before, job, after;
  bool after_on_strand = false;
};

asio::awaitable<Threads> hop(BlockingPool* pool, asio::strand<asio::io_context::executor_type>* s) {
  Threads t;
  t.before = std::this_thread::get_id();
  // Named first: g++ 12 destroys class-type temporaries of a co_await expression twice.
  auto job = [tag = std::string(64, 'x')] {
    EXPECT_EQ(tag.size(), 64u);
    return std::this_thread::get_id();
  };
  t.job = co_await pool->run(std::move(job));
  t.after = std::this_thread::get_id();
  // Thread ids alone cannot show this: one thread drives the whole io_context, so code outside the
  // strand would have the same id.
  t.after_on_strand = s->running_in_this_thread();
  co_return t;
}

TEST(BlockingPoolTest, ResumesOnTheCallersExecutor) {
  BlockingPool pool(2, 8);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::shared_ptr<std::optional<Threads>> got = std::make_shared<std::optional<Threads>>();
  asio::co_spawn(strand, hop(&pool, &strand), [got](std::exception_ptr e, Threads t) {
    // A failed ASSERT here leaves only the handler, so |got| stays empty and the has_value() check
    // after the join stops the test.
    ASSERT_FALSE(e);
    got->emplace(t);
  });
  std::thread runner([&] { io.run(); });
  // Must be read before join(), after which get_id() returns the id of no thread.
  std::thread::id io_thread = runner.get_id();
  runner.join();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->before, io_thread);
  EXPECT_NE((*got)->job, io_thread);
  EXPECT_EQ((*got)->after, io_thread);
  EXPECT_TRUE((*got)->after_on_strand);
}

TEST(BlockingPoolTest, VoidJobsAndExceptions) {
  BlockingPool pool(1, 4);
  asio::io_context io;
  auto body = [](BlockingPool* pool) -> asio::awaitable<std::string> {
    int n = 0;
    // The job may write to |n| by reference because the coroutine frame stays suspended, and so
    // alive, until the job is done.
    co_await pool->run([&n] { n = 5; });
    try {
      co_await pool->run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(n) + " " + e.what();
    }
    co_return "no exception";
  };
  auto r = start(io, body(&pool));
  io.run();
  EXPECT_EQ(**r, "5 disk on fire");
}

TEST(BlockingPoolTest, ReportsOverLimitUntilTheQueueDrains) {
  BlockingPool pool(1, 2);
  asio::io_context io;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto job = [](BlockingPool* pool, std::shared_future<void> open) -> asio::awaitable<void> {
    auto wait_for_gate = [open] { open.wait(); };
    co_await pool->run(std::move(wait_for_gate));
  };
  start(io, job(&pool, open));
  // Runs the coroutine up to its suspension and returns; run() would block here, as the gate is
  // still shut.
  io.poll();
  EXPECT_FALSE(pool.over_limit());
  start(io, job(&pool, open));
  io.poll();
  // The limit counts unfinished jobs, running or queued: one of two is below it, two of two reach
  // it.
  EXPECT_TRUE(pool.over_limit());
  EXPECT_EQ(pool.pending(), 2u);
  bool below = false;
  pool.async_wait_below_limit(
      asio::bind_executor(io, [&](boost::system::error_code ec) { below = !ec; }));
  io.poll();
  EXPECT_FALSE(below);
  gate.set_value();
  io.run();
  EXPECT_TRUE(below);
  EXPECT_EQ(pool.pending(), 0u);
  EXPECT_FALSE(pool.over_limit());
}

TEST(BlockingPoolTest, ADetachedJobOutlivesTheLoopThatPostedIt) {
  BlockingPool pool(1, 4);
  std::promise<void> gate;
  std::promise<void> ran;
  {
    // A coroutine posts the job and is gone with its loop before the job has run: nothing of
    // the job may touch that loop afterwards (AddressSanitizer sees it if it does).
    auto io = std::make_unique<asio::io_context>();
    auto post = [](BlockingPool* pool, std::shared_future<void> open,
                   std::promise<void>* done) -> asio::awaitable<void> {
      pool->post_detached([open, done] {
        open.wait();
        done->set_value();
      });
      co_return;
    };
    start(*io, post(&pool, gate.get_future().share(), &ran));
    io->run();
    // The loop has run dry, yet the job still waits for the gate and so still counts.
    EXPECT_EQ(pool.pending(), 1u);
  }
  gate.set_value();
  ran.get_future().wait();
  // The job signals |ran| from inside its own body, so the pool may count it as pending a little
  // longer; allow about a second.
  for (int i = 0; i < 1000 && pool.pending() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.pending(), 0u);
}

}  // namespace
}  // namespace tarnbeck
