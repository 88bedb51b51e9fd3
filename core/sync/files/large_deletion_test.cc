/*
 * Pins both edges of the large-deletion rule, its overflow case, and the counting of files among
 * planned paths.
 */
#include "core/sync/files/large_deletion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace tarnbeck::sync {
namespace {

TEST(LargeDeletionTest, NeedsTwentyFilesAndHalfOfTheSyncedOnes) {
  struct Case {
    std::uint64_t planned;
    std::uint64_t synced;
    bool large;
  };
  // With 20 planned, 40 synced is exactly half and 41 is just past it; 19 fails the minimum even
  // with nothing synced.
  const Case cases[] = {
      {19, 0, false},
      {20, 40, true},
      {20, 41, false},
      {20, 0, true},
      {0, 0, false},
      {std::uint64_t{1} << 63, ~std::uint64_t{0}, true},
      {~std::uint64_t{0}, ~std::uint64_t{0}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_large_deletion(c.planned, c.synced), c.large) << c.planned << " of " << c.synced;
  }
}

TEST(LargeDeletionTest, CountsOnlyWhatThePredicateCallsFiles) {
  // std::less<> lets contains take a string_view without building a string.
  const std::set<std::string, std::less<>> dirs{"a", "a/b"};
  auto is_dir = [&dirs](std::string_view p) { return dirs.contains(p); };
  EXPECT_EQ(count_file_deletions({"a", "a/b", "a/b/c", "x"}, is_dir), 2u);
  EXPECT_EQ(count_file_deletions({}, is_dir), 0u);
}

}  // namespace
}  // namespace tarnbeck::sync
