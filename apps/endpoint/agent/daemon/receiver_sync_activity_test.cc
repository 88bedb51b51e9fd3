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

// The data of a sync leg that arrives inside its request moves the file's row as each piece is
// read: file size x data read / data length (the data may be compressed, so its length is not
// the file's), and a request of another run or without a sync context moves nothing.
TEST(ReceiverSyncActivityTest, IncomingSyncDataMovesTheFilesRowPieceByPiece) {
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  sync::RunStarted started;
  started.sync_pair_id = "pair";
  started.local_role = sync::SyncLocalRole::kTarget;
  tracker->record_activity({"run", kT0, started});
  sync::FilesPlanned planned;
  planned.files = {{"dir/big.bin", 10'000'000, true, sync::SyncFileDirection::kReceive}};
  tracker->record_activity({"run", kT0, planned});

  auto codec = protocols::TransferCodecState::create();
  install_receive_progress(*codec, tracker);

  protocols::TransferInitiateWithData leg;
  leg.transfer_id = "t1";
  leg.file_size = 10'000'000;
  leg.sync_context = cloud::SyncTransferContext{"pair", "run", "dir/big.bin", std::nullopt};
  std::optional<protocols::SyncReceiveHook> hook =
      protocols::sync_receive_hook(*codec, protocols::TransferRequest(leg));
  ASSERT_TRUE(hook);
  auto received_bytes = [&] {
    auto page = tracker->query_sync_run_files("run", sync::SyncFileQuery{}, kT0);
    EXPECT_TRUE(page && page->items.size() == 1u);
    return page && !page->items.empty() ? page->items[0].bytes_transferred : 0u;
  };
  auto piece = [](const protocols::SyncReceiveHook& h, std::uint64_t data_length,
                  std::uint64_t received) {
    (*h.reporter)(protocols::SyncReceiveProgress{h.transfer_id, h.sync_context, h.file_size,
                                                 data_length, received});
  };
  piece(*hook, 5'000'000, 1'000'000);
  EXPECT_EQ(received_bytes(), 2'000'000u);
  piece(*hook, 5'000'000, 5'000'000);
  EXPECT_EQ(received_bytes(), 10'000'000u);
  auto page = tracker->query_sync_run_files("run", sync::SyncFileQuery{}, kT0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items[0].state, sync::SyncFileState::kTransferring);

  leg.sync_context->sync_run_id = "other-run";
  auto other = protocols::sync_receive_hook(*codec, protocols::TransferRequest(leg));
  ASSERT_TRUE(other);
  piece(*other, 10, 5);
  EXPECT_EQ(received_bytes(), 10'000'000u);
  piece(*hook, 0, 0);
  EXPECT_EQ(received_bytes(), 0u);
  leg.sync_context.reset();
  EXPECT_FALSE(protocols::sync_receive_hook(*codec, protocols::TransferRequest(leg)));
}

}  // namespace
}  // namespace tarnbeck::agent
