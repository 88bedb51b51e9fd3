#include "core/config/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::config {
namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

void ProgressHandle::touch() const {
  auto ms = duration_cast<milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  last_progress_ms->store(static_cast<std::uint64_t>(ms < 0 ? 0 : ms), std::memory_order_relaxed);
}

Watchdog::Watchdog(std::chrono::nanoseconds stall_timeout, std::chrono::nanoseconds check_interval)
    : handle_{std::make_shared<std::atomic<std::uint64_t>>(0), std::chrono::steady_clock::now()},
      stall_timeout_(stall_timeout),
      check_interval_(check_interval) {}

bool Watchdog::stalled_at(std::chrono::steady_clock::time_point now) const {
  auto elapsed_ms = duration_cast<milliseconds>(now - handle_.started_at).count();
  auto elapsed = static_cast<std::uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms);
  auto limit = static_cast<std::uint64_t>(duration_cast<milliseconds>(stall_timeout_).count());
  std::uint64_t last = handle_.last_progress_ms->load(std::memory_order_relaxed);
  std::uint64_t idle = elapsed > last ? elapsed - last : 0;
  return idle >= limit;
}

asio::awaitable<void> wait_for_stall(std::shared_ptr<const Watchdog> watchdog) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(watchdog->check_interval());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the race is decided elsewhere
    if (watchdog->stalled_at(std::chrono::steady_clock::now())) co_return;
  }
}

asio::awaitable<bool> run_with_watchdog(asio::awaitable<void> work,
                                        std::shared_ptr<const Watchdog> watchdog) {
  auto watch = wait_for_stall(std::move(watchdog));
  auto race = select(std::move(work), std::move(watch));
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

}  // namespace tarnbeck::config
