/*
 * Checks how Notify counts wake-ups by running waiting coroutines on a hand-driven io_context, so
 * counters and permits are read only while no coroutine runs.
 */
#include "core/base/async/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/base/async/select.h"
#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

asio::awaitable<void> wait_and_count(Notify* n, int* woken) {
  auto r = co_await n->wait();
  if (r) ++*woken;
}

TEST(NotifyTest, StoresAtMostOnePermit) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // merged with the first
  EXPECT_TRUE(n.has_permit());
  int woken = 0;
  start(io, wait_and_count(&n, &woken));
  start(io, wait_and_count(&n, &woken));
  io.poll();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(n.has_permit());
  // One waiter is still queued, so this wakes it instead of storing a permit: woken goes from 1 to
  // 2.
  n.notify_one();
  io.poll();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(n.has_permit());
}

TEST(NotifyTest, WakesOneWaiterPerNotification) {
  asio::io_context io;
  Notify n;
  int woken = 0;
  for (int i = 0; i < 3; ++i) start(io, wait_and_count(&n, &woken));
  io.poll();
  EXPECT_EQ(woken, 0);
  n.notify_one();
  io.poll();
  EXPECT_EQ(woken, 1);
  // Two waiters remain queued, so these calls do not merge: woken goes from 1 to 3.
  n.notify_one();
  n.notify_one();
  io.poll();
  EXPECT_EQ(woken, 3);
}

// A waiter that loses a select consumes no permit; the next waiter gets it.
TEST(NotifyTest, CancelledWaiterLeavesThePermit) {
  asio::io_context io;
  Notify a, b;
  auto race = [](Notify* a, Notify* b) -> asio::awaitable<std::size_t> {
    auto wa = a->wait();
    auto wb = b->wait();
    auto sel = select(std::move(wa), std::move(wb));
    auto first = co_await std::move(sel);
    co_return first.index();
  };
  auto winner = start(io, race(&a, &b));
  io.poll();
  // Nothing runs on io between the two calls, so b, index 1, wins, and the wake-up given to a's
  // losing waiter must return as a stored permit.
  b.notify_one();
  a.notify_one();  // lands while a's waiter is being cancelled
  io.run();
  EXPECT_EQ(**winner, 1u);
  EXPECT_TRUE(a.has_permit());
}

}  // namespace
}  // namespace tarnbeck
