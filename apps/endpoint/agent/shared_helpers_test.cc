#include "apps/endpoint/agent/shared_helpers.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(SharedHelpersTest, InflightBudget) {
  auto with = [](std::string v) { return config::env_from_map({{"TARNBECK_R2_INFLIGHT_BUDGET_MB", v}}); };
  EXPECT_EQ(r2_inflight_budget_mb(8192, with(" 64 ")), 67108864u);
  EXPECT_EQ(r2_inflight_budget_mb(8192, with("+64")), 67108864u);
  for (const char* bad : {"0", "-5", "abc", "", "+", "99999999999999999999999"}) {
    EXPECT_EQ(r2_inflight_budget_mb(8192, with(bad)), 536870912u) << bad;
  }
  const auto none = config::env_from_map({});
  EXPECT_EQ(r2_inflight_budget_mb(4095, none), 268435456u);
  EXPECT_EQ(r2_inflight_budget_mb(4096, none), 536870912u);
  EXPECT_EQ(r2_inflight_budget_mb(16384, none), 536870912u);
  EXPECT_EQ(r2_inflight_budget_mb(16385, none), 1073741824u);
  EXPECT_EQ(r2_inflight_budget_mb(8192, with("18446744073709551615")), UINT64_MAX);
}

TEST(SharedHelpersTest, DiskUsageAndProgress) {
  const DiskFigures disks[] = {{100, 40}, {50, 80}, {UINT64_MAX, 0}};
  auto [used, total] = disk_usage_totals(disks);
  EXPECT_EQ(used, UINT64_MAX);  // saturates
  EXPECT_EQ(total, UINT64_MAX);
  const DiskFigures two[] = {{100, 40}, {50, 80}};
  EXPECT_EQ(disk_usage_totals(two), std::make_pair(std::uint64_t{60}, std::uint64_t{150}));

  EXPECT_EQ(chunk_progress_bytes(1000, 40, 10), 250u);
  EXPECT_EQ(chunk_progress_bytes(1000, 0, 10), 0u);
  EXPECT_EQ(chunk_progress_bytes(1000, 10, 20), 1000u);  // never more than the total
  EXPECT_EQ(chunk_progress_bytes(UINT64_MAX, 3, 2), UINT64_MAX / 3 * 2);
}

TEST(SharedHelpersTest, TextRules) {
  EXPECT_EQ(nas_kind_name(NasKind::kSynology), "synology");
  std::set<std::string> ids;
  const std::string legs[] = {"p1", "p1:reverse", ":reverse", "p2"};
  sync_pair_ids_of_legs(legs, ids);
  EXPECT_EQ(ids, (std::set<std::string>{"", "p1", "p2"}));

  EXPECT_EQ(drop_private_key_lines("a\n-----BEGIN PRIVATE KEY-----\nb"), "a\nb");
  EXPECT_EQ(drop_private_key_lines("a\nb\n"), "a\nb\n");
  EXPECT_FALSE(line_has_no_private_key("x PRIVATE KEY y"));
  EXPECT_TRUE(line_has_no_private_key("private key"));

  const std::set<std::string> keys = {"C:/"};
  EXPECT_FALSE(missing_from_key_set(keys, "C"));
  EXPECT_TRUE(missing_from_key_set(keys, "D"));
  EXPECT_TRUE(missing_from_key_set(keys, "c"));
}

}  // namespace
}  // namespace tarnbeck::agent
