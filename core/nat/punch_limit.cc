/*
 * Lets a destination through once its interval has passed and records only allowed punches, so
 * refused calls do not lengthen the wait.
 */
#include "core/nat/punch_limit.h"

namespace tarnbeck::nat {

bool PunchLimit::allow(std::string_view destination, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(destination);
  if (it != last_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= kMaxTracked) {
    // Walks the whole map, but only for a new destination at a full table.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
    if (last_.size() >= kMaxTracked) return false;
  }
  last_.emplace(std::string(destination), now);
  return true;
}

}  // namespace tarnbeck::nat
