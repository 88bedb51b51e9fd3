// OVERVIEW: running an awaitable on a strand that owns the state it touches.
//
//   asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buf) {
//     auto op = Session::stream_read(session_, st_, buf);
//     auto hop = on_strand(session_->strand_, std::move(op));
//     co_return co_await std::move(hop);
//   }
//
// on_strand(strand, op) runs |op| on |strand| and resumes the caller on its own executor with
// op's value (or rethrows its exception). Cancelling the caller cancels |op|: the cancellation
// is carried to |strand| and reaches |op| there, and only while |op| still runs, however late
// it comes and from whichever thread the caller's cancellation is emitted.
//
// Use this, not co_spawn(strand, op, use_awaitable): the latter forwards a late cancellation
// into handler memory that the caller's next operation may already have reused.
// REQUIRES: |strand| runs one handler at a time (a strand, or a one-thread io_context).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/base/async/strand_race.h"

namespace tarnbeck {

template <class Executor, class T>
boost::asio::awaitable<T> on_strand(Executor strand, boost::asio::awaitable<T> op) {
  boost::asio::any_io_executor ex(std::move(strand));
  std::tuple<boost::asio::awaitable<T>> ops(std::move(op));
  auto race = detail::async_race<T>(std::move(ex), std::move(ops), boost::asio::use_awaitable);
  auto done = co_await std::move(race);
  if constexpr (!std::is_void_v<T>) co_return std::move(std::get<0>(*done));
}

}  // namespace tarnbeck
