// OVERVIEW: the machine's disk usage as one (used, total) pair. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace tarnbeck::agent {

struct DiskFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// (used, total) summed over |disks|; used = total - available (0 when available exceeds total);
// both sums saturate at the largest 64-bit value.
std::pair<std::uint64_t, std::uint64_t> disk_usage_totals(std::span<const DiskFigures> disks);
// The same over the machine's disks (platform::list_disks: every block device mounted from
// "/dev/...", its first mount), with fresh figures; (0, 0) when the mount table cannot be read.
std::pair<std::uint64_t, std::uint64_t> disk_usage_totals();

}  // namespace tarnbeck::agent
