#include "core/base/async/select.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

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

}  // namespace
}  // namespace tarnbeck
