/*
 * Maps an optional rate to the registry's on/off flag and rate, and reads the current budget back.
 */
#include "core/sync/engine/bandwidth_limit.h"

#include <chrono>

namespace tarnbeck::sync {

void set_sync_bandwidth_limit(std::optional<std::uint64_t> bytes_per_sec,
                              config::GroupRegistry& registry) {
  const std::uint64_t rate = bytes_per_sec.value_or(0);
  registry.set_limit(rate > 0, rate, std::chrono::steady_clock::now());
}

std::shared_ptr<config::GroupBudget> shared_sync_budget(const config::GroupRegistry& registry) {
  return registry.current();
}

bool sync_unthrottled(bool own_limit_set, const config::GroupRegistry& registry) {
  // A limit of the caller's own settles the answer before the registry is consulted.
  if (own_limit_set) return false;
  return registry.current() == nullptr;
}

}  // namespace tarnbeck::sync
