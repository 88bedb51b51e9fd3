// OVERVIEW: the one shared bandwidth limit of all sync transfers. It is the agent-wide group
// budget of core/config/rate_limiter.h (the heartbeat sets it): sync limiters join it as
// members and share it fairly, and a limiter keeps the budget it joined when the limit changes.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/config/rate_limiter.h"

namespace tarnbeck::sync {

// Absent or 0: no shared limit. The same rate as the current budget keeps that budget (running
// limiters keep their state); any other rate installs a new budget.
void set_sync_bandwidth_limit(std::optional<std::uint64_t> bytes_per_sec,
                              config::GroupRegistry& registry = config::process_group_registry());

// The current shared budget, or null.
std::shared_ptr<config::GroupBudget> shared_sync_budget(
    const config::GroupRegistry& registry = config::process_group_registry());

// False when the caller has a limit of its own; otherwise true exactly when no shared budget is
// set.
bool sync_unthrottled(bool own_limit_set,
                      const config::GroupRegistry& registry = config::process_group_registry());

}  // namespace tarnbeck::sync
