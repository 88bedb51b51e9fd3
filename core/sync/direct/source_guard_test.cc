/*
 * Covers the mount check, the stored mount record and the empty-scan check. The two checks run on
 * snapshots built in memory, while the record test writes to a temporary directory and loads the
 * snapshot back after each step. In that test every step builds on the state left by the one
 * before.
 */
#include "core/sync/direct/source_guard.h"

#include <gtest/gtest.h>

#include "core/sync/files/snapshot_store.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

TEST(SourceGuardTest, OnlyARootRecordedAsMountedThatIsNowPlainIsRefused) {
  SyncSnapshot base = new_sync_snapshot("p1");
  base.source_root_path = "/srv/share";
  base.source_root_is_mount = true;
  struct Case {
    std::string path;
    SourceMountState now;
    bool refused;
  };
  // Only the first row meets all three conditions: same path, recorded as mounted, plain now. Each
  // other row breaks exactly one of them.
  const Case cases[] = {
      {"/srv/share", SourceMountState::kPlainDirectory, true},
      {"/srv/share", SourceMountState::kUndetermined, false},
      {"/srv/share", SourceMountState::kMounted, false},
      {"/srv/other", SourceMountState::kPlainDirectory, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_source_mount(base, c.path, c.now).has_value(), c.refused) << c.path;
  }
  EXPECT_EQ(*check_source_mount(base, "/srv/share", SourceMountState::kPlainDirectory),
            "[code:source_unavailable] Source path /srv/share was a mounted volume at the last "
            "sync but is a plain directory now — the share is unmounted or its encrypted folder "
            "is locked. Refusing to sync until it is mounted again, because its empty contents "
            "would be applied as deletions.");
  // A root that was plain at the last sync is expected to be plain now, so the same call no longer
  // refuses.
  base.source_root_is_mount = false;
  EXPECT_FALSE(check_source_mount(base, "/srv/share", SourceMountState::kPlainDirectory));
}

TEST(SourceGuardTest, RecordingKeepsTheLastDeterminedState) {
  testkit::TempDir tmp;
  const auto dir = tmp / "sync";
  ASSERT_TRUE(record_source_mount_state(dir, "p1", "/srv/share", SourceMountState::kMounted));
  SyncSnapshot seen = load_sync_snapshot(dir, "p1");
  EXPECT_EQ(seen.source_root_path, "/srv/share");
  EXPECT_EQ(seen.source_root_is_mount, true);
  // An undetermined answer succeeds but must leave the stored true in place; otherwise one failed
  // probe would disarm the check.
  ASSERT_TRUE(record_source_mount_state(dir, "p1", "/srv/share", SourceMountState::kUndetermined));
  EXPECT_EQ(load_sync_snapshot(dir, "p1").source_root_is_mount, true);
  ASSERT_TRUE(
      record_source_mount_state(dir, "p1", "/srv/share", SourceMountState::kPlainDirectory));
  // A determined plain state does replace the record, so callers must run the check before they
  // record.
  EXPECT_EQ(load_sync_snapshot(dir, "p1").source_root_is_mount, false);
  // The leg name is a path that climbs out of the state directory, and the error of the snapshot
  // store reaches the caller.
  EXPECT_FALSE(record_source_mount_state(dir, "../bad", "/x", SourceMountState::kMounted));
}

TEST(SourceGuardTest, AnEmptyScanAgainstABaseWithFilesIsRefused) {
  SyncSnapshot base = new_sync_snapshot("p1");
  protocols::FileMetadata dir;
  dir.path = "docs";
  dir.is_dir = true;
  protocols::FileMetadata file;
  file.path = "docs/a.txt";
  file.size = 1;
  // With no files in the base there is nothing that could be deleted, so an empty scan passes.
  EXPECT_FALSE(check_source_not_emptied(base, {}, "/srv/share"));
  // Default states are enough, because the check uses only the number of entries, which is the 2
  // in the expected text.
  base.files["docs/a.txt"] = FileSyncState{};
  base.files["b.txt"] = FileSyncState{};
  const std::optional<std::string> refused = check_source_not_emptied(base, {dir}, "/srv/share");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(
      refused->starts_with("[code:source_empty] Source path /srv/share holds no files, "
                           "but 2 file(s) were in step at the last sync."))
      << *refused;
  // One file is enough to pass, even though b.txt is missing from the scan; single deletions are
  // not this check's concern.
  EXPECT_FALSE(check_source_not_emptied(base, {dir, file}, "/srv/share"));
}

}  // namespace
}  // namespace tarnbeck::sync
