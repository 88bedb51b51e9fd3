// OVERVIEW: a bounded many-producer many-consumer channel for coroutines on any threads.
//
// Channel<T> holds at most |capacity| values. async_send waits while the channel is full;
// async_receive waits while it is empty. Values come out in the order they went in; waiting
// senders and receivers are served oldest first.
//
// Closing: close() refuses further sends at once (waiting senders end with
// channel_errc::channel_closed and their values are dropped), while receivers still get every
// value already buffered and only then channel_closed.
//
// Cancellation: both operations honour their completion token's cancellation slot (for example
// the losing branch of a select, core/base/async/select.h) and end with operation_aborted. A
// cancelled receive never takes a value, so a value is not lost to a receiver that stopped
// waiting.
//
//   auto [ec, event] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
//   auto [ec] = co_await events.async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
//
// Pass a named value to async_send, never a temporary such as std::string("x") or Event{...}:
// g++ 12 destroys class-type temporaries inside a co_await expression twice.
//
// Thread-safe. Completions run on each operation's associated executor (a coroutine's own).
// REQUIRES: T is movable and default-constructible (a failed receive delivers T{}); the
// channel outlives every operation on it (close() it and let waiters finish first), and no
// operation is still parked on it when the io_context it runs on is destroyed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/base/async/wait_queue.h"
#include "core/base/result.h"

namespace tarnbeck {

template <class T>
class Channel {
 public:
  // REQUIRES: capacity >= 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity) { EP_CHECK(capacity >= 1); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Completion: void(error_code): success, channel_closed, or operation_aborted.
  template <class Token>
  auto async_send(T value, Token&& token) {
    typename detail::WaitQueue<void>::Attempt attempt =
        [this, v = std::optional<T>(std::move(value))](
            detail::WaitCall call) mutable -> std::optional<detail::WaitOutcome<void>> {
      if (call != detail::WaitCall::kTry) return std::nullopt;
      if (closed_) return detail::WaitOutcome<void>{closed_error()};
      if (queue_.size() >= capacity_) return std::nullopt;
      queue_.push_back(std::move(*v));
      receivers_.notify_one();
      return detail::WaitOutcome<void>{};
    };
    return senders_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // Completion: void(error_code, T): success with the value, or channel_closed (closed and
  // drained), or operation_aborted; T{} on failure.
  template <class Token>
  auto async_receive(Token&& token) {
    typename detail::WaitQueue<T>::Attempt attempt =
        [this](detail::WaitCall call) -> std::optional<detail::WaitOutcome<T>> {
      if (call != detail::WaitCall::kTry) return std::nullopt;
      if (!queue_.empty()) {
        detail::WaitOutcome<T> out{{}, std::move(queue_.front())};
        queue_.pop_front();
        senders_.notify_one();
        return out;
      }
      if (closed_) return detail::WaitOutcome<T>{closed_error(), T{}};
      return std::nullopt;
    };
    return receivers_.async_wait(std::move(attempt), std::forward<Token>(token));
  }

  // The next value. Errors: kCancelled "channel closed" once closed and drained, or
  // kCancelled "receive cancelled".
  boost::asio::awaitable<Result<T>> receive() {
    auto [ec, value] = co_await async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == closed_error()) co_return Error(Errc::kCancelled, "channel closed", ec);
    if (ec) co_return Error(Errc::kCancelled, "receive cancelled", ec);
    co_return std::move(value);
  }

  // Queues |value| without waiting. Returns false, leaving |value| untouched, when the channel
  // is full or closed.
  bool try_send(T& value) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    receivers_.notify_one();
    return true;
  }
  bool try_send(T&& value) { return try_send(value); }

  // Takes the oldest buffered value without waiting; nullopt when there is none.
  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    std::optional<T> out(std::move(queue_.front()));
    queue_.pop_front();
    senders_.notify_one();
    return out;
  }

  // Refuses further sends; buffered values stay receivable. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    senders_.notify_all();
    receivers_.notify_all();
  }

  bool is_open() const {
    std::lock_guard lock(mu_);
    return !closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

  static boost::system::error_code closed_error() {
    return boost::asio::experimental::error::channel_closed;
  }

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  std::deque<T> queue_;
  bool closed_ = false;
  detail::WaitQueue<void> senders_{mu_};
  detail::WaitQueue<T> receivers_{mu_};
};

}  // namespace tarnbeck
