/*
 * Walks one registry through setting, repeating, changing and removing the limit, and compares
 * budget pointers to tell a kept budget from a new one.
 */
#include "core/sync/engine/bandwidth_limit.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

TEST(SyncBandwidthLimitTest, SharedBudgetFollowsTheLimit) {
  // A local registry keeps the process-wide default, and so other tests, out of this one.
  config::GroupRegistry registry;
  EXPECT_TRUE(sync_unthrottled(false, registry));
  EXPECT_FALSE(sync_unthrottled(true, registry));

  set_sync_bandwidth_limit(1'250'000, registry);
  auto first = shared_sync_budget(registry);
  ASSERT_TRUE(first);
  set_sync_bandwidth_limit(1'250'000, registry);  // the same limit keeps the same budget
  // Pointer equality matters here: an equal rate in a new budget would not do.
  EXPECT_EQ(shared_sync_budget(registry), first);
  EXPECT_FALSE(sync_unthrottled(false, registry));

  set_sync_bandwidth_limit(2'500'000, registry);  // a new limit: a new budget
  auto second = shared_sync_budget(registry);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_DOUBLE_EQ(first->rate(), 1'250'000.0);  // a holder keeps the old one
  EXPECT_DOUBLE_EQ(second->rate(), 2'500'000.0);

  set_sync_bandwidth_limit(0, registry);
  EXPECT_FALSE(shared_sync_budget(registry));
  EXPECT_TRUE(sync_unthrottled(false, registry));
  // Sets a limit again so that the absent value has something to remove.
  set_sync_bandwidth_limit(2'500'000, registry);
  set_sync_bandwidth_limit(std::nullopt, registry);
  EXPECT_FALSE(shared_sync_budget(registry));
}

}  // namespace
}  // namespace tarnbeck::sync
