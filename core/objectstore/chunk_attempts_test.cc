#include "core/objectstore/chunk_attempts.h"

#include <gtest/gtest.h>

#include "core/cloud/test_support.h"
#include "core/objectstore/test_support.h"
#include "testing/log_capture.h"

namespace tarnbeck::objectstore {
namespace {

using namespace std::chrono_literals;
using cloud::testing::StandInTest;
using testkit::run_sync;

constexpr std::uint64_t kMiB = 1048576;

// One row of the decision table. The average becomes a single one-second throughput sample,
// remaining overwrites the batch counter, and attempt is the number of slow tails the chunk
// already had.
struct TailCase {
  std::uint64_t batch;
  std::uint64_t remaining;
  std::uint64_t average;  // bytes/s; 0: no sample
  std::chrono::seconds elapsed;
  std::uint64_t bytes;
  std::optional<std::uint64_t> expected;
  std::uint32_t attempt;
  bool abort;
  const char* why;
};

// Rows come in pairs on either side of a limit. For 200 chunks the tail is 200 / 8 = 25; for 4
// chunks the division gives 0, so the last chunk alone counts. 16 MiB at 1 MiB/s should take 16 s,
// doubled to 32 s, so 31 s is too early. For 10 KiB the doubled time is mere milliseconds and the
// 30 s floor decides.
TEST(ChunkAttempts, SlowTailDecision) {
  const TailCase cases[] = {
      {200, 25, kMiB, 40s, 1000, 16 * kMiB, 0, true, "last eighth of 200"},
      {200, 26, kMiB, 40s, 1000, 16 * kMiB, 0, false, "outside the last eighth"},
      {4, 1, kMiB, 40s, 1000, 16 * kMiB, 0, true, "small batch: its last chunk"},
      {4, 2, kMiB, 40s, 1000, 16 * kMiB, 0, false, "small batch: not the last"},
      {200, 1, 0, 40s, 1000, 16 * kMiB, 0, false, "no throughput sample yet"},
      {200, 1, kMiB, 31s, 1000, 16 * kMiB, 0, false, "16 MiB at 1 MiB/s needs 32 s"},
      {200, 1, kMiB, 32s, 32 * 262143, 16 * kMiB, 0, true, "just under a quarter of the rate"},
      {200, 1, kMiB, 32s, 32 * 262144, 16 * kMiB, 0, false, "a quarter of the rate is not slow"},
      {200, 1, kMiB, 29s, 10, 10 * 1024, 0, false, "never before 30 s"},
      {200, 1, kMiB, 40s, 16 * kMiB, 16 * kMiB, 0, false, "body already complete"},
      {200, 1, kMiB, 40s, 1000, 16 * kMiB, 3, false, "fourth slow tail of the chunk"},
      {200, 1, kMiB, 40s, 1000, std::nullopt, 2, true, "no length: the bytes stand in"},
  };
  for (const auto& c : cases) {
    SlowTailCoordinator shared;
    begin_chunk_batch(shared, c.batch);
    // Set directly, after the batch has begun, because beginning a batch sets this counter itself.
    shared.chunks_remaining = c.remaining;
    // That many bytes in one second make the average exactly c.average. A zero skips the call and
    // leaves no sample to compare with.
    if (c.average) record_chunk_throughput(shared, c.average, 1s);
    const SteadyTime t0{std::chrono::hours(1)};
    ChunkBodyStats stats(t0);
    // The bytes arrive at 1 s, but the rate is taken over the whole time since t0: 32 * 262143
    // bytes in 32 s is 262143 B/s, one below the quarter of 1 MiB/s. Counted over the 31 s since
    // this progress, the row would no longer be slow.
    record_body_progress(stats, t0 + 1s, c.bytes);
    EXPECT_EQ(should_abort_slow_tail(shared, stats, t0 + c.elapsed, c.expected, c.attempt), c.abort)
        << c.why;
    // The coordinator is new for each row, so the counter shows that a true answer counts once and
    // a false one not at all.
    EXPECT_EQ(shared.slow_tail_aborts.load(), c.abort ? 1u : 0u) << c.why;
  }
}

TEST(ChunkAttempts, BatchCountsAndThroughput) {
  SlowTailCoordinator shared;
  begin_chunk_batch(shared, 2);
  chunk_completed(shared);
  chunk_completed(shared);
  // One completion more than the batch holds: the unsigned counter must stay at 0, as wrapping
  // round would make the tail look endlessly far away.
  chunk_completed(shared);
  EXPECT_EQ(shared.chunks_remaining.load(), 0u);
  record_chunk_throughput(shared, 0, 1s);
  // Zero elapsed time has no rate and must not lead to a division by zero.
  record_chunk_throughput(shared, 100, 0s);
  record_chunk_throughput(shared, 1, 2s);  // rate 0.5 -> 0, not a sample
  EXPECT_EQ(shared.throughput_samples.load(), 0u);
  // 300 bytes in 2 s add 150 to the sum.
  record_chunk_throughput(shared, 300, 2s);
  EXPECT_EQ(shared.throughput_sum.load(), 150u);
  // A new batch drops the old samples, so its average starts from its own chunks.
  begin_chunk_batch(shared, 5);
  EXPECT_EQ(shared.throughput_samples.load(), 0u);
  EXPECT_EQ(shared.chunks_remaining.load(), 5u);
}

TEST(ChunkAttempts, BodyAttemptLineAndDiagnostics) {
  const SteadyTime t0{std::chrono::hours(1)};
  ChunkBodyStats stats(t0);
  record_body_progress(stats, t0 + 300ms, 10);
  record_body_progress(stats, t0 + 1300ms, 0);  // no data: no change
  record_body_progress(stats, t0 + 2000ms, 5);
  // The gaps between data are 300 ms, 1700 ms and the still open 3000 ms up to now; the open one
  // is the longest and must be included.
  auto snap = snapshot_body_attempt(stats, t0 + 5000ms);
  EXPECT_EQ(snap.bytes, 15u);
  EXPECT_EQ(format_body_attempt("failed", 7, 2, snap, "body"),
            "[R2Receiver] Chunk body attempt failed: chunk=7 attempt=2 bytes=15 elapsed_ms=5000 "
            "max_idle_ms=3000 reason=body");
  EXPECT_EQ(format_body_attempt("complete", 7, 1, snap, std::nullopt),
            "[R2Receiver] Chunk body attempt complete: chunk=7 attempt=1 bytes=15 elapsed_ms=5000 "
            "max_idle_ms=3000");
  // The lookup ignores the case of header names. 100 characters are cut to 96, and the control
  // character turns the whole age value into "-", as does a missing header.
  auto d = cdn_diagnostics({{"CF-Ray", std::string(100, 'r')}, {"age", "1\x01"}});
  EXPECT_EQ(d.cf_ray, std::string(96, 'r'));
  EXPECT_EQ(d.cf_cache_status, "-");
  EXPECT_EQ(d.age, "-");
  testkit::LogCapture log("tarnbeck_core=debug");
  log_slow_tail_abort(3, 1, snap, CdnDiagnostics{}, 4096);
  EXPECT_EQ(log.matching("[R2Receiver] Chunk body attempt aborted: chunk=3 attempt=1 bytes=15 "
                         "elapsed_ms=5000 max_idle_ms=3000 reason=slow_tail_range_resume "
                         "resume_at=4096 cf_ray=- cf_cache_status=- age=-")
                .size(),
            1u);
}

TEST(ChunkAttempts, SenderFailureTexts) {
  const auto limit = 1800s;
  EXPECT_EQ(sender_failure_text("failed", 0s, limit, false),
            "sender reported failure (transfer status: failed)");
  EXPECT_EQ(sender_failure_text("cancelled", 0s, limit, false), "transfer was cancelled");
  EXPECT_EQ(sender_failure_text("completed", 0s, limit, true),
            "sender reported the transfer complete, but this chunk is missing from R2");
  // Without missing mode a completed transfer is no reason to stop, because the chunk may well be
  // in storage.
  EXPECT_EQ(sender_failure_text("completed", 0s, limit, false), std::nullopt);
  EXPECT_EQ(sender_failure_text("uploading", 1800s, limit, false),
            "timed out after 1800s waiting for the sender to upload it (set "
            "TARNBECK_R2_CHUNK_WAIT_SECS to extend)");
  // One second below the limit, with no known status, the wait goes on.
  EXPECT_EQ(sender_failure_text(std::nullopt, 1799s, limit, true), std::nullopt);
  // The higher count wins from either side, so merged progress never runs backwards; a missing
  // count gives way to a known one.
  EXPECT_EQ(merge_sender_progress({"x", 120}, 130), (SenderStateSnapshot{"x", 130}));
  EXPECT_EQ(merge_sender_progress({"x", 130}, 120), (SenderStateSnapshot{"x", 130}));
  EXPECT_EQ(merge_sender_progress({"x", std::nullopt}, 90), (SenderStateSnapshot{"x", 90}));
  EXPECT_EQ(merge_sender_progress({"x", std::nullopt}, std::nullopt),
            (SenderStateSnapshot{"x", std::nullopt}));
}

TEST(ChunkAttempts, InterruptedWindowRestartsOnProgress) {
  testing::ManualTiming t;
  // The null poller is enough here, since each snapshot is passed in by hand. The empty
  // environment leaves the window at its 600 s default.
  auto w =
      new_chunk_wait_state(nullptr, 4, testing::manual_receive_timing(t), config::env_from_map({}));
  EXPECT_EQ(w.label, "Chunk 4");
  // The first interrupted snapshot only starts the clock.
  EXPECT_EQ(check_interrupted_window(w, {"interrupted", 10}), std::nullopt);
  t.clock.advance(599s);
  EXPECT_EQ(check_interrupted_window(w, {"interrupted", 10}), std::nullopt);
  t.clock.advance(1s);
  auto stop = check_interrupted_window(w, {"interrupted", 10});
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop,
            "sender became interrupted before R2 chunk was available and did not resume within "
            "600s; leaving transfer resumable");
  // Progress during the interruption starts the window again; another status clears it.
  EXPECT_EQ(check_interrupted_window(w, {"interrupted", 11}), std::nullopt);
  t.clock.advance(599s);
  EXPECT_EQ(check_interrupted_window(w, {"interrupted", 11}), std::nullopt);
  EXPECT_EQ(check_interrupted_window(w, {"uploading", 11}), std::nullopt);
  EXPECT_FALSE(w.interruption_clock);
  // Had the earlier clock survived the "uploading" status, 599 + 10 s would exceed the window and
  // stop the wait.
  t.clock.advance(10s);
  EXPECT_EQ(check_interrupted_window(w, {"interrupted", std::nullopt}), std::nullopt);
}

class RetryStepTest : public StandInTest {
 protected:
  void SetUp() override {
    // Must run first: the server's address is needed for the client, and the transfer must exist
    // before its status can be changed.
    StandInTest::SetUp();
    api_ = cloud::with_token(cloud::new_api_client(cloud().base_url()), "ept_test");
    auto r = cloud().request("POST", "/api/transfers/p2p/record",
                             nlohmann::json{{"transferId", "t1"}, {"fileName", "f"}}.dump());
    ASSERT_TRUE(r);
    poller_ = std::make_shared<SenderStatePoller>(api_, "t1", timing_.clock);
  }
  // Changes the server's side only; the poller keeps answering its cached snapshot until five
  // seconds have passed on the manual clock.
  void set_sender(const std::string& status, int completed) {
    auto r =
        cloud().request("PATCH", "/api/transfers/t1/status",
                        nlohmann::json{{"status", status}, {"completedChunks", completed}}.dump());
    ASSERT_TRUE(r);
  }
  // Gives fresh counters and a fresh wait start, but shares the fixture's poller and so its cached
  // snapshot.
  ChunkWaitState wait(std::uint32_t chunk = 2,
                      std::map<std::string, std::string, std::less<>> env = {}) {
    return new_chunk_wait_state(poller_, chunk, testing::manual_receive_timing(timing_),
                                config::env_from_map(std::move(env)));
  }
  std::size_t transfer_reads() {
    std::size_t n = 0;
    for (auto& e : requests()) {
      if (e["method"] == "GET" && e["path"] == "/api/transfers/t1") ++n;
    }
    return n;
  }
  // Declared before the poller, which follows this clock, so that it is destroyed after it.
  testing::ManualTiming timing_;
  cloud::ApiClient api_ = cloud::new_api_client("http://127.0.0.1:9");
  std::shared_ptr<SenderStatePoller> poller_;
};

TEST_F(RetryStepTest, PollerAsksAtMostOncePerFiveSeconds) {
  set_sender("uploading", 3);
  auto first = run_sync(poller_->poll_sender_state());
  EXPECT_EQ(first, (SenderStateSnapshot{"uploading", 3}));
  set_sender("uploading", 5);
  // At 4.9 s the old count 3 is still answered without a request; the further 100 ms reach the
  // five seconds.
  timing_.clock.advance(4900ms);
  EXPECT_EQ(run_sync(poller_->poll_sender_state()), (SenderStateSnapshot{"uploading", 3}));
  EXPECT_EQ(transfer_reads(), 1u);
  timing_.clock.advance(100ms);
  EXPECT_EQ(run_sync(poller_->poll_sender_state()), (SenderStateSnapshot{"uploading", 5}));
  EXPECT_EQ(transfer_reads(), 2u);
}

TEST_F(RetryStepTest, RequestErrorsGiveUpAtTheFifteenth) {
  set_sender("uploading", 1);
  auto w = wait();
  for (int i = 1; i <= 14; ++i) {
    auto r = run_sync(pause_after_retryable_error(w, "HTTP 503 Service Unavailable"));
    ASSERT_TRUE(r) << i << ": " << r.error();
  }
  auto last = run_sync(pause_after_retryable_error(w, "HTTP 503 Service Unavailable"));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(),
            "Chunk 2 download failed after 15 consecutive errors: HTTP 503 Service Unavailable");
  auto sleeps = timing_.taken();
  // The fifteenth error ends the chunk before pausing, so there is one pause fewer than errors.
  ASSERT_EQ(sleeps.size(), 14u);
  EXPECT_EQ(sleeps.front(), 2000ms);
}

TEST_F(RetryStepTest, MissingChunkEndsWhenTheSenderIsDoneOrFailed) {
  struct Case {
    std::string status;
    std::string error;
  };
  const Case cases[] = {
      {"completed",
       "Chunk 2 not available: sender reported the transfer complete, but this chunk is missing "
       "from R2"},
      {"ready",
       "Chunk 2 not available: sender reported the transfer complete, but this chunk is missing "
       "from R2"},
      {"failed", "Chunk 2 not available: sender reported failure (transfer status: failed)"},
      {"cancelled", "Chunk 2 not available: transfer was cancelled"},
  };
  for (const auto& c : cases) {
    set_sender(c.status, 1);
    // Lets the cache of the shared poller expire; otherwise this row would be judged by the status
    // of the row before.
    timing_.clock.advance(5s);
    auto w = wait();
    auto r = run_sync(wait_while_not_available(w));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(RetryStepTest, MissingChunkWaitsWhileTheSenderMakesProgress) {
  set_sender("uploading", 1);
  auto w = wait(2, {{"TARNBECK_R2_CHUNK_WAIT_SECS", "30"}});
  // 100 ms pauses for the first 60 waits, 1 s after.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE(run_sync(wait_while_not_available(w)));
  auto sleeps = timing_.taken();
  // Index 59 is the sixtieth wait, the last short one.
  EXPECT_EQ(sleeps[59], 100ms);
  EXPECT_EQ(sleeps[60], 1000ms);
  // Progress restarts the inactivity clock and the short pauses.
  set_sender("uploading", 2);
  timing_.clock.advance(5s);
  ASSERT_TRUE(run_sync(wait_while_not_available(w)));
  EXPECT_EQ(w.not_available_waits, 0u);
  EXPECT_EQ(timing_.taken().back(), 100ms);
  // No progress for the full 30 s of the configured limit, counted from the restart above.
  timing_.clock.advance(30s);
  auto r = run_sync(wait_while_not_available(w));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Chunk 2 not available: timed out after 30s waiting for the sender to upload it (set "
            "TARNBECK_R2_CHUNK_WAIT_SECS to extend)");
}

TEST_F(RetryStepTest, BodyFailuresCountAndSlowTailsDoNotPause) {
  set_sender("uploading", 1);
  auto w = wait();
  ASSERT_TRUE(run_sync(retry_after_body_error(w, "cut", true)));
  EXPECT_TRUE(timing_.taken().empty());
  ASSERT_TRUE(run_sync(retry_after_body_error(w, "cut", false)));
  EXPECT_EQ(timing_.taken(), std::vector<std::chrono::milliseconds>{2000ms});
  // Makes the next failure the fifteenth. Slow tails count towards the same limit as other body
  // failures, and the kind of the last one picks the wording.
  w.consecutive_body_failures = 14;
  auto r = run_sync(retry_after_body_error(w, "cut", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Chunk 2 slow-tail recovery exhausted after 15 consecutive body failures: cut");
  set_sender("failed", 1);
  timing_.clock.advance(5s);
  // A new state, as the first has used up its failures; here the sender's status stops the retry
  // at the first failure.
  auto w2 = wait(3);
  auto stopped = run_sync(retry_after_body_error(w2, "cut", false));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "Chunk 3 body retry stopped: sender reported failure (transfer status: failed)");
}

}  // namespace
}  // namespace tarnbeck::objectstore
