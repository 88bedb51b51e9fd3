#include "apps/endpoint/agent/daemon/daemon_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <string>

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr double kMaxScale = 100000.0;
}

DaemonClock::DaemonClock(double scale)
    : scale_(scale >= 1.0 ? scale : 1.0), origin_(std::chrono::steady_clock::now()) {}

DaemonClock DaemonClock::from_env(const config::EnvLookup& env) {
  auto text = env("TARNBECK_DAEMON_TIME_SCALE");
  if (!text || text->empty()) return DaemonClock();
  double value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || !(value >= 1.0) || value > kMaxScale) {
    return DaemonClock();
  }
  return DaemonClock(value);
}

DaemonClock DaemonClock::from_env() { return from_env(config::process_env()); }

DaemonClock::time_point DaemonClock::now() const {
  const auto real_now = std::chrono::steady_clock::now();
  if (scale_ == 1.0) return real_now;
  const auto elapsed = std::chrono::duration<double, std::nano>(real_now - origin_);
  return origin_ + std::chrono::duration_cast<duration>(elapsed * scale_);
}

DaemonClock::duration DaemonClock::real(duration d) const {
  if (scale_ == 1.0) return d;
  return std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(d) / scale_);
}

asio::awaitable<void> DaemonClock::wait(duration d) const {
  asio::steady_timer timer(co_await asio::this_coro::executor, real(d));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace tarnbeck::agent
