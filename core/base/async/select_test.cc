#include "core/base/async/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/async/test_util.h"

namespace tarnbeck {
namespace {

namespace asio = boost::asio;
using testkit::start;

asio::awaitable<std::string> after(std::chrono::milliseconds d, std::string text) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return text;
}

TEST(SelectTest, FirstOfSeveralWinsAndTheRestAreCancelled) {
  asio::io_context io;
  Channel<int> ch(1);
  Notify never;
  auto body = [](Channel<int>* ch, Notify* never) -> asio::awaitable<std::string> {
    // Three operands of different types; the channel already holds a value.
    auto a = never->wait();
    auto b = ch->receive();
    auto c = after(std::chrono::hours(1), "timer");
    auto sel = select(std::move(a), std::move(b), std::move(c));
    auto first = co_await std::move(sel);
    if (first.index() != 1) co_return "wrong branch " + std::to_string(first.index());
    co_return "value " + std::to_string(*std::get<1>(first));
  };
  ASSERT_TRUE(ch.try_send(9));
  auto r = start(io, body(&ch, &never));
  io.run();  // returns only when the hour timer was cancelled too
  EXPECT_EQ(**r, "value 9");
}

TEST(SelectTest, SameTypesAreToldApartByIndex) {
  asio::io_context io;
  auto body = []() -> asio::awaitable<std::size_t> {
    auto slow = after(std::chrono::milliseconds(200), "slow");
    auto fast = after(std::chrono::milliseconds(1), "fast");
    auto sel = select(std::move(slow), std::move(fast));
    auto first = co_await std::move(sel);
    co_return first.index() * 10 + std::get<1>(first).size();
  };
  auto r = start(io, body());
  io.run();
  EXPECT_EQ(**r, 14u);
}

TEST(SelectTest, VoidOperandsGiveMonostate) {
  asio::io_context io;
  auto body = []() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, std::chrono::milliseconds(1));
    auto tick = t.async_wait(asio::use_awaitable);
    Notify never;
    auto wait = never.wait();
    auto sel = select(std::move(wait), std::move(tick));
    auto first = co_await std::move(sel);
    static_assert(std::is_same_v<std::variant_alternative_t<1, decltype(first)>, std::monostate>);
    co_return first.index();
  };
  auto r = start(io, body());
  io.run();
  EXPECT_EQ(**r, 1u);
}

// ---- operands on a thread pool, and the caller's cancellation ----------------------------

// Marks itself busy for a stretch of work at each step; |overlap| is set when the other operand
// was busy at the same time. Runs until cancelled or for |steps| steps.
struct Overlap {
  std::atomic<int> busy{0};
  std::atomic<bool> seen{false};
};

asio::awaitable<int> take_turns(Overlap* o, int steps) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < steps; ++i) {
    if (o->busy.fetch_add(1) != 0) o->seen = true;
    volatile unsigned spin = 0;
    for (int k = 0; k < 2000; ++k) spin = spin + static_cast<unsigned>(k);
    o->busy.fetch_sub(1);
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_return steps;
}

asio::awaitable<int> rounds_on_the_pool(Overlap* o, int rounds) {
  int won = 0;
  for (int r = 0; r < rounds; ++r) {
    auto a = take_turns(o, 20);
    auto b = take_turns(o, 20 + r % 3);
    auto first = co_await select(std::move(a), std::move(b));
    won += static_cast<int>(first.index());
  }
  co_return won;
}

TEST(SelectTest, OperandsNeverRunAtOnceEvenWhenTheCallerRunsOnAThreadPool) {
  // A caller on a plain multi-thread executor: the operands, and the cancellation the winner
  // sends the loser, must still take turns (the loser's handlers are not safe to call while it
  // runs on another thread).
  asio::io_context io(4);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });
  Overlap overlap;
  std::atomic<bool> done{false};
  asio::co_spawn(io, rounds_on_the_pool(&overlap, 200), [&](std::exception_ptr e, int) {
    EXPECT_FALSE(e);
    done = true;
    guard.reset();
  });
  for (auto& t : pool) t.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(overlap.seen) << "two operands of one select ran at the same time";
}

asio::awaitable<std::string> select_two_waits(Notify* first, Notify* second) {
  auto a = first->wait();
  auto b = second->wait();
  auto sel = select(std::move(a), std::move(b));
  auto got = co_await std::move(sel);
  const Result<void>& r = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
  co_return r ? std::string("woken") : r.error().message;
}

TEST(SelectTest, CancellingTheCallerCancelsEveryOperandStillRunning) {
  // The caller runs on a strand (the operands then share it) or on a plain executor (they get a
  // strand of their own); either way its cancellation must reach both waits, and only once
  // both have ended does select return.
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand ? "caller on a strand" : "caller on a plain executor");
    asio::io_context io;
    Notify first;
    Notify second;
    asio::cancellation_signal cancel;
    std::optional<std::string> out;
    asio::any_io_executor ex = io.get_executor();
    if (on_strand) ex = asio::make_strand(ex);
    asio::co_spawn(
        ex, select_two_waits(&first, &second),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string text) {
          EXPECT_FALSE(e);
          out = std::move(text);
        }));
    io.poll();
    ASSERT_FALSE(out);
    asio::post(ex, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    io.run();
    EXPECT_EQ(out, "wait cancelled");
    // Neither wait took a notification after losing: both permits are still there.
    first.notify_one();
    second.notify_one();
    EXPECT_TRUE(first.has_permit());
    EXPECT_TRUE(second.has_permit());
  }
}

// Receives from two channels through select until both are closed and drained, each value
// tagged with its channel.
asio::awaitable<std::vector<std::string>> drain_two(Channel<int>* a, Channel<int>* b) {
  std::vector<std::string> got;
  bool a_open = true;
  bool b_open = true;
  while (a_open && b_open) {
    auto from_a = a->receive();
    auto from_b = b->receive();
    auto sel = select(std::move(from_a), std::move(from_b));
    auto first = co_await std::move(sel);
    const Result<int>& r = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
    if (r) {
      got.push_back((first.index() == 0 ? "a" : "b") + std::to_string(*r));
    } else {
      (first.index() == 0 ? a_open : b_open) = false;
    }
  }
  Channel<int>* rest = a_open ? a : b;
  for (;;) {
    auto r = co_await rest->receive();
    if (!r) break;
    got.push_back((rest == a ? "a" : "b") + std::to_string(*r));
  }
  co_return got;
}

asio::awaitable<void> feed(Channel<int>* ch, int count) {
  for (int i = 0; i < count; ++i) {
    auto [ec] = co_await ch->async_send(i, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  ch->close();
}

TEST(SelectTest, ReceivesThatLoseTakeNothing) {
  // Both channels hold values before the select starts, and later both are fed while the
  // receiver runs: whichever branch wins, the other channel keeps its value, so every value
  // arrives once and in its channel's order.
  for (const bool ready_before : {true, false}) {
    SCOPED_TRACE(ready_before ? "values waiting" : "values fed meanwhile");
    asio::io_context io;
    Channel<int> a(4);
    Channel<int> b(4);
    constexpr int kEach = 200;
    if (ready_before) {
      ASSERT_TRUE(a.try_send(-1));
      ASSERT_TRUE(b.try_send(-1));
    }
    auto got = start(io, drain_two(&a, &b));
    asio::co_spawn(io, feed(&a, kEach), asio::detached);
    asio::co_spawn(io, feed(&b, kEach), asio::detached);
    io.run();
    ASSERT_TRUE(*got);
    std::vector<std::string> from_a;
    std::vector<std::string> from_b;
    for (const auto& v : **got) (v[0] == 'a' ? from_a : from_b).push_back(v);
    std::vector<std::string> want_a;
    std::vector<std::string> want_b;
    for (int i = ready_before ? -1 : 0; i < kEach; ++i) {
      want_a.push_back("a" + std::to_string(i));
      want_b.push_back("b" + std::to_string(i));
    }
    EXPECT_EQ(from_a, want_a);
    EXPECT_EQ(from_b, want_b);
  }
}

}  // namespace
}  // namespace tarnbeck
