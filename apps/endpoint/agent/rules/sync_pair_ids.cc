#include "apps/endpoint/agent/rules/sync_pair_ids.h"

#include <string_view>

namespace tarnbeck::agent {

void sync_pair_ids_of_legs(std::span<const std::string> leg_ids, std::set<std::string>& out) {
  constexpr std::string_view kReverse = ":reverse";
  for (const auto& id : leg_ids) {
    std::string_view v = id;
    if (v.size() >= kReverse.size() && v.ends_with(kReverse)) v.remove_suffix(kReverse.size());
    out.insert(std::string(v));
  }
}

}  // namespace tarnbeck::agent
