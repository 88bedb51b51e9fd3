/*
 * Runs local deletion and directory creation against real files in a temporary directory. A test
 * writes files below the root, puts entries into an in-memory base snapshot, calls the function
 * and then checks both the returned result and what is left on disk. Order matters: record() scans
 * the tree as it stands, so a file must be written before it is recorded, and an edit counts as a
 * later change only when it comes after.
 */
#include "core/sync/direct/local_apply.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/sync/files/file_checksum.h"
#include "core/sync/files/folder_scan.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class LocalApplyTest : public ::testing::Test {
 protected:
  // The root is a subdirectory of the temporary directory, so a test can put an "outside" folder
  // beside it as the target of a link.
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::create_directories(root_);
  }

  // The base state of |rel| as a scan records it now, optionally with its proof.
  void record(const std::string& rel, bool with_proof) {
    // The assertion ends only this helper, not the calling test. A path the scan does not list
    // adds no entry and raises no failure here.
    Result<ScanResult> scan = scan_folder(root_);
    ASSERT_TRUE(scan);
    for (const auto& e : scan->files) {
      if (e.path != rel) continue;
      FileSyncState state;
      state.size = e.size;
      state.mtime = e.mtime;
      state.mtime_ns = e.mtime_ns;
      state.content_hash = e.content_hash;
      if (with_proof) state.strong_hash = *blake3_file_hex(root_ / rel);
      base_.files[rel] = state;
    }
  }

  testkit::TempDir tmp_;
  fs::path root_;
  SyncSnapshot base_ = new_sync_snapshot("p1");
};

TEST_F(LocalApplyTest, OnlyTheSyncedCopyOfAFileIsDeleted) {
  write_file(root_ / "proved.txt", "same");
  write_file(root_ / "plain.txt", "same");
  write_file(root_ / "edited.txt", "before");
  write_file(root_ / "edited-proved.bin", "before");
  write_file(root_ / "unknown.txt", "never synced");
  record("proved.txt", true);
  record("plain.txt", false);
  record("edited.txt", false);
  record("edited-proved.bin", true);
  // The text grows from 6 to 17 bytes, so the recorded size no longer fits and the refusal does
  // not depend on the resolution of file times.
  write_file(root_ / "edited.txt", "after, and longer");
  // The file itself is untouched, so size and times still match the record. Only the strong hash
  // disagrees, which shows that a recorded proof can refuse a deletion by itself.
  base_.files["edited-proved.bin"].strong_hash = std::string(64, '0');

  struct Case {
    std::string path;
    LocalDeleteKind kind;
    std::string text;
  };
  // The last three rows differ in why there is nothing to delete: a file on disk without a base
  // entry is refused, a path with neither is merely absent, and a path that climbs out of the root
  // is invalid.
  const Case cases[] = {
      {"proved.txt", LocalDeleteKind::kRemoved, ""},
      {"plain.txt", LocalDeleteKind::kRemoved, ""},
      {"edited.txt", LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)},
      {"edited-proved.bin", LocalDeleteKind::kRefused, std::string(kChangedSinceSyncReason)},
      {"unknown.txt", LocalDeleteKind::kRefused, std::string(kNotInBaseReason)},
      {"missing.txt", LocalDeleteKind::kAbsent, ""},
      {"../escape", LocalDeleteKind::kInvalid, "Invalid sync path component in ../escape"},
  };
  for (const Case& c : cases) {
    LocalDeleteResult result = delete_local_entry(root_, c.path, base_);
    EXPECT_EQ(result.kind, c.kind) << c.path << ": " << result.text;
    EXPECT_EQ(result.text, c.text) << c.path;
  }
  EXPECT_FALSE(fs::exists(root_ / "proved.txt"));
  EXPECT_FALSE(fs::exists(root_ / "plain.txt"));
  EXPECT_TRUE(fs::exists(root_ / "edited.txt"));
  EXPECT_TRUE(fs::exists(root_ / "edited-proved.bin"));
  EXPECT_TRUE(fs::exists(root_ / "unknown.txt"));
}

TEST_F(LocalApplyTest, DirectoriesGoOnlyWhenEmptyAndLinksAreNeverFollowed) {
  write_file(root_ / "full" / "keep.txt", "x");
  fs::create_directories(root_ / "empty");
  write_file(tmp_ / "outside" / "victim.txt", "outside");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "link");
  // With an entry for this path, a refusal cannot come merely from the path being unknown to the
  // base.
  base_.files["link/victim.txt"] = FileSyncState{};

  // Neither directory has a base entry; what decides between removal and preservation here is
  // whether the directory holds anything.
  EXPECT_EQ(delete_local_entry(root_, "empty", base_).kind, LocalDeleteKind::kRemoved);
  EXPECT_EQ(delete_local_entry(root_, "full", base_).kind, LocalDeleteKind::kPreserved);
  const LocalDeleteResult through_link = delete_local_entry(root_, "link/victim.txt", base_);
  // Only removal is ruled out, so the exact kind is left open; the untouched file outside is the
  // real condition.
  EXPECT_NE(through_link.kind, LocalDeleteKind::kRemoved) << through_link.text;
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "victim.txt"));
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(fs::exists(root_ / "full" / "keep.txt"));
}

TEST_F(LocalApplyTest, MakeSyncDirCreatesParentsButNotThroughLinks) {
  ASSERT_TRUE(make_sync_dir(root_, "a/b/c"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_TRUE(make_sync_dir(root_, "a/b"));  // existing: no error
  fs::create_directories(tmp_ / "outside");
  fs::create_directory_symlink(tmp_ / "outside", root_ / "link");
  // The link leads to an existing directory, so a plain recursive create would succeed and leave x
  // outside the root.
  EXPECT_FALSE(make_sync_dir(root_, "link/x"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "x"));
  Result<void> bad = make_sync_dir(root_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Errc::kInvalidInput);
}

}  // namespace
}  // namespace tarnbeck::sync
