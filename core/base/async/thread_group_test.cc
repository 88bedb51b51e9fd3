#include "core/base/async/thread_group.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/async/channel.h"
#include "core/base/async/test_util.h"
#include "core/base/async/thread_bridge.h"

namespace tarnbeck {
namespace {

using namespace std::chrono_literals;

// Waits (with a generous bound) until no thread of any group runs.
bool no_thread_left() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ThreadGroup::live() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs |io| until |done| or the bound passes.
template <class Done>
bool run_until(boost::asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(10ms);
  }
  return true;
}

TEST(ThreadGroup, ThreadFailureIsKeptWithItsName) {
  ThreadGroup threads;
  auto started = threads.start(
      "disk reader", [](std::stop_token) { throw std::runtime_error("read buffer lost"); });
  ASSERT_TRUE(started) << started.error().message;
  threads.join();
  std::vector<Error> failures = threads.failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, Errc::kInternal);
  EXPECT_EQ(failures[0].message, "read buffer lost");
  EXPECT_EQ(failures[0].to_string(), "thread 'disk reader': read buffer lost");
  EXPECT_EQ(ThreadGroup::live(), 0u);
}

// A group dropped while its threads still wait stops them and returns without waiting for any:
// one thread waits on a channel that its stop function closes, one for its stop token, and one
// for a promise that is kept only after the drop has returned (a drop that waited would never
// return). All of them end on their own afterwards.
TEST(ThreadGroup, DroppingTheGroupStopsItsThreadsWithoutWaitingForThem) {
  auto ch = std::make_shared<Channel<int>>(1);
  auto seen = std::make_shared<std::optional<int>>();
  auto release = std::make_shared<std::promise<void>>();
  auto token_saw_stop = std::make_shared<std::atomic<bool>>(false);
  {
    ThreadGroup threads;
    threads.on_stop([ch] { ch->close(); });
    ASSERT_TRUE(threads.start("channel reader", [ch, seen](std::stop_token) {
      *seen = receive_on_thread(*ch);
      while (receive_on_thread(*ch)) {
      }
    }));
    ASSERT_TRUE(threads.start("token waiter", [token_saw_stop](std::stop_token token) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, token, [] { return false; });
      *token_saw_stop = token.stop_requested();
    }));
    ASSERT_TRUE(threads.start("slow step",
                              [held = release->get_future()](std::stop_token) { held.wait(); }));
    ASSERT_TRUE(ch->try_send(7));
    EXPECT_GE(ThreadGroup::live(), 3u);
  }
  release->set_value();
  EXPECT_TRUE(no_thread_left());
  EXPECT_EQ(*seen, std::optional<int>(7));
  EXPECT_TRUE(*token_saw_stop);
}

// A coroutine owner awaits the end of its threads: the wait completes on the owner's own
// thread once the last thread returned, with every failure kept by then.
TEST(ThreadGroup, EndedCompletesOnTheOwnersThreadOnceEveryThreadReturned) {
  boost::asio::io_context io;
  ThreadGroup threads;
  auto release = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(threads.start("waiter", [](std::stop_token token) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, token, [] { return false; });
  }));
  ASSERT_TRUE(threads.start("failing", [held = release->get_future()](std::stop_token) {
    held.wait();
    throw std::runtime_error("late failure");
  }));
  std::optional<std::thread::id> resumed_on;
  std::optional<Result<void>> result;
  std::size_t failures = 0;
  auto wait = [](ThreadGroup& g, std::optional<std::thread::id>& on,
                 std::optional<Result<void>>& out,
                 std::size_t& failed) -> boost::asio::awaitable<void> {
    Result<void> r = co_await g.ended();
    on = std::this_thread::get_id();
    failed = g.failures().size();
    out.emplace(std::move(r));
  };
  auto done = testkit::start(io, wait(threads, resumed_on, result, failures));
  io.run_for(50ms);
  EXPECT_FALSE(*done) << "the wait ended while both threads still ran";
  threads.stop();
  release->set_value();
  ASSERT_TRUE(run_until(io, [&] { return *done; }));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(*resumed_on, std::this_thread::get_id());
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(ThreadGroup::live(), 0u);

  // Nothing left to wait for: at once.
  std::optional<Result<void>> again;
  auto second = [](ThreadGroup& g,
                   std::optional<Result<void>>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await g.ended());
  };
  auto done_again = testkit::start(io, second(threads, again));
  ASSERT_TRUE(run_until(io, [&] { return *done_again; }));
  EXPECT_TRUE(again && *again);
}

// A cancelled wait ends with kCancelled while the thread runs on; the group is dropped after it.
TEST(ThreadGroup, WaitForTheEndIsCancellable) {
  boost::asio::io_context io;
  auto release = std::make_shared<std::promise<void>>();
  std::optional<Result<void>> result;
  {
    ThreadGroup threads;
    ASSERT_TRUE(threads.start("slow step",
                              [held = release->get_future()](std::stop_token) { held.wait(); }));
    boost::asio::cancellation_signal cancel;
    boost::asio::co_spawn(io, threads.ended(),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&result](std::exception_ptr e, Result<void> r) {
                                if (e) std::rethrow_exception(e);
                                result.emplace(std::move(r));
                              }));
    io.run_for(20ms);
    EXPECT_FALSE(result);
    cancel.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().code, Errc::kCancelled);
    EXPECT_EQ(ThreadGroup::live(), 1u);
  }
  release->set_value();
  EXPECT_TRUE(no_thread_left());
}

TEST(ThreadGroup, StopFunctionAddedAfterStopRunsAtOnce) {
  ThreadGroup threads;
  threads.stop();
  bool ran = false;
  threads.on_stop([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  // A thread started after the stop sees it from its first step.
  bool stopped = false;
  ASSERT_TRUE(
      threads.start("late", [&stopped](std::stop_token t) { stopped = t.stop_requested(); }));
  threads.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(threads.stop_token().stop_requested());
}

}  // namespace
}  // namespace tarnbeck
