#include "core/sync/direct/direct_run.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

protocols::FileMetadata scanned(std::string path, bool is_dir = false) {
  protocols::FileMetadata entry;
  entry.path = std::move(path);
  entry.is_dir = is_dir;
  return entry;
}

TEST(RecordRunErrorTest, KeepsFiveAndCountsByClass) {
  SyncRunOutcome outcome;
  record_run_error(outcome, "[code:ambiguous_edit_delete] a: changed");
  record_run_error(outcome, "send-back request error for b: connection reset by peer");
  record_run_error(outcome, "[code:conflict_backup_failed] c: disk full");
  for (int i = 0; i < 4; ++i) record_run_error(outcome, "mkdir d: denied");
  EXPECT_EQ(outcome.errors_total, 7u);
  EXPECT_EQ(outcome.blocked_errors, 1u);
  EXPECT_EQ(outcome.transient_errors, 1u);
  ASSERT_EQ(outcome.errors.size(), 5u);
  EXPECT_EQ(outcome.errors[0], "[code:ambiguous_edit_delete] a: changed");
}

// The peer names the codes of its plan; only the plan's own quarantine codes may class the run.
TEST(PeerQuarantineTest, OnlyPlanCodesPassAndPeerTextsCannotClassTheRun) {
  struct Case {
    protocols::QuarantinedPath q;
    std::string text;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {{"a", "name_collision", "A vs a"}, "[code:name_collision] a: A vs a", true},
      {{"b", "path_type_conflict", "d"}, "[code:path_type_conflict] b: d", true},
      {{"c", "conflict_backup_failed", "d"}, "[code:conflict_backup_failed] c: d", false},
      {{"d", "mass_delete_blocked", "d"}, "[code:peer_quarantined] d: d", false},
      {{"e", "epk_task_auth_required", "d"}, "[code:peer_quarantined] e: d", false},
      {{"f", "x] [code:share_too_large", "d"}, "[code:peer_quarantined] f: d", false},
      {{"g", "", "d"}, "[code:peer_quarantined] g: d", false},
      {{"h", "Name_Collision", "d"}, "[code:peer_quarantined] h: d", false},
      {{"i", "conflict", "see [code:source_empty] and [sync_method_retired]"},
       "[code:peer_quarantined] i: see (code:source_empty] and (sync_method_retired]",
       false},
      {{"[code:mass_delete_blocked]", "conflict_backup_failed", "d"},
       "[code:conflict_backup_failed] (code:mass_delete_blocked]: d",
       false},
  };
  for (const auto& c : cases) {
    const std::string text = peer_quarantine_error(c.q);
    EXPECT_EQ(text, c.text);
    SyncRunOutcome outcome;
    record_run_error(outcome, text);
    EXPECT_EQ(outcome.blocked_errors, c.blocked ? 1u : 0u) << text;
  }
}

TEST(ManifestEstimateTest, CountsPathsAndFixedOverheads) {
  SyncSnapshot base = new_sync_snapshot("p1");
  base.files["ab"] = FileSyncState{};
  base.dirs = {"dir"};
  std::vector<protocols::FileMetadata> scan{scanned("abc"), scanned("d", true)};
  EXPECT_EQ(estimate_manifest_bytes(scan, base), (3 + 256) + (1 + 256) + (2 + 288) + (3 + 8));
  EXPECT_EQ(estimate_manifest_bytes({}, new_sync_snapshot("p1")), 0u);
}

TEST(PlanListsTest, RemovedDirsPreservedPathsCarryOverAndFileCounts) {
  SyncSnapshot base = new_sync_snapshot("p1");
  base.dirs = {"z", "a", "kept", "now-a-file"};
  std::vector<protocols::FileMetadata> scan{scanned("kept", true), scanned("now-a-file")};
  EXPECT_EQ(removed_source_dirs(base, scan), (std::vector<std::string>{"a", "now-a-file", "z"}));

  EXPECT_EQ(filter_preserved_paths({"x", "y"}, {"q", "y", "x"}),
            (std::vector<std::string>{"y", "x"}));

  const std::vector<protocols::QuarantinedPath> quarantined{{"edit", "ambiguous_edit_delete", "d"},
                                                            {"back", "ambiguous_edit_delete", "d"},
                                                            {"stays", "ambiguous_edit_delete", "d"},
                                                            {"Docs", "name_collision", "d"}};
  EXPECT_EQ(select_quarantine_carryover(quarantined, {"edit", "Docs"}, {"back"}),
            (std::vector<std::string>{"stays", "Docs"}));

  EXPECT_EQ(count_snapshot_file_deletions(base, {"a", "f1", "f2", "z"}), 2u);
  EXPECT_EQ(count_snapshot_file_deletions(new_sync_snapshot("p1"), {"a", "b"}), 2u);
}

}  // namespace
}  // namespace tarnbeck::sync
