// OVERVIEW: the sync pair ids of sync legs. Pure; thread-safe.
#pragma once

#include <set>
#include <span>
#include <string>

namespace tarnbeck::agent {

// Inserts each leg id with a trailing ":reverse" dropped (both legs give the pair's id).
void sync_pair_ids_of_legs(std::span<const std::string> leg_ids, std::set<std::string>& out);

}  // namespace tarnbeck::agent
