// OVERVIEW: waiting for the first of several operations.
//
//   auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
//   auto msg = inbox.receive();
//   auto sel = select(std::move(tick), std::move(msg));
//   auto first = co_await std::move(sel);
//   if (first.index() == 1) handle(std::get<1>(first));
//
// select(a, b, ...) runs every awaitable concurrently on the caller's executor and completes
// with the result of the first to finish, as a std::variant whose index says which one (a void
// awaitable gives std::monostate). The others are cancelled (terminal cancellation through
// their cancellation slots) and select waits for them to end before it returns, so nothing
// of theirs outlives the call. Operations that ignore cancellation delay select until they
// finish on their own; a result they produce after losing is dropped. The receive, wait and
// lock operations of core/base/async take nothing when they lose.
//
// If the first to finish threw, select rethrows that exception.
//
// Name each operand before passing it (as above): g++ 12 mishandles awaitable temporaries
// passed to a coroutine inside a co_await expression.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

namespace tarnbeck {

namespace detail::select_ops {
using boost::asio::experimental::awaitable_operators::operator||;
template <class A, class B, class... Rest>
using SelectType = typename decltype((
    (std::declval<boost::asio::awaitable<A>>() || std::declval<boost::asio::awaitable<B>>()) ||
    ... || std::declval<boost::asio::awaitable<Rest>>()))::value_type;
}  // namespace detail::select_ops

template <class A, class B, class... Rest>
boost::asio::awaitable<detail::select_ops::SelectType<A, B, Rest...>> select(
    boost::asio::awaitable<A> a, boost::asio::awaitable<B> b,
    boost::asio::awaitable<Rest>... rest) {
  using boost::asio::experimental::awaitable_operators::operator||;
  co_return co_await ((std::move(a) || std::move(b)) || ... || std::move(rest));
}

}  // namespace tarnbeck
