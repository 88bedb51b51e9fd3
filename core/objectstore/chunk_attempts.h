// OVERVIEW: measurements and decisions of chunk downloads: the statistics of one body attempt,
// the record all downloads of a receive share (batch counts, throughput samples, slow-tail
// counters), the slow-tail decision, the wait state of one waited-for object, and the three
// retry steps a download runs after a failure (object not there yet, request error, body
// error).
//
// Slow tail: a body is abandoned only in the last eighth of its batch (at least its last
// chunk), after max(30 s, 2 x expected length / average rate), when it runs below a quarter of
// the average rate, and at most three times per chunk.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/expected.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/objectstore/receive_timing.h"
#include "core/objectstore/sender_status.h"

namespace tarnbeck::objectstore {

struct ChunkBodyStats {
  std::uint64_t bytes = 0;
  SteadyTime start{};
  SteadyTime last_progress{};
  std::chrono::nanoseconds max_idle{0};

  explicit ChunkBodyStats(SteadyTime now) : start(now), last_progress(now) {}
};

struct BodyAttemptSnapshot {
  std::uint64_t bytes = 0;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds max_idle{0};  // the current gap included
};

void record_body_progress(ChunkBodyStats& stats, SteadyTime now, std::uint64_t bytes);
BodyAttemptSnapshot snapshot_body_attempt(const ChunkBodyStats& stats, SteadyTime now);
// "[R2Receiver] Chunk body attempt {outcome}: chunk={} attempt={} bytes={} elapsed_ms={}
// max_idle_ms={}" and " reason={}" when a reason is given.
std::string format_body_attempt(std::string_view outcome, std::uint32_t chunk,
                                std::uint32_t attempt, const BodyAttemptSnapshot& snapshot,
                                std::optional<std::string_view> reason);

struct SlowTailCoordinator {
  std::chrono::seconds slow_tail_min_elapsed{30};
  double expected_time_factor = 2.0;
  std::uint64_t tail_divisor = 8;
  double slowness_factor = 4.0;
  std::uint32_t slow_tail_attempt_limit = 3;

  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> batch_chunks{0};
  std::atomic<std::uint64_t> chunks_remaining{0};
  std::atomic<std::uint64_t> throughput_sum{0};
  std::atomic<std::uint64_t> throughput_samples{0};
  std::atomic<std::uint32_t> slow_tail_aborts{0};
};

void begin_chunk_batch(SlowTailCoordinator& shared, std::uint64_t chunks);
void chunk_completed(SlowTailCoordinator& shared);
void record_chunk_throughput(SlowTailCoordinator& shared, std::uint64_t bytes,
                             std::chrono::nanoseconds elapsed);
void add_bytes_received(SlowTailCoordinator& shared, std::uint64_t bytes);
// The body bytes all chunk downloads have taken so far, and the attempts judged slow tails.
std::uint64_t r2_live_bytes(const SlowTailCoordinator& shared);
std::uint32_t r2_slow_tail_aborts(const SlowTailCoordinator& shared);

// The slow-tail decision for a body (see the overview); counts an abort when true.
bool should_abort_slow_tail(SlowTailCoordinator& shared, const ChunkBodyStats& stats,
                            SteadyTime now, std::optional<std::uint64_t> expected_length,
                            std::uint32_t slow_tail_attempt);

struct CdnDiagnostics {
  std::string cf_ray = "-";
  std::string cf_cache_status = "-";
  std::string age = "-";
};
// "cf-ray", "cf-cache-status" and "age": each its first 96 characters when present and made of
// tab or visible ASCII, else "-".
CdnDiagnostics cdn_diagnostics(const cloud::HeaderList& headers);

// Warning: format_body_attempt("aborted", ..., "slow_tail_range_resume") then " resume_at={}
// cf_ray={} cf_cache_status={} age={}".
void log_slow_tail_abort(std::uint32_t chunk, std::uint32_t attempt,
                         const BodyAttemptSnapshot& snapshot, const CdnDiagnostics& diagnostics,
                         std::uint64_t resume_at);

struct ChunkWaitState {
  std::string label;  // "Chunk {}" or "Manifest"
  bool interrupted = false;
  std::optional<std::uint32_t> interrupted_progress;
  std::optional<std::uint32_t> last_progress;
  std::chrono::seconds chunk_wait_limit{1800};
  SteadyTime wait_start{};
  std::chrono::seconds interrupted_window{600};
  std::optional<SteadyTime> interruption_clock;
  std::shared_ptr<SenderStatePoller> poller;
  ReceiveTiming timing;
  std::uint32_t not_available_waits = 0;
  std::uint32_t consecutive_request_errors = 0;
  std::uint32_t consecutive_body_failures = 0;
};

ChunkWaitState new_chunk_wait_state(std::shared_ptr<SenderStatePoller> poller, std::uint32_t chunk,
                                    ReceiveTiming timing, const config::EnvLookup& env);
ChunkWaitState new_manifest_wait_state(std::shared_ptr<SenderStatePoller> poller,
                                       ReceiveTiming timing, const config::EnvLookup& env);

void note_sender_progress(ChunkWaitState& wait, const SenderStateSnapshot& poll);
// The reason a wait must end, first match: "sender reported failure (transfer status: failed)",
// "transfer was cancelled", (missing mode, "ready"/"completed") "sender reported the transfer
// complete, but this chunk is missing from R2", "timed out after {}s waiting for the sender to
// upload it (set TARNBECK_R2_CHUNK_WAIT_SECS to extend)".
std::optional<std::string> sender_failure_text(const std::optional<std::string>& status,
                                               std::chrono::nanoseconds elapsed,
                                               std::chrono::seconds limit, bool missing_mode);
// "sender became interrupted before R2 chunk was available and did not resume within {}s;
// leaving transfer resumable" once the sender has stayed "interrupted" (without progress) for
// the interrupted window.
std::optional<std::string> check_interrupted_window(ChunkWaitState& wait,
                                                    const SenderStateSnapshot& poll);

// The retry steps: success means "try the chunk again"; an error is the chunk's final text.
//   wait_while_not_available       "{label} not available: {reason}"; pauses 100 ms for the first
//                              60 waits, then 1 s
//   pause_after_retryable_error  "{label} download failed after {n} consecutive errors: {error}"
//                              at the 15th; "{label} not available: {reason}"; pauses 2 s
//   retry_after_body_error     "{label} {body download failed|slow-tail recovery exhausted}
//                              after {n} consecutive body failures: {error}" at the 15th;
//                              "{label} body retry stopped: {reason}"; pauses 2 s unless after
//                              a slow-tail abort
boost::asio::awaitable<Expected<void, std::string>> wait_while_not_available(ChunkWaitState& wait);
boost::asio::awaitable<Expected<void, std::string>> pause_after_retryable_error(
    ChunkWaitState& wait, std::string error);
boost::asio::awaitable<Expected<void, std::string>> retry_after_body_error(ChunkWaitState& wait,
                                                                           std::string error,
                                                                           bool slow_tail);

}  // namespace tarnbeck::objectstore
