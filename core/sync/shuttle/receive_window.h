// A window of receive tasks (pack fetches, chunk prefetches, file assemblies): at most |window|
// run at once, each result is folded as soon as its task ends, and the freed slot takes the
// next task at once, so one slow task never holds back the rest.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/base/result.h"

namespace tarnbeck::shuttle {

namespace detail {

// Runs |work| and then posts |index| on |done|, however it ends (value, error, abort, throw).
template <class T>
boost::asio::awaitable<Result<T>> signal_when_done(boost::asio::awaitable<Result<T>> work,
                                                   std::shared_ptr<Channel<std::size_t>> done,
                                                   std::size_t index) {
  struct Signal {
    std::shared_ptr<Channel<std::size_t>> done;
    std::size_t index;
    ~Signal() { done->try_send(index); }
  } signal{std::move(done), index};
  co_return co_await std::move(work);
}

}  // namespace detail

// Starts make(i) for i in [0, count), at most |window| (at least 1) at once, and calls
// fold(i, value) for each in the order they finish. The first error ends it: the tasks still
// running are stopped and waited for (they may borrow the caller's state), then it returns.
template <class T, class Make, class Fold>
boost::asio::awaitable<Result<void>> run_receive_window(std::size_t count, std::size_t window,
                                                        Make make, Fold fold) {
  auto ex = co_await boost::asio::this_coro::executor;
  window = std::max<std::size_t>(window, 1);
  // Each task posts once and a slot is refilled only after its post was taken: never full.
  auto done = std::make_shared<Channel<std::size_t>>(window);
  std::map<std::size_t, TaskHandle<T>> inflight;
  std::size_t next = 0;
  Result<void> outcome = ok();
  while (next < count || !inflight.empty()) {
    while (inflight.size() < window && next < count) {
      auto handle =
          spawn_task(ex, detail::signal_when_done<T>(make(next), done, next), "shuttle receive");
      handle.set_abort_on_drop(true);
      inflight.emplace(next, std::move(handle));
      ++next;
    }
    auto finished = co_await done->receive();
    if (!finished) {
      outcome = std::move(finished).error();
      break;
    }
    auto node = inflight.extract(*finished);
    auto r = co_await node.mapped().join();
    if (!r) {
      outcome = std::move(r).error();
      break;
    }
    fold(*finished, std::move(*r));
  }
  if (!outcome) {
    for (auto& [i, h] : inflight) h.abort();
    for (auto& [i, h] : inflight) (void)co_await h.join();
  }
  co_return outcome;
}

}  // namespace tarnbeck::shuttle
