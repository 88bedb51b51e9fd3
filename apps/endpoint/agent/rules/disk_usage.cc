#include "apps/endpoint/agent/rules/disk_usage.h"

#include <limits>
#include <vector>

#include "platform/host_metrics.h"

namespace tarnbeck::agent {

std::pair<std::uint64_t, std::uint64_t> disk_usage_totals(std::span<const DiskFigures> disks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  for (const auto& d : disks) {
    const std::uint64_t u =
        d.available_bytes <= d.total_bytes ? d.total_bytes - d.available_bytes : 0;
    used = add(used, u);
    total = add(total, d.total_bytes);
  }
  return {used, total};
}

std::pair<std::uint64_t, std::uint64_t> disk_usage_totals() {
  std::vector<DiskFigures> disks;
  if (auto listed = platform::list_disks(); listed) {
    for (const auto& d : *listed) disks.push_back({d.total, d.available});
  }
  return disk_usage_totals(disks);
}

}  // namespace tarnbeck::agent
