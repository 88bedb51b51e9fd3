#include "apps/endpoint/agent/rules/disk_usage.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(DiskUsageTest, SumsAndSaturates) {
  const DiskFigures disks[] = {{100, 40}, {50, 80}, {UINT64_MAX, 0}};
  auto [used, total] = disk_usage_totals(disks);
  EXPECT_EQ(used, UINT64_MAX);  // saturates
  EXPECT_EQ(total, UINT64_MAX);
  const DiskFigures two[] = {{100, 40}, {50, 80}};
  EXPECT_EQ(disk_usage_totals(two), std::make_pair(std::uint64_t{60}, std::uint64_t{150}));
}

TEST(DiskUsageTest, ThisMachineUsesNoMoreThanItHas) {
  auto [used, total] = disk_usage_totals();
  EXPECT_LE(used, total);
}

}  // namespace
}  // namespace tarnbeck::agent
