// OVERVIEW: PunchLimit, a per-destination rate limit for punch traffic: however many sessions,
// offers or Initiates name an address, it gets at most one punch per interval, so a peer cannot
// turn this endpoint into a source of traffic toward a third party.
//
//   PunchLimit limit(std::chrono::seconds(3));
//   if (limit.allow("203.0.113.7:4000", clock.steady_now())) punch(...);
//
// Memory stays bounded: at most kMaxTracked destinations are remembered; when the table is full,
// those whose interval has passed are forgotten first, and a destination that finds no room is
// refused until there is.
//
// Threading: safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace tarnbeck::nat {

class PunchLimit {
 public:
  static constexpr std::size_t kMaxTracked = 4096;

  explicit PunchLimit(std::chrono::milliseconds interval) : interval_(interval) {}

  // True, and the punch counted, when |destination| had none within the interval before |now|.
  bool allow(std::string_view destination, SteadyTime now);

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::map<std::string, SteadyTime, std::less<>> last_;  // guarded by mu_
};

}  // namespace tarnbeck::nat
