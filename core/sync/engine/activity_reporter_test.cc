/*
 * Checks the unit-to-byte arithmetic by itself, then drives the reporter handles against a real
 * SyncActivityTracker and reads the results back through its queries. The first two tests need no
 * clock, while the finisher test must use the present because the destructor stamps its own time.
 */
#include "core/sync/engine/activity_reporter.h"

#include <gtest/gtest.h>

#include "core/sync/engine/activity_tracker.h"

namespace tarnbeck::sync {
namespace {

const WallTime kActivityReporterT0 = WallTime{} + std::chrono::seconds(1'800'000'000);

TEST(FileProgressTest, UnitsBecomeBytesOfTheFile) {
  // 3 of 4 units of 10 bytes is 7.5, rounded down to 7; 9 of 4 is capped at the size.
  struct Case {
    std::uint64_t done, total, size, bytes;
  } cases[] = {
      {5, 0, 10, 0},
      {3, 4, 10, 7},
      {9, 4, 10, 10},
      {~0ULL, ~0ULL, ~0ULL, ~0ULL},  // exact in 128 bits, no overflow
      {1, 3, ~0ULL, ~0ULL / 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_progress_bytes(c.done, c.total, c.size), c.bytes) << c.done << "/" << c.total;
  }
}

TEST(RunReporterTest, EmittersReachTheTrackerUnderTheRunsId) {
  auto tracker = std::make_shared<SyncActivityTracker>();
  SyncRunReporter run("act-1", tracker);
  RunStarted started;
  started.sync_pair_id = "p";
  run.emit_run_started(started, kActivityReporterT0);
  run.emit_files_planned({{"a.txt", 10, true, SyncFileDirection::kSend}}, kActivityReporterT0);
  // The values are 4 units in total, 10 bytes, row 0 and 2 retries; with 3 units done the row must
  // show 7 bytes.
  file_progress_callback(FileProgressCallback{run, 4, 10, 0, 2}, 3, kActivityReporterT0);
  auto page = tracker->query_sync_run_files("act-1", {}, kActivityReporterT0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].state, SyncFileState::kTransferring);
  EXPECT_EQ(page->items[0].bytes_transferred, 7u);
  EXPECT_EQ(page->items[0].retry_count, 2u);

  // Without a reporter every emitter returns without effect.
  SyncRunReporter silent("act-2", nullptr);
  silent.emit_run_started(started, kActivityReporterT0);
  silent.emit_phase(SyncRunPhase::kScanning, kActivityReporterT0);
  // act-2 never reached the tracker, so the query finds no live run.
  EXPECT_FALSE(tracker->query_sync_run_files("act-2", {}, kActivityReporterT0));
}

TEST(RunReporterTest, UnfinishedFinisherReportsAnAbortedRun) {
  // The drop reports at the current time, so this run lives in the present.
  const WallTime now = std::chrono::system_clock::now();
  auto tracker = std::make_shared<SyncActivityTracker>();
  RunStarted started;
  started.sync_pair_id = "p";
  {
    SyncActivityFinisher dropped("a", tracker);
    dropped.run().emit_run_started(started, now);
  }
  {
    // The emitter takes its argument by value, so the same record can be altered and sent again.
    started.sync_pair_id = "q";
    SyncActivityFinisher finished("b", tracker);
    finished.run().emit_run_started(started, now);
    finished.finish_sync_activity(SyncRunPhase::kCompleted, std::nullopt, now);
  }
  std::map<std::string, SyncRunDescriptor> runs;
  // One second on, both ended runs are well within the 600 s they stay live. Keying by run id
  // makes the checks independent of list order.
  for (auto& d : tracker->list_sync_runs(now + std::chrono::seconds(1))) runs[d.run_id] = d;
  // Must come before the lookups below, since operator[] would create a default entry for a
  // missing run.
  ASSERT_TRUE(runs.contains("a"));
  EXPECT_EQ(runs["a"].phase, SyncRunPhase::kFailed);
  EXPECT_EQ(runs["a"].error, std::string(kRunAbortedText));
  EXPECT_EQ(runs["b"].phase, SyncRunPhase::kCompleted);
  EXPECT_EQ(runs["b"].error, std::nullopt);
}

}  // namespace
}  // namespace tarnbeck::sync
