#include "apps/endpoint/agent/rules/share_key_set.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(ShareKeySetTest, DriveLetterKeys) {
  const std::set<std::string> keys = {"C:/"};
  EXPECT_FALSE(missing_from_key_set(keys, "C"));
  EXPECT_TRUE(missing_from_key_set(keys, "D"));
  EXPECT_TRUE(missing_from_key_set(keys, "c"));
}

}  // namespace
}  // namespace tarnbeck::agent
