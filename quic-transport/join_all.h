// Runs awaitables concurrently on the current executor and collects their results in order.
// REQUIRES: the executor is single-threaded or a strand (the results are written without a
// lock). Each operation must end on its own (carry its own time limit).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/async/spawn.h"

namespace tarnbeck::quic::detail {

template <class T>
struct JoinState {
  explicit JoinState(boost::asio::any_io_executor ex, std::size_t n)
      : results(n), remaining(n), done(ex, 1) {}
  std::vector<std::optional<T>> results;
  std::size_t remaining;
  boost::asio::experimental::channel<void(boost::system::error_code)> done;
};

template <class T>
boost::asio::awaitable<void> join_one(std::shared_ptr<JoinState<T>> state, std::size_t index,
                                      boost::asio::awaitable<T> op) {
  T value = co_await std::move(op);
  state->results[index].emplace(std::move(value));
  if (--state->remaining == 0) state->done.try_send(boost::system::error_code{});
}

template <class T>
boost::asio::awaitable<std::vector<T>> join_all(std::vector<boost::asio::awaitable<T>> ops) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<JoinState<T>>(ex, ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    spawn_detached(ex, join_one<T>(state, i, std::move(ops[i])), "join_all member");
  }
  if (state->remaining > 0) {
    co_await state->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  std::vector<T> out;
  out.reserve(state->results.size());
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace tarnbeck::quic::detail
