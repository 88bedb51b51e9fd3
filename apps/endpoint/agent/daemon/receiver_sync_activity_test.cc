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

// The payload of a file that arrives inline with its request (up to 64 MiB) moves the file's row
// while it is read: each piece reports the share of the file's size that has arrived, also for a
// compressed payload; requests of no sync leg, and other variants, get no reporter.
TEST(ReceiverSyncActivityTest, InlinePayloadPiecesMoveTheReceiveRow) {
  auto tracker = std::make_shared<sync::SyncActivityTracker>();
  sync::RunStarted started;
  started.sync_pair_id = "pair";
  started.local_role = sync::SyncLocalRole::kTarget;
  tracker->record_activity({"run", kT0, started});
  sync::FilesPlanned planned;
  planned.files = {{"big.bin", 9'000'000, true, sync::SyncFileDirection::kReceive}};
  tracker->record_activity({"run", kT0, planned});

  auto codec = protocols::TransferHooks::create();
  attach_activity_slot(*codec, tracker);

  protocols::TransferInitiateWithData initiate;
  initiate.transfer_id = "t1";
  initiate.file_name = "big.bin";
  initiate.file_size = 9'000'000;
  initiate.sync_context = protocols::SyncTransferContext{"pair", "run", "big.bin", "pair"};
  auto hook = codec->take_sync_receive_reporter(protocols::TransferRequest(initiate));
  ASSERT_TRUE(hook.has_value());
  // A compressed payload of 3,000,000 bytes of which 1,000,000 have arrived: a third of the file.
  (*hook->reporter)({"t1", *initiate.sync_context, 9'000'000, 3'000'000, 1'000'000});
  auto runs = tracker->list_sync_runs(kT0);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].received_bytes, 3'000'000u);
  auto page = tracker->query_sync_run_files("run", sync::SyncFileQuery{}, kT0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].state, sync::SyncFileState::kTransferring);

  initiate.sync_context.reset();
  EXPECT_FALSE(codec->take_sync_receive_reporter(protocols::TransferRequest(initiate)));

  const struct {
    std::uint64_t file_size, payload_size, received, bytes;
  } rows[] = {
      {9'000'000, 3'000'000, 3'000'000, 9'000'000},
      {0, 0, 0, 0},
      // The largest file size with a 128 MiB payload does not overflow the product.
      {UINT64_MAX, 134'283'264, 67'141'632, UINT64_MAX / 2},
  };
  for (const auto& row : rows) {
    const protocols::SyncReceiveProgress progress{"t1",
                                                  {"pair", "run", "big.bin", std::nullopt},
                                                  row.file_size,
                                                  row.payload_size,
                                                  row.received};
    const sync::SyncActivityEvent event = activity_of_inline_receive(progress, kT0);
    EXPECT_EQ(event.activity_id, "run");
    const auto* update = std::get_if<sync::FileUpdatedByPath>(&event.body);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->relative_path, "big.bin");
    EXPECT_EQ(update->bytes, row.bytes) << row.file_size << " " << row.received;
  }
}

}  // namespace
}  // namespace tarnbeck::agent
