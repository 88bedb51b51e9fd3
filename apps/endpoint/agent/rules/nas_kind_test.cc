#include "apps/endpoint/agent/rules/nas_kind.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(NasKindTest, Name) { EXPECT_EQ(nas_kind_name(NasKind::kSynology), "synology"); }

}  // namespace
}  // namespace tarnbeck::agent
