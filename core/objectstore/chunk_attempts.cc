/*
 * Measures chunk downloads and decides whether an attempt is cut short, retried or given up.
 * ChunkBodyStats follows one body, while SlowTailCoordinator holds atomics shared across a batch,
 * against whose average rate should_abort_slow_tail judges a late attempt. begin_chunk_batch must
 * come first, because a batch size of zero rules out aborts. ChunkWaitState carries the counters
 * and clocks of one wait: the coroutines at the end count the event, poll the sender, and return
 * either an error text that ends the wait or success, which means try again.
 */
#include "core/objectstore/chunk_attempts.h"

#include <fmt/format.h>

#include <cmath>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/objectstore/log_target.h"
#include "core/objectstore/receive_errors.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// The subtraction can't wrap, whereas a + b could. With a = UINT64_MAX - 1, adding 1 gives
// UINT64_MAX exactly and adding 2 stays there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

double seconds_of(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

// An empty read is ignored, so it neither ends an idle gap nor moves last_progress.
void record_body_progress(ChunkBodyStats& stats, SteadyTime now, std::uint64_t bytes) {
  if (bytes == 0) return;
  const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats.last_progress);
  if (gap > stats.max_idle) stats.max_idle = gap;
  stats.last_progress = now;
  stats.bytes = saturating_add(stats.bytes, bytes);
}

BodyAttemptSnapshot snapshot_body_attempt(const ChunkBodyStats& stats, SteadyTime now) {
  BodyAttemptSnapshot s;
  s.bytes = stats.bytes;
  s.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats.start);
  const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - stats.last_progress);
  // Counts the gap that is still open: with a longest gap of 2 s so far and the last bytes 5 s
  // ago, the snapshot says 5 s although stats still says 2 s.
  s.max_idle = std::max(stats.max_idle, gap);
  return s;
}

std::string format_body_attempt(std::string_view outcome, std::uint32_t chunk,
                                std::uint32_t attempt, const BodyAttemptSnapshot& snapshot,
                                std::optional<std::string_view> reason) {
  return fmt::format(
      "[R2Receiver] Chunk body attempt {}: chunk={} attempt={} bytes={} elapsed_ms={} "
      "max_idle_ms={}{}",
      outcome, chunk, attempt, snapshot.bytes,
      duration_cast<milliseconds>(snapshot.elapsed).count(),
      duration_cast<milliseconds>(snapshot.max_idle).count(),
      reason ? fmt::format(" reason={}", *reason) : std::string());
}

// Resets the counters that describe one batch, while bytes_received and slow_tail_aborts run on
// across batches. These are separate stores, so the call belongs before the batch's chunks start,
// or a reader could mix old and new values.
void begin_chunk_batch(SlowTailCoordinator& shared, std::uint64_t chunks) {
  shared.batch_chunks = chunks;
  shared.chunks_remaining = chunks;
  shared.throughput_sum = 0;
  shared.throughput_samples = 0;
}

void chunk_completed(SlowTailCoordinator& shared) {
  std::uint64_t left = shared.chunks_remaining.load();
  // Stops at zero, where a plain decrement would wrap to a huge count and the tail would never be
  // reached. A failed exchange reloads left, so the test for zero is repeated.
  while (left > 0 && !shared.chunks_remaining.compare_exchange_weak(left, left - 1)) {
  }
}

void record_chunk_throughput(SlowTailCoordinator& shared, std::uint64_t bytes,
                             std::chrono::nanoseconds elapsed) {
  const double secs = seconds_of(elapsed);
  if (secs <= 0 || bytes == 0) return;
  const double rate = static_cast<double>(bytes) / secs;
  // Converting a double of 2^64 or more to an unsigned 64-bit integer is undefined, so the cap is
  // applied first. As an example, 10000000 bytes in 4 s give a rate of 2500000.
  const std::uint64_t r =
      rate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(rate);
  // A rate below one byte per second is cut to 0 and would lower the average as a sample that adds
  // nothing, so it is dropped.
  if (r == 0) return;
  std::uint64_t sum = shared.throughput_sum.load();
  while (!shared.throughput_sum.compare_exchange_weak(sum, saturating_add(sum, r))) {
  }
  // Counted after the sum has grown, so a reader that sees the first sample also finds its rate in
  // the sum.
  shared.throughput_samples.fetch_add(1);
}

void add_bytes_received(SlowTailCoordinator& shared, std::uint64_t bytes) {
  std::uint64_t have = shared.bytes_received.load();
  // A compare-exchange loop instead of fetch_add, because the total has to stop at UINT64_MAX
  // rather than wrap.
  while (!shared.bytes_received.compare_exchange_weak(have, saturating_add(have, bytes))) {
  }
}

std::uint64_t r2_live_bytes(const SlowTailCoordinator& shared) {
  return shared.bytes_received.load();
}

std::uint32_t r2_slow_tail_aborts(const SlowTailCoordinator& shared) {
  return shared.slow_tail_aborts.load();
}

// Returns true only if the batch is in its tail, the attempt has run long enough and its rate is
// well below the average. A true result also raises slow_tail_aborts, so call it once per decision
// and act on the answer.
bool should_abort_slow_tail(SlowTailCoordinator& shared, const ChunkBodyStats& stats,
                            SteadyTime now, std::optional<std::uint64_t> expected_length,
                            std::uint32_t slow_tail_attempt) {
  if (expected_length && stats.bytes >= *expected_length) return false;
  const std::uint64_t expected = expected_length.value_or(stats.bytes);
  const std::uint64_t samples = shared.throughput_samples.load();
  // h is the average rate in bytes per second. It is 0 until a sample exists, and then there is
  // nothing to compare with and no abort.
  const std::uint64_t h = samples == 0 ? 0 : shared.throughput_sum.load() / samples;
  if (slow_tail_attempt >= shared.slow_tail_attempt_limit) return false;
  const std::uint64_t batch = shared.batch_chunks.load();
  const std::uint64_t remaining = shared.chunks_remaining.load();
  if (batch == 0 || remaining == 0 || h == 0) return false;
  const std::uint64_t divisor = shared.tail_divisor == 0 ? 1 : shared.tail_divisor;
  // With 40 chunks and a divisor of 10 the tail begins at 4 remaining. With 5 chunks the quotient
  // is 0, and the minimum of 1 still lets the last chunk qualify.
  if (remaining > std::max<std::uint64_t>(batch / divisor, 1)) return false;
  const double m = seconds_of(now - stats.start);
  if (m <= 0) return false;
  // For 8000000 expected bytes, an average of 2000000 per second and a factor of 3, the attempt
  // must have run 12 s, or the configured minimum if that is longer.
  const double need = std::max(
      static_cast<double>(shared.slow_tail_min_elapsed.count()),
      static_cast<double>(expected) / static_cast<double>(h) * shared.expected_time_factor);
  if (m < need) return false;
  // Continuing that example with a slowness factor of 4, the threshold is 500000 bytes per second,
  // so at 12 s an attempt holding 6000000 bytes goes on and one holding less is aborted.
  if (static_cast<double>(stats.bytes) / m >= static_cast<double>(h) / shared.slowness_factor) {
    return false;
  }
  shared.slow_tail_aborts.fetch_add(1);
  return true;
}

CdnDiagnostics cdn_diagnostics(const cloud::HeaderList& headers) {
  auto take = [&](std::string_view name) -> std::string {
    const std::string* v = cloud::find_header(headers, name);
    if (v == nullptr) return "-";
    // One control or non-ASCII byte turns the whole value into a dash, which keeps the log entry
    // on one line. The loop reads unsigned char because bytes above 0x7f could be negative as
    // plain char.
    for (unsigned char c : *v) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return "-";
    }
    return v->substr(0, 96);
  };
  return CdnDiagnostics{take("cf-ray"), take("cf-cache-status"), take("age")};
}

void log_slow_tail_abort(std::uint32_t chunk, std::uint32_t attempt,
                         const BodyAttemptSnapshot& snapshot, const CdnDiagnostics& diagnostics,
                         std::uint64_t resume_at) {
  EP_LOG_WARN(kLogTarget, "{} resume_at={} cf_ray={} cf_cache_status={} age={}",
              format_body_attempt("aborted", chunk, attempt, snapshot, "slow_tail_range_resume"),
              resume_at, diagnostics.cf_ray, diagnostics.cf_cache_status, diagnostics.age);
}

namespace {

ChunkWaitState new_wait_state(std::string label, std::shared_ptr<SenderStatePoller> poller,
                              ReceiveTiming timing, const config::EnvLookup& env) {
  ChunkWaitState w;
  w.label = std::move(label);
  w.chunk_wait_limit = chunk_wait_limit(env);
  // Read before timing is moved into the state below; after that only w.timing may be used.
  w.wait_start = timing.now();
  w.interrupted_window = interrupted_window(env);
  w.poller = std::move(poller);
  w.timing = std::move(timing);
  return w;
}

}  // namespace

ChunkWaitState new_chunk_wait_state(std::shared_ptr<SenderStatePoller> poller, std::uint32_t chunk,
                                    ReceiveTiming timing, const config::EnvLookup& env) {
  return new_wait_state(fmt::format("Chunk {}", chunk), std::move(poller), std::move(timing), env);
}

ChunkWaitState new_manifest_wait_state(std::shared_ptr<SenderStatePoller> poller,
                                       ReceiveTiming timing, const config::EnvLookup& env) {
  return new_wait_state("Manifest", std::move(poller), std::move(timing), env);
}

// Only growth counts as a sign of life. The first value is just a baseline: after 10, another 10
// changes nothing, while 12 restarts the wait clock and clears the wait count, which brings back
// the short polling pause.
void note_sender_progress(ChunkWaitState& wait, const SenderStateSnapshot& poll) {
  if (!poll.progress) return;
  if (!wait.last_progress) {
    wait.last_progress = poll.progress;
    return;
  }
  if (*poll.progress > *wait.last_progress) {
    wait.wait_start = wait.timing.now();
    wait.last_progress = poll.progress;
    wait.not_available_waits = 0;
  }
}

// Returns the reason to stop, or nullopt to keep waiting; a final status is reported ahead of the
// time limit. missing_mode is for a chunk that isn't in storage: a sender that is ready or
// completed then ends the wait, whereas after a request or body error the same status allows a
// retry.
std::optional<std::string> sender_failure_text(const std::optional<std::string>& status,
                                               std::chrono::nanoseconds elapsed,
                                               std::chrono::seconds limit, bool missing_mode) {
  if (status == "failed") return "sender reported failure (transfer status: failed)";
  if (status == "cancelled") return "transfer was cancelled";
  if (missing_mode && (status == "ready" || status == "completed")) {
    return "sender reported the transfer complete, but this chunk is missing from R2";
  }
  if (elapsed >= limit) {
    return fmt::format(
        "timed out after {}s waiting for the sender to upload it (set TARNBECK_R2_CHUNK_WAIT_SECS "
        "to extend)",
        limit.count());
  }
  return std::nullopt;
}

std::optional<std::string> check_interrupted_window(ChunkWaitState& wait,
                                                    const SenderStateSnapshot& poll) {
  if (poll.status != "interrupted") {
    // interrupted_progress keeps its old value, but clearing this flag makes the next interruption
    // that reports progress start a new clock whatever that value is.
    wait.interrupted = false;
    wait.interruption_clock.reset();
    return std::nullopt;
  }
  const SteadyTime now = wait.timing.now();
  // Progress made while interrupted restarts the clock. With a 60 s window and progress 5 at time
  // 0, an unchanged 5 at 60 s gives up, but a 6 at 40 s moves the limit to 100 s.
  if (poll.progress && (!wait.interrupted || !wait.interrupted_progress ||
                        *poll.progress > *wait.interrupted_progress)) {
    wait.interrupted = true;
    wait.interruption_clock = now;
    wait.interrupted_progress = poll.progress;
    return std::nullopt;
  }
  // Reached with no clock when the sender reports no progress, so the window starts at the first
  // such poll.
  if (!wait.interruption_clock) wait.interruption_clock = now;
  if (now - *wait.interruption_clock >= wait.interrupted_window) {
    return fmt::format(
        "sender became interrupted before R2 chunk was available and did not resume within {}s; "
        "leaving transfer resumable",
        wait.interrupted_window.count());
  }
  return std::nullopt;
}

asio::awaitable<Expected<void, std::string>> wait_while_not_available(ChunkWaitState& wait) {
  ++wait.not_available_waits;
  SenderStateSnapshot poll = co_await wait.poller->poll_sender_state();
  // Comes before the time check, so that fresh progress restarts the clock before the limit is
  // applied.
  note_sender_progress(wait, poll);
  if (auto t = sender_failure_text(poll.status, wait.timing.now() - wait.wait_start,
                                   wait.chunk_wait_limit, true)) {
    co_return std::unexpected(fmt::format("{} not available: {}", wait.label, *t));
  }
  if (auto t = check_interrupted_window(wait, poll)) {
    co_return std::unexpected(fmt::format("{} not available: {}", wait.label, *t));
  }
  // The first 60 waits pause 100 ms each, about 6 s in total, and later ones a full second until
  // progress resets the count.
  co_await wait.timing.sleep(wait.not_available_waits <= 60 ? milliseconds(100)
                                                            : milliseconds(1000));
  co_return Expected<void, std::string>{};
}

asio::awaitable<Expected<void, std::string>> pause_after_retryable_error(ChunkWaitState& wait,
                                                                         std::string error) {
  ++wait.consecutive_request_errors;
  // Fourteen errors in a row are retried and the fifteenth ends the download, which matches the 15
  // in the log line. None of the functions here resets the count.
  if (wait.consecutive_request_errors > 14) {
    co_return std::unexpected(fmt::format("{} download failed after {} consecutive errors: {}",
                                          wait.label, wait.consecutive_request_errors, error));
  }
  EP_LOG_DEBUG(kLogTarget, "[R2Receiver] {} retryable error ({}/{}), retrying: {}", wait.label,
               wait.consecutive_request_errors, 15, redact_secrets(error));
  SenderStateSnapshot poll = co_await wait.poller->poll_sender_state();
  note_sender_progress(wait, poll);
  if (auto t = sender_failure_text(poll.status, wait.timing.now() - wait.wait_start,
                                   wait.chunk_wait_limit, false)) {
    co_return std::unexpected(fmt::format("{} not available: {}", wait.label, *t));
  }
  co_await wait.timing.sleep(milliseconds(2000));
  co_return Expected<void, std::string>{};
}

// Body failures have their own count, so request errors don't use up these retries. slow_tail
// selects the wording of the final error and whether to pause.
asio::awaitable<Expected<void, std::string>> retry_after_body_error(ChunkWaitState& wait,
                                                                    std::string error,
                                                                    bool slow_tail) {
  ++wait.consecutive_body_failures;
  if (wait.consecutive_body_failures > 14) {
    co_return std::unexpected(
        fmt::format("{} {} after {} consecutive body failures: {}", wait.label,
                    slow_tail ? "slow-tail recovery exhausted" : "body download failed",
                    wait.consecutive_body_failures, error));
  }
  EP_LOG_DEBUG(kLogTarget, "[R2Receiver] {} retryable body error ({}/{}), retrying: {}", wait.label,
               wait.consecutive_body_failures, 15, redact_secrets(error));
  SenderStateSnapshot poll = co_await wait.poller->poll_sender_state();
  note_sender_progress(wait, poll);
  if (auto t = sender_failure_text(poll.status, wait.timing.now() - wait.wait_start,
                                   wait.chunk_wait_limit, false)) {
    co_return std::unexpected(fmt::format("{} body retry stopped: {}", wait.label, *t));
  }
  // A slow-tail abort is the receiver's own decision and not a failed transfer, so the next
  // attempt starts without the two-second pause.
  if (!slow_tail) co_await wait.timing.sleep(milliseconds(2000));
  co_return Expected<void, std::string>{};
}

}  // namespace tarnbeck::objectstore
