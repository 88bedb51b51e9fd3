#include "apps/endpoint/agent/rules/inflight_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::agent {
namespace {

TEST(InflightBudgetTest, EnvironmentThenMemory) {
  auto with = [](std::string v) {
    return config::env_from_map({{"TARNBECK_R2_INFLIGHT_BUDGET_MB", v}});
  };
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

}  // namespace
}  // namespace tarnbeck::agent
