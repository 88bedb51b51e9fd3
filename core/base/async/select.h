// OVERVIEW: waiting for the first of several operations.
//
//   auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
//   auto msg = inbox.receive();
//   auto sel = select(std::move(tick), std::move(msg));
//   auto first = co_await std::move(sel);
//   if (first.index() == 1) handle(std::get<1>(first));
//
// select(a, b, ...) runs every awaitable concurrently and completes with the result of the first
// to finish, as a std::variant whose index says which one (a void awaitable gives
// std::monostate). The others are cancelled (terminal cancellation through their cancellation
// slots) and select waits for them to end before it returns, so nothing of theirs outlives the
// call. Operations that ignore cancellation delay select until they finish on their own; a
// result they produce after losing is dropped. The receive, wait and lock operations of
// core/base/async take nothing when they lose.
//
// The operands take turns on one strand: the caller's own when it runs on a strand, else a new
// strand of the caller's executor. They never run at the same time as each other (even when
// the caller runs on a thread pool), and a cancellation reaches an operand only on that strand
// and only while it runs. Cancelling the select cancels every operand still running.
//
// If the first to finish threw, select rethrows that exception.
//
// Name each operand before passing it (as above): g++ 12 mishandles awaitable temporaries
// passed to a coroutine inside a co_await expression.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <variant>

#include "core/base/async/strand_race.h"

namespace tarnbeck {

template <class A, class B, class... Rest>
boost::asio::awaitable<detail::RaceResult<A, B, Rest...>> select(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
    boost::asio::awaitable<Rest>... rest) {
  const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor strand = detail::race_strand(caller);
  std::tuple<boost::asio::awaitable<A>, boost::asio::awaitable<B>, boost::asio::awaitable<Rest>...>
  ops(std::move(a), std::move(b), std::move(rest)...);
  auto race = detail::async_race<A, B, Rest...>(std::move(strand), std::move(ops),
                                                boost::asio::use_awaitable);
  auto first = co_await std::move(race);
  co_return std::move(*first);
}

}  // namespace tarnbeck
