#include "core/base/async/semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "core/base/async/notify.h"
#include "core/base/async/select.h"
#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

// Takes a permit, notes its turn, and holds the permit until |go| rings.
asio::awaitable<void> hold(Semaphore* s, int id, std::vector<int>* order, Notify* go) {
  auto permit = co_await s->acquire();
  if (!permit) co_return;
  order->push_back(id);
  Result<void> rung = co_await go->wait();
  (void)rung;
}

TEST(SemaphoreTest, AtMostNHoldersServedOldestFirst) {
  asio::io_context io;
  Semaphore s(2);
  std::vector<int> order;
  Notify go[4];
  for (int i = 0; i < 4; ++i) start(io, hold(&s, i, &order, &go[i]));
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.available(), 0u);
  EXPECT_FALSE(s.try_acquire().held());
  go[1].notify_one();  // holder 1 gives its permit back: the oldest waiter gets it
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  go[0].notify_one();
  go[2].notify_one();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(s.available(), 1u);
  go[3].notify_one();
  io.poll();
  EXPECT_EQ(s.available(), 2u);
}

// A waiter that loses a select takes nothing; a permit given back meanwhile goes to the next.
TEST(SemaphoreTest, CancelledWaiterTakesNoPermit) {
  asio::io_context io;
  Semaphore s(1);
  Semaphore::Permit first = s.try_acquire();
  ASSERT_TRUE(first.held());
  Notify other;
  auto race = [](Semaphore* s, Notify* other) -> asio::awaitable<std::size_t> {
    auto acquire = s->acquire();
    auto wait = other->wait();
    auto sel = select(std::move(acquire), std::move(wait));
    auto won = co_await std::move(sel);
    co_return won.index();
  };
  auto winner = start(io, race(&s, &other));
  std::vector<int> order;
  Notify go;
  start(io, hold(&s, 7, &order, &go));
  io.poll();
  other.notify_one();
  first.release();  // lands while the racing acquire is being cancelled
  io.poll();
  EXPECT_EQ(**winner, 1u);
  EXPECT_EQ(order, (std::vector<int>{7}));
  go.notify_one();
  io.run();
  EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace tarnbeck
