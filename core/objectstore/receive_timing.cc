/*
 * Supplies the real time source of a receive, with each pause on an Asio steady timer that lives
 * in its own coroutine's frame.
 */
#include "core/objectstore/receive_timing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::objectstore {

namespace asio = boost::asio;

asio::awaitable<void> steady_sleep(std::chrono::milliseconds d) {
  // The wait's error code comes back as a value and is dropped, so a cancelled timer ends the
  // sleep early without throwing.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> steady_wait_until(SteadyTime due) {
  // An instant already past completes without delay.
  asio::steady_timer timer(co_await asio::this_coro::executor, due);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

ReceiveTiming real_receive_timing() {
  ReceiveTiming t;
  t.clock = &real_clock();
  t.sleep = [](std::chrono::milliseconds d) { return steady_sleep(d); };
  t.wait_until = [](SteadyTime due) { return steady_wait_until(due); };
  return t;
}

}  // namespace tarnbeck::objectstore
