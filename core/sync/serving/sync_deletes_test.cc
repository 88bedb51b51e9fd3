/*
 * Runs the deletes on real temporary directories and checks the counts, the log lines and what is
 * left on disk. The tests cover the order of removal with a directory that must be kept, paths
 * that lead out of the share, and the sorting of removal errors. The boundary test first asks the
 * resolver about each path, then runs a real delete to show that files outside survive.
 */
#include "core/sync/serving/sync_deletes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/access_checks_for_testing.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(SyncDeletes, DeepestFirstKeepingNonEmptyDirectories) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "share";
  touch(root / "a" / "b" / "c.txt");
  touch(root / "a" / "target-only.txt");
  touch(root / "e" / "f.txt");
  testkit::LogCapture log;
  // Parents are listed before their contents on purpose. Sorted by depth, c.txt goes first, then
  // "a/b" and "e/f.txt", then "a", "e" and "gone.txt".
  DeleteSummary s = delete_sync_paths(root, {"a", "a/b", "e", "a/b/c.txt", "e/f.txt", "gone.txt"});
  // Four entries are removed, "a" is kept because of target-only.txt, and "gone.txt" was never
  // there: 4 + 1 + 1 = 6.
  EXPECT_EQ(s.deleted_count, 6u);
  EXPECT_EQ(s.preserved_paths, std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  EXPECT_FALSE(fs::exists(root / "e"));
  EXPECT_TRUE(fs::exists(root / "a" / "target-only.txt"));
  EXPECT_EQ(log.matching("[FolderSync] Preserving non-empty source-deleted directory a because it "
                         "contains target-only entries")
                .size(),
            1u);
}

TEST(SyncDeletes, NothingLeavesTheShare) {
  testkit::TempDir tmp;
  const fs::path root = tmp / "share";
  touch(root / "keep.txt");
  touch(tmp / "outside" / "secret.txt");
  // The name begins with "share", so a boundary check that compared plain text prefixes would take
  // this folder for part of the share.
  touch(tmp / "share-sibling" / "x.txt");
  fs::create_symlink(tmp / "outside" / "secret.txt", root / "link-out");
  fs::create_directory_symlink(tmp / "outside", root / "dir-out");
  fs::create_directory_symlink(tmp / "share-sibling", root / "sibling");
  fs::create_symlink(root / "keep.txt", root / "link-in");
  struct Case {
    const char* path;
    const char* refusal;  // nullptr: resolves
  } cases[] = {
      {"link-out", "Delete path resolves outside Share boundary"},
      {"dir-out/secret.txt", "Delete path resolves outside Share boundary"},
      {"sibling/x.txt", "Delete path resolves outside Share boundary"},
      {"../outside/secret.txt", "Invalid sync path component in ../outside/secret.txt"},
      {"link-in", nullptr},
      {"missing/file", nullptr},
      // Nothing there, but below a link that leads out of the share: not "already gone".
      {"dir-out/missing.txt", "Path is outside Share boundary"},
      {"dir-out/deeper/missing.txt", "Path is outside Share boundary"},
  };
  for (const Case& c : cases) {
    Result<fs::path> got = resolve_sync_delete_path(root, c.path);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message, c.refusal) << c.path;
    }
  }
  testkit::LogCapture log;
  DeleteSummary s =
      delete_sync_paths(root, {"link-out", "dir-out/secret.txt", "../outside/secret.txt",
                               "dir-out/missing.txt", "link-in", "missing/file"});
  // Only the link inside, itself, not its target, and the path that is gone inside the share.
  EXPECT_EQ(s.deleted_count, 2u);
  // The four refused paths add nothing to the count and must leave the files outside as they were.
  EXPECT_TRUE(fs::exists(tmp / "outside" / "secret.txt"));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  // is_symlink looks at the entry itself, so this shows the link is gone while keep.txt, its
  // target, remains.
  EXPECT_FALSE(fs::is_symlink(root / "link-in"));
  EXPECT_EQ(log.matching("[FolderSync] Path validation failed for delete link-out: Delete path "
                         "resolves outside Share boundary")
                .size(),
            1u);
}

TEST(SyncDeletes, ClassifiesRemovalErrorsByKind) {
  testkit::TempDir tmp;
  touch(tmp / "full" / "x");
  fs::create_directories(tmp / "locked" / "inner");
  // Removing "inner" needs write permission on its parent, which is taken away here.
  fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  DeleteSummary s;
  {
    platform::EnforcedAccessChecks checks;
    s = delete_sync_paths(tmp.path(), {"full", "locked/inner"});
  }
  // Gives the permission back so that the temporary directory can be cleaned up.
  fs::permissions(tmp / "locked", fs::perms::owner_all);
  EXPECT_EQ(s.deleted_count, 1u);  // "full" kept as preserved; the refused removal not counted
  EXPECT_EQ(s.preserved_paths, std::vector<std::string>{"full"});
  EXPECT_TRUE(fs::exists(tmp / "locked" / "inner"));
  // Calls the classifier directly for kinds the deletes above do not produce.
  EXPECT_EQ(classify_delete_result(ok()), DeleteOutcome::kRemoved);
  EXPECT_EQ(classify_delete_result(Error(Errc::kNotFound, "gone")), DeleteOutcome::kAlreadyAbsent);
  EXPECT_EQ(classify_delete_result(Error(Errc::kIo, "other")), DeleteOutcome::kRemoveFailed);
}

}  // namespace
}  // namespace tarnbeck::sync
