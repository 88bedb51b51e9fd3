/*
 * Feeds a SyncActivityTracker with events at explicit wall times and checks what it derives from
 * them: run lists, file pages, rates, active paths and published descriptors. Tests write through
 * start() and event() and read back with a time of their own choosing, so lease expiry, the move
 * to history and the ageing of rates are tested without sleeping. A run has to be started before
 * its other events have an effect. State builds up within a test, so the order of the events is
 * part of what is checked.
 */
#include "core/sync/engine/activity_tracker.h"

#include <gtest/gtest.h>

namespace tarnbeck::sync {
namespace {

using namespace std::chrono_literals;

// A fixed whole second; tests add offsets to it, so ages such as 3601 s come out exact.
const WallTime kT0 = WallTime{} + std::chrono::seconds(1'800'000'000);

// GoogleTest builds a new fixture for each test, so ids such as "r" and "p" can be used again
// without meeting earlier runs.
class TrackerTest : public ::testing::Test {
 protected:
  void start(const std::string& run, const std::string& pair, WallTime at = kT0,
             SyncLocalRole role = SyncLocalRole::kSource) {
    RunStarted s;
    s.sync_pair_id = pair;
    s.local_role = role;
    tracker_.record_activity({run, at, s});
  }
  // The auto parameter takes any event body that the activity record can be built from, so one
  // helper serves them all.
  void event(const std::string& run, WallTime at, auto body) {
    tracker_.record_activity({run, at, std::move(body)});
  }
  // Searches the same list that callers see, so |now| decides what is found, and a run that is
  // only in the history can be found too. Returns a copy, because the list is a temporary.
  std::optional<SyncRunDescriptor> find(const std::string& run, WallTime now) {
    for (auto& d : tracker_.list_sync_runs(now)) {
      if (d.run_id == run) return d;
    }
    return std::nullopt;
  }
  // Row i has the path "f<i>", so a test can address the same file by row index or by path.
  static std::vector<SyncPlannedFile> plan(std::size_t n, SyncFileDirection dir,
                                           std::uint64_t size = 10) {
    std::vector<SyncPlannedFile> files;
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back({"f" + std::to_string(i), size, true, dir});
    }
    return files;
  }

  SyncActivityTracker tracker_;
};

TEST_F(TrackerTest, LargePlansKeepTenThousandRowsAndCountEveryFile) {
  start("r", "p");
  auto files = plan(12'000, SyncFileDirection::kSend);
  files.push_back({"../escape", 5, true, SyncFileDirection::kSend});  // not counted at all
  event("r", kT0 + 1s, FilesPlanned{files});
  event("r", kT0 + 2s, FileUpdatedByPath{"f11000", SyncFileState::kCompleted, 10, 0, {}});
  event("r", kT0 + 2s, FileUpdatedByPath{"f5", SyncFileState::kCompleted, 10, 0, {}});
  auto d = find("r", kT0 + 2s);
  ASSERT_TRUE(d);
  // 12'001 entries went in. The path that climbs out of the root is dropped before counting, while
  // files beyond the row limit still count: 12'000 files of 10 bytes make 120'000 bytes.
  EXPECT_EQ(d->planned_files, 12'000u);
  EXPECT_EQ(d->planned_bytes, 120'000u);
  EXPECT_TRUE(d->plan_truncated);
  EXPECT_EQ(d->completed_files, 1u);  // the update beyond the rows was ignored
  EXPECT_EQ(d->phase, SyncRunPhase::kPlanning);
  auto j = to_json(*d);
  EXPECT_EQ(j["planTruncated"], true);
  // Rows 9'990 to 9'999 are left from this cursor, so a limit of 1000 yields 10 items. Paging ends
  // with the kept rows, not with the planned count, hence no next cursor.
  auto page = tracker_.query_sync_run_files("r", SyncFileQuery{9'990, 1000, {}, {}}, kT0 + 2s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 10u);
  EXPECT_EQ(page->items.back().index, 9'999u);
  EXPECT_EQ(page->next_cursor, std::nullopt);
}

TEST_F(TrackerTest, LeaseExpiresOnlyAfterItsLength) {
  start("r", "p");
  event("r", kT0, LeaseSet{3600});
  // The boundary is inclusive: at an age of exactly 3600 s the run still holds its lease, one
  // second later it does not. No event reports the expiry; asking with the later time is enough.
  EXPECT_EQ(tracker_.count_active_sync_runs(kT0 + 3600s), 1u);
  EXPECT_EQ(find("r", kT0 + 3600s)->phase, SyncRunPhase::kQueued);
  EXPECT_EQ(tracker_.count_active_sync_runs(kT0 + 3601s), 0u);
  auto d = find("r", kT0 + 3601s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->phase, SyncRunPhase::kFailed);
  EXPECT_EQ(d->error, std::string(kLeaseExpiredText));
  // A run without a lease never expires.
  start("q", "p2");
  // The count is q alone, as r has already failed through its lease.
  EXPECT_EQ(tracker_.count_active_sync_runs(kT0 + 100'000s), 1u);
}

TEST_F(TrackerTest, AtMostFiveFinishedRunsStayLiveAndOlderOnesMoveToHistory) {
  for (int i = 0; i < 7; ++i) {
    const std::string id = "r" + std::to_string(i);
    // Each run gets its own pair because the history keeps one entry per pair; with a shared pair
    // the list below could not reach seven.
    start(id, "pair" + std::to_string(i), kT0 + std::chrono::seconds(i));
    event(id, kT0 + std::chrono::seconds(i), RunFinished{SyncRunPhase::kCompleted, {}});
  }
  const WallTime now = kT0 + 10s;
  // Seven runs finished and five stay live, so the two oldest, r0 and r1, have moved. Their file
  // rows are gone, which the query reports as no page at all rather than an empty one.
  EXPECT_FALSE(tracker_.query_sync_run_files("r0", {}, now));
  EXPECT_FALSE(tracker_.query_sync_run_files("r1", {}, now));
  for (int i = 2; i < 7; ++i) {
    EXPECT_TRUE(tracker_.query_sync_run_files("r" + std::to_string(i), {}, now)) << i;
  }
  auto list = tracker_.list_sync_runs(now);
  ASSERT_EQ(list.size(), 7u);            // five live, two from the history
  EXPECT_EQ(list.front().run_id, "r6");  // newest first
  // After 600 s a terminal run is history only.
  EXPECT_TRUE(tracker_.query_sync_run_files("r6", {}, kT0 + 606s));
  // r6 finished at kT0 + 6 s: at 606 s its age is exactly 600 s and it is still live, at 607 s the
  // age is 601 s.
  EXPECT_FALSE(tracker_.query_sync_run_files("r6", {}, kT0 + 607s));
}

TEST_F(TrackerTest, BothLegsShareOneHistoryEntry) {
  start("fwd", "p");
  event("fwd", kT0 + 1s, RunFinished{SyncRunPhase::kCompleted, {}});
  // The ":reverse" suffix marks the other leg of the same pair, so both runs compete for one
  // history entry.
  start("rev", "p:reverse", kT0 + 2s);
  event("rev", kT0 + 3s, RunFinished{SyncRunPhase::kFailed, std::string("boom")});
  // Far more than 600 s after both finishes, so the list can only come from the history. "rev"
  // finished last and holds the entry.
  const WallTime later = kT0 + 1000s;
  auto list = tracker_.list_sync_runs(later);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].run_id, "rev");
  // While a leg runs, the pair's history entry is not listed.
  start("again", "p", later);
  list = tracker_.list_sync_runs(later);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].run_id, "again");
}

TEST_F(TrackerTest, FinishingWithFailedFilesFailsTheRun) {
  start("r", "p");
  event("r", kT0, FilesPlanned{plan(6, SyncFileDirection::kSend)});
  // Rows 0 to 2 fail and row 3 stays in transfer, while rows 4 and 5 are never touched and remain
  // queued.
  for (std::uint64_t i = 0; i < 3; ++i) {
    event("r", kT0 + 1s, FileUpdated{i, SyncFileState::kFailed, 0, 1, std::string("e")});
  }
  event("r", kT0 + 1s, FileUpdated{3, SyncFileState::kTransferring, 5, 0, {}});
  event("r", kT0 + 1s, FileUpdated{99, SyncFileState::kCompleted, 5, 0, {}});  // no such row
  event("r", kT0 + 2s, RunFinished{SyncRunPhase::kCompleted, {}});
  auto d = find("r", kT0 + 2s);
  EXPECT_EQ(d->phase, SyncRunPhase::kFailed);
  // The text counts the rows that had failed before the finish, three. Row 3 is failed by the
  // finish itself, so the counter below says four.
  EXPECT_EQ(d->error, "3 file(s) failed");
  EXPECT_EQ(d->failed_files, 4u);  // the transferring row failed too
  // A limit of 0 does not mean an empty page: both queued rows come back. They also show that
  // finishing fails rows in progress but not waiting ones.
  auto queued =
      tracker_.query_sync_run_files("r", SyncFileQuery{0, 0, SyncFileState::kQueued, {}}, kT0 + 2s);
  EXPECT_EQ(queued->items.size(), 2u);

  start("c", "p2");
  event("c", kT0, FilesPlanned{plan(2, SyncFileDirection::kSend)});
  event("c", kT0, FileUpdated{0, SyncFileState::kTransferring, 5, 0, {}});
  // Unlike a finish as completed, a cancel keeps its phase and does not fail the row in transfer.
  event("c", kT0 + 1s, RunFinished{SyncRunPhase::kCancelled, {}});
  d = find("c", kT0 + 1s);
  EXPECT_EQ(d->phase, SyncRunPhase::kCancelled);
  EXPECT_EQ(d->failed_files, 0u);
  EXPECT_EQ(d->active_files, std::vector<std::string>{"f0"});  // rows left as they were
}

TEST_F(TrackerTest, ActiveFilesAreTheFirstFourRowsInProgressInRowOrder) {
  start("r", "p");
  event("r", kT0, FilesPlanned{plan(8, SyncFileDirection::kSend)});
  struct Step {
    std::uint64_t row;
    SyncFileState state;
    std::vector<std::string> active;  // after the step
  };
  // Each step builds on the rows left by the steps before it, so their order matters. After the
  // fifth, rows 0, 1, 3, 4 and 6 are in progress and f6 is cut off; when row 1 completes, f6 has
  // to come back. A tracker that forgot rows beyond the first four would fail there.
  const Step steps[] = {
      {6, SyncFileState::kTransferring, {"f6"}},
      {1, SyncFileState::kPreparing, {"f1", "f6"}},
      {4, SyncFileState::kVerifying, {"f1", "f4", "f6"}},
      {0, SyncFileState::kTransferring, {"f0", "f1", "f4", "f6"}},
      {3, SyncFileState::kTransferring, {"f0", "f1", "f3", "f4"}},  // f6 beyond the first four
      {1, SyncFileState::kCompleted, {"f0", "f3", "f4", "f6"}},
      {4, SyncFileState::kTransferring, {"f0", "f3", "f4", "f6"}},  // still in progress
      {0, SyncFileState::kFailed, {"f3", "f4", "f6"}},
      {3, SyncFileState::kQueued, {"f4", "f6"}},  // back in the queue
      {6, SyncFileState::kSkipped, {"f4"}},
  };
  for (const Step& step : steps) {
    event("r", kT0 + 1s, FileUpdated{step.row, step.state, 0, 0, {}});
    EXPECT_EQ(find("r", kT0 + 1s)->active_files, step.active) << "after row " << step.row;
  }
  // A new plan starts with no row in progress; a failed run leaves none.
  event("r", kT0 + 2s, FilesPlanned{plan(3, SyncFileDirection::kSend)});
  // f4 was still in progress under the old plan, so the list is empty only if the new plan drops
  // that state.
  EXPECT_TRUE(find("r", kT0 + 2s)->active_files.empty());
  event("r", kT0 + 2s, FileUpdated{2, SyncFileState::kTransferring, 0, 0, {}});
  EXPECT_EQ(find("r", kT0 + 2s)->active_files, std::vector<std::string>{"f2"});
  event("r", kT0 + 3s, RunFinished{SyncRunPhase::kFailed, std::string("gone")});
  EXPECT_TRUE(find("r", kT0 + 3s)->active_files.empty());
}

TEST_F(TrackerTest, RatesFromSamplesAndAverages) {
  start("r", "p");
  // The 4.5 s since the start are cut to 4 before dividing: 10'000'000 / 4 = 2'500'000, where 4.5
  // would give 2'222'222.
  event("r", kT0 + 4500ms, BytesTransferred{10'000'000});
  auto d = find("r", kT0 + 4500ms);
  EXPECT_EQ(d->bytes_per_second, 2'500'000u);  // no sampled rate yet: bytes over 4 whole seconds
  // The event carries the running total, not an increment: 11'000'000 - 10'000'000 over one second
  // is the sampled rate.
  event("r", kT0 + 5500ms, BytesTransferred{11'000'000});
  d = find("r", kT0 + 5500ms);
  EXPECT_EQ(d->bytes_per_second, 1'000'000u);  // 1 MB in the second since the last sample
  // The last sample came at 5500 ms, so it is 5001 ms old here. The rate drops to 0, and without a
  // rate there is no remaining time to give.
  d = find("r", kT0 + 10'501ms);               // newest sample older than 5000 ms
  EXPECT_EQ(d->bytes_per_second, 0u);
  EXPECT_EQ(d->eta_seconds, std::nullopt);

  start("fresh", "p2");
  d = find("fresh", kT0);
  // With no time elapsed and no bytes the rate is absent, which differs from the 0 of a stalled
  // run.
  EXPECT_EQ(d->bytes_per_second, std::nullopt);
  EXPECT_TRUE(to_json(*d)["etaSeconds"].is_null());
}

TEST_F(TrackerTest, ActiveSendPathsAndFileQueries) {
  start("r", "p:reverse");
  event("r", kT0,
        FilesPlanned{{{"Docs/A.txt", 1, true, SyncFileDirection::kSend},
                      {"docs/b.txt", 1, true, SyncFileDirection::kSend},
                      {"in.txt", 1, true, SyncFileDirection::kReceive},
                      {"c.txt", 1, true, SyncFileDirection::kSend}}});
  // Row 3 is c.txt. Being completed it leaves the send paths, and in.txt never counts because it
  // is received.
  event("r", kT0, FileUpdated{3, SyncFileState::kCompleted, 1, 0, {}});
  // The run was started as "p:reverse" but is found under "p", so both names lead to the same
  // pair. Paths keep their own case.
  EXPECT_EQ(tracker_.active_send_paths("p"), (std::set<std::string>{"Docs/A.txt", "docs/b.txt"}));
  start("t", "p", kT0, SyncLocalRole::kTarget);
  event("t", kT0, FilesPlanned{{{"t.txt", 1, true, SyncFileDirection::kSend}}});
  EXPECT_EQ(tracker_.active_send_paths("p:reverse").size(), 2u);  // target runs do not count

  // The path filter ignores case: "DOCS/" matches both "Docs/A.txt" and "docs/b.txt".
  auto page =
      tracker_.query_sync_run_files("r", SyncFileQuery{0, 0, {}, std::string("DOCS/")}, kT0);
  ASSERT_EQ(page->items.size(), 2u);
  page = tracker_.query_sync_run_files("r", SyncFileQuery{0, 1, {}, {}}, kT0);
  // The next cursor is the index of the first row not yet returned.
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->next_cursor, 1u);
  // A cursor beyond the last row gives an empty page, not a missing one, as the run itself is
  // known.
  page = tracker_.query_sync_run_files("r", SyncFileQuery{50, 0, {}, {}}, kT0);
  EXPECT_TRUE(page->items.empty());
  EXPECT_EQ(page->next_cursor, std::nullopt);
}

TEST_F(TrackerTest, ChangedRunsAreOfferedWithoutWaitingAndSanitised) {
  auto queue = std::make_shared<ProgressQueue>(2);
  tracker_.set_progress_publisher(queue);
  start("r", "p");
  event("r", kT0, PhaseChanged{SyncRunPhase::kScanning});
  event("r", kT0, PhaseChanged{SyncRunPhase::kConnecting});    // queue full: dropped, no wait
  event("other", kT0, PhaseChanged{SyncRunPhase::kScanning});  // unknown run: nothing
  // Starting the run took the first slot and kScanning the second, so kConnecting found no room.
  // The queue keeps the older descriptors and loses the new one.
  EXPECT_EQ(queue->size(), 2u);
  EXPECT_EQ(queue->try_receive()->phase, SyncRunPhase::kQueued);
  EXPECT_EQ(queue->try_receive()->phase, SyncRunPhase::kScanning);

  std::string long_text = "bad\x01\n https://bucket.example/o?X-Amz-Signature=abc&token=t ";
  long_text += std::string(600, 'x');
  // The two receives above emptied the queue, so this descriptor has room. The 600 trailing
  // characters push the text past the byte limit.
  event("r", kT0, RunFinished{SyncRunPhase::kFailed, long_text});
  auto d = queue->try_receive();
  ASSERT_TRUE(d && d->error);
  // Control characters disappear and the whole query part of the link is replaced, up to the next
  // space.
  EXPECT_TRUE(d->error->starts_with("bad https://bucket.example/o?<redacted> xxx")) << *d->error;
  EXPECT_EQ(d->error->size(), kMaxErrorBytes);
}

TEST(SanitizeActivityTextTest, CutsAtACharacterBoundary) {
  // The limit falls in the middle of the last character. Cutting there would leave half a UTF-8
  // sequence, so the whole character goes and 511 bytes remain.
  std::string text(511, 'a');
  text += "é";  // two bytes: would end at byte 513
  EXPECT_EQ(sanitize_activity_text(text), std::string(511, 'a'));
  EXPECT_EQ(sanitize_activity_text("a\xc2\x85z\x7f"), "az");  // U+0085 and DEL removed
}

}  // namespace
}  // namespace tarnbeck::sync
