// OVERVIEW: the time source of an object-store receive: a clock for instants and a sleep for
// pauses, both replaceable so tests step time by hand instead of waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "core/base/clock.h"

namespace tarnbeck::objectstore {

struct ReceiveTiming {
  const Clock* clock = nullptr;  // never null once built
  // Resumes the caller after |d| (on the caller's executor).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds d)> sleep;
  // Resumes the caller once |clock| has reached |due| (on the caller's executor); ends early,
  // without effect, when its operation is cancelled. Unset: the receive runs no periodic work.
  std::function<boost::asio::awaitable<void>(SteadyTime due)> wait_until;

  SteadyTime now() const { return clock->steady_now(); }
};

// The real clock and a steady timer on the awaiting coroutine's executor.
ReceiveTiming real_receive_timing();

// A steady-timer sleep on the awaiting coroutine's executor.
boost::asio::awaitable<void> steady_sleep(std::chrono::milliseconds d);

// A steady timer on the awaiting coroutine's executor that expires when the real clock reaches
// |due|.
boost::asio::awaitable<void> steady_wait_until(SteadyTime due);

}  // namespace tarnbeck::objectstore
