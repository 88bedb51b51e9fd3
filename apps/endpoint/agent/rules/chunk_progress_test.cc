#include "apps/endpoint/agent/rules/chunk_progress.h"

#include <gtest/gtest.h>

namespace tarnbeck::agent {
namespace {

TEST(ChunkProgressTest, ProportionalAndCapped) {
  EXPECT_EQ(chunk_progress_bytes(1000, 40, 10), 250u);
  EXPECT_EQ(chunk_progress_bytes(1000, 0, 10), 0u);
  EXPECT_EQ(chunk_progress_bytes(1000, 10, 20), 1000u);  // never more than the total
  EXPECT_EQ(chunk_progress_bytes(UINT64_MAX, 3, 2), UINT64_MAX / 3 * 2);
}

}  // namespace
}  // namespace tarnbeck::agent
