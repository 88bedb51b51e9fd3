#include "apps/endpoint/agent/rules/private_key_lines.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(PrivateKeyLinesTest, DropsOnlyKeyLines) {
  EXPECT_EQ(drop_private_key_lines("a\n-----BEGIN PRIVATE KEY-----\nb"), "a\nb");
  EXPECT_EQ(drop_private_key_lines("a\nb\n"), "a\nb\n");
  EXPECT_FALSE(line_has_no_private_key("x PRIVATE KEY y"));
  EXPECT_TRUE(line_has_no_private_key("private key"));
}

}  // namespace
}  // namespace tarnbeck::agent
