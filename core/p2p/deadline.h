// Deadline: runs an action if a piece of work has not finished in time. The work calls cancel()
// when it is done; the action (typically resetting the stream the work waits on) runs at most
// once, on |executor|, and never after cancel(). Create, cancel and destroy on that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/base/async/spawn.h"

namespace tarnbeck::p2p {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration after,
           std::function<void()> on_expire)
      : state_(std::make_shared<State>(executor, std::move(on_expire))) {
    state_->timer.expires_after(after);
    spawn_detached(executor, watch(state_), "deadline");
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { cancel(); }

  void cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->on_expire = nullptr;
    state_->timer.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::function<void()> f)
        : timer(ex), on_expire(std::move(f)) {}
    boost::asio::steady_timer timer;
    std::function<void()> on_expire;
    bool cancelled = false;
    bool expired = false;
  };
  static boost::asio::awaitable<void> watch(std::shared_ptr<State> s) {
    co_await s->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (s->cancelled) co_return;
    s->expired = true;
    auto f = std::move(s->on_expire);
    if (f) f();
  }
  std::shared_ptr<State> state_;
};

}  // namespace tarnbeck::p2p
