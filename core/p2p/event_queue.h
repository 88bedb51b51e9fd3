// OVERVIEW: EventSink and EventQueue, how the swarm and its behaviours hand events to their owner.
//
// An EventSink is an asynchronous callback: the producer awaits it, so a consumer that is slow
// can make producers wait (back-pressure). EventQueue is a simple unbounded consumer for tests
// and tools: sink() pushes, pop() waits for the next event. Both live on one executor (the
// swarm's): push, pop and the sink's calls must all happen there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace tarnbeck::p2p {

template <class E>
using EventSink = std::function<boost::asio::awaitable<void>(E)>;

template <class E>
class EventQueue : public std::enable_shared_from_this<EventQueue<E>> {
 public:
  explicit EventQueue(boost::asio::any_io_executor ex) : cv_(ex) {}

  void push(E e) {
    items_.push_back(std::move(e));
    cv_.cancel();
  }
  // The next event, waiting for one.
  boost::asio::awaitable<E> pop() {
    while (items_.empty()) {
      cv_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await cv_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    E e = std::move(items_.front());
    items_.pop_front();
    co_return e;
  }
  // The next event, or nothing when none arrives within |timeout|.
  boost::asio::awaitable<std::optional<E>> pop_for(std::chrono::steady_clock::duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (items_.empty() && std::chrono::steady_clock::now() < until) {
      cv_.expires_at(until);
      co_await cv_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return try_pop();
  }
  std::optional<E> try_pop() {
    if (items_.empty()) return std::nullopt;
    E e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  std::size_t size() const { return items_.size(); }

  // A sink that pushes into this queue (which must outlive the sink's users).
  EventSink<E> sink() {
    return [q = this->shared_from_this()](E e) { return push_into(q, std::move(e)); };
  }

 private:
  static boost::asio::awaitable<void> push_into(std::shared_ptr<EventQueue> q, E e) {
    q->push(std::move(e));
    co_return;
  }
  std::deque<E> items_;
  boost::asio::steady_timer cv_;
};

}  // namespace tarnbeck::p2p
