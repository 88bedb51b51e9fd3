#include "apps/endpoint/agent/daemon/receiver_sync_activity.h"

#include <gtest/gtest.h>

#include "core/sync/engine/activity_tracker.h"

namespace tarnbeck::agent {
namespace {

const WallTime kT0 = WallTime{} + std::chrono::seconds(1'800'000'000);

// A received file of a run moves through the tracker's rows as the receiver reports it; a leg
// event of a path the run did not plan, or of another run, changes nothing.
TEST(ReceiverSyncActivityTest, LegEventsMoveTheRunsReceiveRows) {
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  sync::RunStarted started;
  started.sync_pair_id = "pair";
  started.local_role = sync::SyncLocalRole::kSource;
  tracker->record_activity({"run", kT0, started});
  sync::FilesPlanned planned;
  planned.files = {{"a/b.txt", 100, true, sync::SyncFileDirection::kReceive},
                   {"c.txt", 50, true, sync::SyncFileDirection::kReceive}};
  tracker->record_activity({"run", kT0, planned});

  ReceiverSyncActivity sink(tracker);
  using transfer::SyncLegStatus;
  sink.report({"run", "a/b.txt", SyncLegStatus::kTransferring, std::nullopt, std::nullopt, kT0});
  sink.report({"run", "a/b.txt", SyncLegStatus::kVerifying, 100, std::nullopt, kT0});
  sink.report({"run", "a/b.txt", SyncLegStatus::kCompleted, 100, std::nullopt, kT0});
  sink.report(
      {"run", "c.txt", SyncLegStatus::kFailed, std::nullopt, "Final checksum mismatch", kT0});
  sink.report({"run", "unplanned.txt", SyncLegStatus::kCompleted, 7, std::nullopt, kT0});
  sink.report({"other-run", "c.txt", SyncLegStatus::kCompleted, 50, std::nullopt, kT0});

  auto runs = tracker->list_sync_runs(kT0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].completed_receive_files, 1u);
  EXPECT_EQ(runs[0].completed_files, 1u);
  EXPECT_EQ(runs[0].failed_files, 1u);
  EXPECT_EQ(runs[0].received_bytes, 100u);

  auto page = tracker->query_sync_run_files("run", sync::SyncFileQuery{}, kT0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].state, sync::SyncFileState::kCompleted);
  EXPECT_EQ(page->items[1].state, sync::SyncFileState::kFailed);
  EXPECT_EQ(page->items[1].error, "Final checksum mismatch");
}

}  // namespace
}  // namespace tarnbeck::agent
