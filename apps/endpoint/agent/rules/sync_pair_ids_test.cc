#include "apps/endpoint/agent/rules/sync_pair_ids.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(SyncPairIdsTest, ReverseLegsShareThePairId) {
  std::set<std::string> ids;
  const std::string legs[] = {"p1", "p1:reverse", ":reverse", "p2"};
  sync_pair_ids_of_legs(legs, ids);
  EXPECT_EQ(ids, (std::set<std::string>{"", "p1", "p2"}));
}

}  // namespace
}  // namespace tarnbeck::agent
