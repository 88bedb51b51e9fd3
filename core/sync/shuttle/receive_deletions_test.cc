/*
 * Checks the deletion plan, its counts and its order on manifests built in memory, then runs the
 * two file steps on real directories. The fixture gives each file test an empty root "dest" and a
 * sibling "outside" with one file, so a removal that left the root would show as a missing
 * keep.txt. The cases cover kept directories, links, a path that fails the check and times before
 * 1970.
 */
#include "core/sync/shuttle/receive_deletions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sync/shuttle/receive_paths.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::shuttle {
namespace {
namespace fs = std::filesystem;

CasFile entry(bool is_dir, std::int64_t mtime_ms = 0) {
  CasFile f;
  f.is_dir = is_dir;
  f.mtime_ms = mtime_ms;
  return f;
}

// Leaves a one-byte file; the parent directory has to exist, since a failed open is not reported.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(ReceiveDeletionsTest, PlansOnlyWhatTheBaseDeliveredAndCountsItsFiles) {
  ManifestDiff diff;
  diff.deleted = {"a.txt", "mine.txt", "d/"};
  CasManifest base;
  base.files["a.txt"] = entry(false);
  base.files["d/"] = entry(true);
  base.files["kept.txt"] = entry(false);
  // "mine.txt" is in the diff but not in the base, so it drops out; the other two keep their diff
  // order.
  EXPECT_EQ(plan_deletions(diff, true, &base), (std::vector<std::string>{"a.txt", "d/"}));
  EXPECT_TRUE(plan_deletions(diff, false, &base).empty());
  EXPECT_TRUE(plan_deletions(diff, true, nullptr).empty()) << "a first receive never deletes";

  CasManifest local;
  local.files["d"] = entry(true);
  // "d" is a directory by its entry and "x/" by its slash; "x" and "y" have neither, so two files
  // remain.
  EXPECT_EQ(count_manifest_file_deletions(local, {"d", "x/", "x", "y"}), 2u);
  EXPECT_EQ(count_synced_files(&base), 2u);
  EXPECT_EQ(count_synced_files(nullptr), 0u);
}

TEST(ReceiveDeletionsTest, OrderIsDeepestFirstThenBytesDescending) {
  std::vector<std::string> paths{"a/", "a/x.txt", "a/b/y.txt", "a.txt", "b.txt"};
  sort_deletions(paths);
  // "b.txt", "a/" and "a.txt" tie on depth. Descending bytes put "a/" before "a.txt" because '/'
  // sorts just above '.'.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/y.txt", "a/x.txt", "b.txt", "a/", "a.txt"}));
}

class ApplyDeletionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "dest";
    outside_ = tmp_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    touch(outside_ / "keep.txt");
  }
  testkit::TempDir tmp_;
  fs::path root_, outside_;
};

TEST_F(ApplyDeletionsTest, RemovesDeepestFirstAndPreservesFoldersWithOtherEntries) {
  fs::create_directories(root_ / "gone" / "sub");
  touch(root_ / "gone" / "sub" / "f.txt");
  fs::create_directories(root_ / "kept");
  touch(root_ / "kept" / "f.txt");
  touch(root_ / "kept" / "target_only.txt");
  touch(root_ / "top.txt");
  CasManifest local;
  local.files["gone/"] = entry(true);
  local.files["gone/sub/"] = entry(true);
  local.files["kept/"] = entry(true);
  testkit::LogCapture logs;
  std::uint64_t deleted = 0;
  // Parents are listed before their contents, so "gone/" can only disappear if the function sorts
  // the list itself.
  auto preserved = apply_deletions(
      root_, {"gone/", "gone/sub/", "gone/sub/f.txt", "kept/", "kept/f.txt", "top.txt", "missing"},
      local, deleted);
  ASSERT_TRUE(preserved) << preserved.error().to_string();
  EXPECT_EQ(*preserved, (std::vector<std::string>{"kept/"}));
  // The five are gone/sub/f.txt, gone/sub/, gone/, kept/f.txt and top.txt; "kept/" still holds
  // target_only.txt.
  EXPECT_EQ(deleted, 5u) << "the missing entry is passed over and not counted";
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_FALSE(fs::exists(root_ / "top.txt"));
  EXPECT_TRUE(fs::exists(root_ / "kept" / "target_only.txt"));
  EXPECT_EQ(logs.matching("[Shuttle] Preserving non-empty source-deleted directory").size(), 1u);
}

TEST_F(ApplyDeletionsTest, LinksAreRemovedAsLinksAndNeverFollowed) {
  // Both links lead to the same outside directory: one is crossed on the way to a file, the other
  // is itself the entry to delete.
  fs::create_directory_symlink(outside_, root_ / "dirlink");
  fs::create_directory_symlink(outside_, root_ / "via");
  CasManifest local;
  local.files["dirlink/"] = entry(true);
  std::uint64_t deleted = 0;
  // "via/keep.txt" reaches a file outside only through a link: it is never removed.
  (void)apply_deletions(root_, {"via/keep.txt"}, local, deleted);
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_EQ(deleted, 0u);
  // The slash is trimmed and the entry on disk is a link, so the file branch removes it although
  // the manifest says directory.
  auto again = apply_deletions(root_, {"dirlink/"}, local, deleted);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(fs::is_symlink(root_ / "dirlink"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

TEST_F(ApplyDeletionsTest, InvalidPathStopsTheStepBeforeLaterDeletions) {
  touch(root_ / "a.txt");
  std::uint64_t deleted = 0;
  // The invalid path is the deeper one, so it comes first and nothing after it is deleted.
  auto r = apply_deletions(root_, {"../x/y", "a.txt"}, CasManifest{}, deleted);
  ASSERT_FALSE(r);
  // A match of rfind at position 0 means the text starts with this prefix; the reason after it is
  // left open.
  EXPECT_EQ(r.error().to_string().rfind("invalid manifest path ../x/y: ", 0), 0u)
      << r.error().to_string();
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(deleted, 0u);
}

TEST_F(ApplyDeletionsTest, DirectoryTimesGoOnExistingDirectoriesOnly) {
  fs::create_directories(root_ / "a" / "b");
  // The deeper directory comes first and "gone/" does not exist, which must not fail the call.
  std::vector<std::pair<std::string, CasFile>> dirs{
      {"a/b/", entry(true, 2'000)}, {"a/", entry(true, -1'500)}, {"gone/", entry(true, 5'000)}};
  ASSERT_TRUE(apply_directory_times(root_, dirs));
  auto a = platform::ConfinedDir::open(root_)->entry_status("a");
  ASSERT_TRUE(a);
  // -1500 ms is rounded down to -2 s, and the remaining 500 ms become 500,000,000 ns.
  EXPECT_EQ(a->mtime_sec, -2);
  EXPECT_EQ(a->mtime_nsec, 500'000'000u);
  auto b = platform::ConfinedDir::open(root_ / "a")->entry_status("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->mtime_sec, 2);
  // A path that fails the check is an error here, unlike a missing directory.
  EXPECT_FALSE(apply_directory_times(root_, {{"../up/", entry(true)}}));
}

}  // namespace
}  // namespace tarnbeck::shuttle
