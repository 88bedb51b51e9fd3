/*
 * Checks the channel's order, back-pressure, closing and cancellation on a single-threaded
 * io_context, then its totals under real concurrency on a thread pool. The single-threaded tests
 * use poll() to run coroutines until they park, inspect or change the channel from the test body,
 * and then let run() finish them. The helpers produce() and consume() stop at the first error, so
 * closing the channel also ends them.
 */
#include "core/base/async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/notify.h"
#include "core/base/async/select.h"
#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

asio::awaitable<void> produce(Channel<int>* ch, int from, int count, int* sent) {
  for (int i = from; i < from + count; ++i) {
    auto [ec] = co_await ch->async_send(i, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counts accepted sends only, so a parked or refused send does not show in |sent|.
    ++*sent;
  }
}

asio::awaitable<std::vector<int>> consume(Channel<int>* ch, int count) {
  std::vector<int> got;
  for (int i = 0; i < count; ++i) {
    auto r = co_await ch->receive();
    if (!r) break;
    got.push_back(*r);
  }
  co_return got;
}

TEST(ChannelTest, SendWaitsWhileFullAndKeepsOrder) {
  asio::io_context io;
  Channel<int> ch(2);
  int sent = 0;
  auto producer = start(io, produce(&ch, 0, 5, &sent));
  io.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  EXPECT_EQ(ch.size(), 2u);
  // Still parked with 2 in hand; each receive below frees one slot and wakes the sender.
  EXPECT_FALSE(*producer);
  auto got = start(io, consume(&ch, 5));
  io.run();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(*producer);
  EXPECT_EQ(sent, 5);
}

TEST(ChannelTest, CloseDrainsBufferThenReportsClosed) {
  asio::io_context io;
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.try_send(std::string("a")));
  ASSERT_TRUE(ch.try_send(std::string("b")));
  ch.close();
  ch.close();  // idempotent
  EXPECT_FALSE(ch.is_open());
  std::string c = "c";
  // Picks the lvalue overload, which tests for closed or full before it moves from |c|.
  EXPECT_FALSE(ch.try_send(c));
  EXPECT_EQ(c, "c");  // a refused value is left with the caller
  auto run = [](Channel<std::string>* ch) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    std::string late = "late";
    auto [ec] = co_await ch->async_send(std::move(late), asio::as_tuple(asio::use_awaitable));
    out.push_back(ec == Channel<std::string>::closed_error() ? "send refused" : "sent");
    // One receive more than there are buffered values: the third finds the queue empty and only
    // then reports the close.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ch->receive();
      out.push_back(r ? *r : r.error().message);
    }
    co_return out;
  };
  auto got = start(io, run(&ch));
  io.run();
  EXPECT_EQ(**got, (std::vector<std::string>{"send refused", "a", "b", "channel closed"}));
}

TEST(ChannelTest, CloseReleasesBlockedSendersAndReceivers) {
  asio::io_context io;
  Channel<int> full(1);
  // Fills the single slot, so the send of 2 below has to park.
  ASSERT_TRUE(full.try_send(1));
  Channel<int> empty(1);
  auto send_blocked = [](Channel<int>* ch) -> asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await ch->async_send(2, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto receive_blocked = [](Channel<int>* ch) -> asio::awaitable<Result<int>> {
    co_return co_await ch->receive();
  };
  auto s = start(io, send_blocked(&full));
  auto r = start(io, receive_blocked(&empty));
  io.poll();
  EXPECT_FALSE(s->has_value());
  EXPECT_FALSE(r->has_value());
  // close() wakes the parked send, which tests for closed before it looks for room, so 2 never
  // enters the queue even if a slot is free.
  full.close();
  empty.close();
  io.run();
  EXPECT_EQ(**s, Channel<int>::closed_error());
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().code, Errc::kCancelled);
  EXPECT_EQ(full.try_receive(), 1);  // the buffered value survived, the blocked one did not
  EXPECT_EQ(full.try_receive(), std::nullopt);
}

// A receive that loses a select takes nothing: the value stays for the next receiver.
TEST(ChannelTest, CancelledReceiveTakesNothing) {
  asio::io_context io;
  Channel<int> ch(1);
  Notify bell;
  auto race = [](Channel<int>* ch, Notify* bell) -> asio::awaitable<std::size_t> {
    auto a = ch->receive();
    auto b = bell->wait();
    auto sel = select(std::move(a), std::move(b));
    auto first = co_await std::move(sel);
    co_return first.index();
  };
  auto winner = start(io, race(&ch, &bell));
  io.poll();
  // The loop does not run between this call and try_send(), so the coroutine has not yet resumed
  // to end its receive when 7 arrives.
  bell.notify_one();
  ASSERT_TRUE(ch.try_send(7));  // arrives while the losing receive is being cancelled
  io.run();
  // Index 1 is the bell, the second argument of select().
  EXPECT_EQ(**winner, 1u);
  EXPECT_EQ(ch.try_receive(), 7);
}

TEST(ChannelTest, ManyProducersAndConsumersAcrossThreads) {
  asio::thread_pool pool(3);
  // Four slots for 1200 values make both senders and receivers likely to park, which exercises the
  // wakeups between threads.
  Channel<int> ch(4);
  constexpr int kProducers = 4, kPerProducer = 300, kConsumers = 3;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  auto consumer = [](Channel<int>* ch, std::atomic<long>* sum,
                     std::atomic<int>* received) -> asio::awaitable<void> {
    while (true) {
      auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      *sum += v;
      ++*received;
    }
  };
  // One slot per producer, so no two threads write the same int; the vector is never resized,
  // which keeps the pointers into it valid.
  std::vector<int> sent(kProducers, 0);
  std::atomic<int> producers_left{kProducers};
  auto producer = [](Channel<int>* ch, int from, int* sent,
                     std::atomic<int>* left) -> asio::awaitable<void> {
    co_await produce(ch, from, kPerProducer, sent);
    // The atomic decrement gives zero to exactly one producer, the last to finish. An earlier
    // close would refuse the others' remaining sends; values still buffered at this point reach
    // the consumers.
    if (--*left == 0) ch->close();
  };
  for (int c = 0; c < kConsumers; ++c) {
    asio::co_spawn(pool, consumer(&ch, &sum, &received), asio::detached);
  }
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(pool, producer(&ch, p * kPerProducer, &sent[p], &producers_left),
                   asio::detached);
  }
  // Waits for every coroutine, and the consumers return only because the last producer closes the
  // channel. The locals they point to must live until then.
  pool.join();
  constexpr int kTotal = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), kTotal);
  // Producer p sends p * 300 to p * 300 + 299, so together they send each of 0 to 1199 once and
  // the sum is 1200 * 1199 / 2 = 719400. A value swapped for another would keep the count right
  // but usually change the sum.
  EXPECT_EQ(sum.load(), static_cast<long>(kTotal) * (kTotal - 1) / 2);
}

}  // namespace
}  // namespace tarnbeck
