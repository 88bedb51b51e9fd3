/*
 * Runs commits against a temporary state folder and compares the snapshot read back from disk with
 * hand-built entries. The helpers make scan entries and the snapshot states that match them, so a
 * test states which version of a file, which sync time and which proof must survive. One large
 * case covers how the path lists interact; the others deal with proofs and refused leg ids.
 */
#include "core/sync/files/snapshot_commit.h"

#include <gtest/gtest.h>

#include "core/sync/files/snapshot_store.h"
#include "testing/temp_dir.h"

namespace tarnbeck::sync {
namespace {

namespace fs = std::filesystem;

// Differs from the small synced_at values in the bases (5, 6, 7), so an entry's time shows whether
// it was renewed or restored.
constexpr std::uint64_t kNow = 1'700'000'000;

protocols::FileMetadata file(std::string path, std::uint64_t size, std::int64_t ns,
                             std::string hash) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.size = size;
  // Whole seconds are derived from the nanoseconds: 5'000'000'001 gives 5.
  m.mtime = ns / 1'000'000'000;
  m.mtime_ns = ns;
  m.content_hash = std::move(hash);
  return m;
}

protocols::FileMetadata dir(std::string path) {
  protocols::FileMetadata m;
  m.path = std::move(path);
  m.is_dir = true;
  return m;
}

FileSyncState state_of(const protocols::FileMetadata& m, std::uint64_t synced_at,
                       std::optional<std::string> strong = std::nullopt) {
  FileSyncState s;
  s.size = m.size;
  s.mtime = m.mtime;
  s.mtime_ns = m.mtime_ns;
  s.content_hash = m.content_hash;
  s.synced_at = synced_at;
  s.strong_hash = std::move(strong);
  return s;
}

class SnapshotCommitTest : public ::testing::Test {
 protected:
  SyncSnapshot commit_and_load(const SnapshotCommit& c) {
    Result<void> r = commit_sync_snapshot(dir_, c, kNow);
    EXPECT_TRUE(r) << r.error().to_string();
    return load_sync_snapshot(dir_, c.leg_id);
  }
  testkit::TempDir tmp_;
  fs::path dir_ = tmp_ / "sync";
};

TEST_F(SnapshotCommitTest, SendsDeletesAndCarryOver) {
  const auto unchanged = file("keep.txt", 10, 5'000'000'001, "h1");
  const auto sent_ok = file("sent-ok.txt", 11, 6'000'000'001, "h2");
  const auto sent_failed_old = file("sent-failed.txt", 12, 7'000'000'001, "h3");
  // The same path as the entry above with new size, time and hash: the scans see this version, but
  // the unconfirmed send must bring the old one back.
  const auto sent_failed_new = file("sent-failed.txt", 99, 8'000'000'001, "h3b");
  const auto sent_failed_unknown = file("new-failed.txt", 13, 9'000'000'001, "h4");
  const auto appeared = file("appeared.txt", 1, 9'000'000'001, "h5");
  const auto del_failed = file("del-failed.txt", 3, 4'000'000'001, "h6");

  SnapshotCommit c;
  c.leg_id = "pair";
  c.base = new_sync_snapshot("pair");
  c.base.files["keep.txt"] = state_of(unchanged, 5);
  c.base.files["sent-failed.txt"] = state_of(sent_failed_old, 6);
  c.base.files["del-failed.txt"] = state_of(del_failed, 7);
  c.base.dirs = {"gone-dir", "kept-dir", "q"};
  c.first_scan = {unchanged,       sent_ok,
                  sent_failed_new, sent_failed_unknown,
                  dir("q"),        file("q/a", 1, 1'000'000'001, "qa"),
                  dir("qq"),       file("qq/b", 1, 1'000'000'001, "qb")};
  c.final_scan = c.first_scan;
  // Present only in the final scan, as a file created during the run would be. It must stay out of
  // the base so that the next run treats it as new.
  c.final_scan.push_back(appeared);
  c.sent_paths = {"sent-ok.txt", "sent-failed.txt", "new-failed.txt"};
  c.confirmed_paths = {"sent-ok.txt"};
  c.transfer_hashes = {{"sent-ok.txt", std::string(64, 'e')}};
  // "gone-dir" is listed twice to check that it is restored only once.
  c.unapplied_target_deletes = {"del-failed.txt", "gone-dir", "gone-dir"};
  c.preserved_target_dirs = {"kept-dir"};
  c.carryover_paths = {"q"};

  SyncSnapshot got = commit_and_load(c);
  EXPECT_EQ(got.last_synced_at, kNow);
  EXPECT_EQ(got.files["keep.txt"], state_of(unchanged, kNow));
  EXPECT_EQ(got.files["sent-ok.txt"], state_of(sent_ok, kNow, std::string(64, 'e')));
  EXPECT_EQ(got.files["sent-failed.txt"], state_of(sent_failed_old, 6));  // old state, old time
  EXPECT_EQ(got.files["del-failed.txt"], state_of(del_failed, 7));
  EXPECT_FALSE(got.files.contains("new-failed.txt"));
  EXPECT_FALSE(got.files.contains("appeared.txt"));
  EXPECT_FALSE(got.files.contains("q/a"));
  EXPECT_TRUE(got.files.contains("qq/b"));  // a sibling whose name extends "q" stays
  // "qq" comes from the scan and the other two are appended from the base in the order of the
  // passes; "q" is gone as carry-over.
  EXPECT_EQ(got.dirs, (std::vector<std::string>{"qq", "gone-dir", "kept-dir"}));
}

TEST_F(SnapshotCommitTest, ProofsSurviveOnlyUnchangedContent) {
  const auto same = file("same", 70000, 5'000'000'001, "h");
  struct Case {
    const char* name;
    protocols::FileMetadata now;
    bool keeps;
  } cases[] = {
      {"same", same, true},
      {"other-second-only",
       [&] {
         auto m = same;
         m.mtime += 1;
         return m;
       }(),
       true},
      {"other-size",
       [&] {
         auto m = same;
         m.size += 1;
         return m;
       }(),
       false},
      {"other-hash",
       [&] {
         auto m = same;
         m.content_hash = "x";
         return m;
       }(),
       false},
      {"other-ns",
       [&] {
         auto m = same;
         *m.mtime_ns += 1;
         return m;
       }(),
       false},
  };
  SnapshotCommit c;
  c.leg_id = "pair";
  c.base = new_sync_snapshot("pair");
  for (Case& k : cases) {
    k.now.path = k.name;
    // The base holds the unmodified entry under the case's name, with a proof, while the scan
    // holds the modified one.
    auto was = same;
    was.path = k.name;
    c.base.files[k.name] = state_of(was, 5, std::string(64, 'p'));
    c.first_scan.push_back(k.now);
  }
  // Both scans are equal, so no path is dropped and only the proofs can differ.
  c.final_scan = c.first_scan;
  SyncSnapshot got = commit_and_load(c);
  for (const Case& k : cases) {
    EXPECT_EQ(got.files[k.name].strong_hash.has_value(), k.keeps) << k.name;
  }
}

TEST_F(SnapshotCommitTest, KeepsProofsRecordedSinceTheRunLoadedItsBase) {
  const auto big = file("big", 70000, 5'000'000'001, "h");
  SnapshotCommit c;
  c.leg_id = "pair:reverse";
  c.base = new_sync_snapshot("pair:reverse");
  c.base.files["big"] = state_of(big, 5);
  // Stores a snapshot with a source root that c.base lacks, so the last check shows that the
  // commit reads it from the file.
  ASSERT_TRUE(update_sync_snapshot(dir_, c.leg_id, [&](SyncSnapshot& s) {
    s = c.base;
    s.source_root_path = "/srv/share";
    return true;
  }));
  // Adds a proof to the file after c.base was filled. The base has none for "big", so the commit
  // can only find it in the stored snapshot.
  ASSERT_EQ(*record_sync_proofs(dir_, c.leg_id, {{"big", state_of(big, 5, std::string(64, 'r'))}}),
            1u);
  c.first_scan = {big};
  c.final_scan = {big};
  SyncSnapshot got = commit_and_load(c);
  EXPECT_EQ(got.files["big"].strong_hash, std::string(64, 'r'));
  EXPECT_EQ(got.source_root_path, "/srv/share");
}

TEST_F(SnapshotCommitTest, RefusedLegLeavesTheFileAlone) {
  SnapshotCommit c;
  c.leg_id = "../etc";
  Result<void> r = commit_sync_snapshot(dir_, c, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing snapshot write for suspicious leg id ../etc");
  // The id is checked before anything touches the disk, so not even the state folder appears.
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace tarnbeck::sync
