#include "core/base/async/running_unit.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/async/notify.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using Count = std::shared_ptr<std::atomic<std::uint64_t>>;

asio::awaitable<void> hold_until(RunningUnit unit, Notify* go) {
  (void)unit;
  (void)co_await go->wait();
}

// A task that takes its unit by value counts from the moment it is made until its frame goes,
// however it ends.
TEST(RunningUnitTest, ATaskCountsUntilItEndsIsAbortedOrNeverRuns) {
  asio::io_context io;
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  Notify go;
  Notify never;

  {
    auto never_run = hold_until(RunningUnit(count), &go);
    EXPECT_EQ(count->load(), 1u);
  }
  EXPECT_EQ(count->load(), 0u);

  spawn_detached(io.get_executor(), hold_until(RunningUnit(count), &go), "ends");
  TaskHandle<void> aborted =
      spawn_task(io.get_executor(), hold_until(RunningUnit(count), &never), "aborted");
  io.poll();
  EXPECT_EQ(count->load(), 2u);
  go.notify_one();
  io.poll();
  EXPECT_EQ(count->load(), 1u);
  aborted.abort();
  io.poll();
  EXPECT_EQ(count->load(), 0u);

  RunningUnit first{count};
  RunningUnit moved{std::move(first)};
  EXPECT_EQ(count->load(), 1u);  // a move hands the unit on, it adds none
}

}  // namespace
}  // namespace tarnbeck
