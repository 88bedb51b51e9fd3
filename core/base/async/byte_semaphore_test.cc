#include "core/base/async/byte_semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

// Takes |count| bytes, notes its turn and keeps the reservation in |held|.
asio::awaitable<void> take(ByteSemaphore* s, std::uint64_t count, int id, std::vector<int>* order,
                           std::vector<ByteSemaphore::Reservation>* held) {
  auto r = co_await s->acquire(count);
  if (!r) {
    order->push_back(-id);
    co_return;
  }
  order->push_back(id);
  held->push_back(std::move(*r));
}

// A large request at the head of the line holds back a later small one that would fit; bytes
// given back (shrunk or released) go to the waiters in arrival order.
TEST(ByteSemaphoreTest, FirstComeFirstServedAcrossSizes) {
  asio::io_context io;
  ByteSemaphore s(100);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  start(io, take(&s, 60, 1, &order, &held));
  start(io, take(&s, 80, 2, &order, &held));  // waits: only 40 free
  start(io, take(&s, 10, 3, &order, &held));  // fits, but queues behind 2
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(s.available(), 40u);

  held[0].shrink_to(20);  // 80 free: 2 fits, 3 still does not (0 left)
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(s.available(), 0u);

  held[0].release();  // 20 free: 3 gets 10
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.available(), 10u);
  held.clear();
  EXPECT_EQ(s.available(), 100u);
}

// A large request at the head of the line that is cancelled lets the smaller ones behind it,
// which fit in what is free, go at once: nothing else would wake them.
TEST(ByteSemaphoreTest, ACancelledHeadOfTheLineLetsTheWaitersBehindItGo) {
  asio::io_context io;
  ByteSemaphore s(100);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  auto first = s.try_acquire(60);
  ASSERT_TRUE(first);
  asio::cancellation_signal cancel;
  bool large_ended = false;
  asio::co_spawn(io, s.acquire(80),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, Result<ByteSemaphore::Reservation> r) {
                       EXPECT_FALSE(r);
                       large_ended = true;
                     }));
  io.poll();                                  // in line, waiting for 80
  start(io, take(&s, 30, 1, &order, &held));  // fits in the 40 free, but queues behind 80
  io.poll();
  ASSERT_TRUE(order.empty());
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(large_ended);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(s.available(), 10u);
}

// Two reservations made one give back all their bytes once, whichever was empty.
TEST(ByteSemaphoreTest, AbsorbedReservationsGiveBackOnce) {
  ByteSemaphore s(100);
  auto first = s.try_acquire(30);
  auto second = s.try_acquire(20);
  ASSERT_TRUE(first && second);
  first->absorb(std::move(*second));
  EXPECT_EQ(first->count(), 50u);
  EXPECT_EQ(second->count(), 0u);
  second->release();
  EXPECT_EQ(s.available(), 50u);
  ByteSemaphore::Reservation empty;
  auto third = s.try_acquire(10);
  ASSERT_TRUE(third);
  empty.absorb(std::move(*third));
  empty.absorb(ByteSemaphore::Reservation());
  EXPECT_EQ(empty.count(), 10u);
  empty.release();
  first.reset();
  EXPECT_EQ(s.available(), 100u);
}

// try_acquire takes only bytes that are free now and that no waiter is in line for.
TEST(ByteSemaphoreTest, TryAcquireNeverJumpsTheLine) {
  asio::io_context io;
  ByteSemaphore s(100);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  auto first = s.try_acquire(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(s.try_acquire(50)) << "only 40 free";
  start(io, take(&s, 50, 1, &order, &held));  // waits for 50
  io.poll();
  EXPECT_FALSE(s.try_acquire(10)) << "10 are free, but a waiter is in line";
  first->release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1}));
  auto rest = s.try_acquire(50);
  ASSERT_TRUE(rest);
  EXPECT_EQ(s.available(), 0u);
  s.close();
  rest->release();
  EXPECT_FALSE(s.try_acquire(1)) << "closed";
}

// One release can serve several waiters at once.
TEST(ByteSemaphoreTest, OneReleaseWakesEveryWaiterThatFits) {
  asio::io_context io;
  ByteSemaphore s(30);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  start(io, take(&s, 30, 1, &order, &held));
  io.poll();
  io.restart();  // the io_context ran out of work
  for (int id = 2; id <= 4; ++id) start(io, take(&s, 10, id, &order, &held));
  io.poll();
  ASSERT_EQ(order, (std::vector<int>{1}));
  held[0].release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.available(), 0u);
}

// Closing fails every waiter and later request; reservations already held still give back.
TEST(ByteSemaphoreTest, CloseFailsWaitersAndLaterRequests) {
  asio::io_context io;
  ByteSemaphore s(10);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  start(io, take(&s, 10, 1, &order, &held));
  start(io, take(&s, 5, 2, &order, &held));
  io.poll();
  s.close();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, -2}));
  io.restart();
  start(io, take(&s, 1, 3, &order, &held));
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1, -2, -3}));
  held.clear();
  EXPECT_EQ(s.available(), 10u);
  Result<ByteSemaphore::Reservation> late = s.acquire_blocking(1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "byte semaphore closed");
}

// A plain thread blocks until a coroutine's reservation goes back, and is released by close().
TEST(ByteSemaphoreTest, BlockingAcquireFromAThread) {
  asio::io_context io;
  ByteSemaphore s(8);
  std::vector<int> order;
  std::vector<ByteSemaphore::Reservation> held;
  start(io, take(&s, 8, 1, &order, &held));
  io.poll();
  std::optional<Result<ByteSemaphore::Reservation>> got;
  std::thread waiter([&] { got.emplace(s.acquire_blocking(6)); });
  while (s.available() != 0 || held.empty()) std::this_thread::yield();
  held.clear();
  waiter.join();
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_EQ((*got)->count(), 6u);
  EXPECT_EQ(s.available(), 2u);

  std::optional<Result<ByteSemaphore::Reservation>> closed;
  std::thread blocked([&] { closed.emplace(s.acquire_blocking(5)); });
  s.close();
  blocked.join();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(*closed);
}

}  // namespace
}  // namespace tarnbeck
