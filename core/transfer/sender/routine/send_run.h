// The state and the phases of one send_items run, shared by the files of the send routine
// (internal). Each send mode lives in a file of its own:
//   send_items.cc            the entry, the preparation and the completion sequence
//   send_small.cc            the fast path and the empty bundle
//   send_full.cc             initiate, the negotiated plan, resume checks, the mode choice
//   send_per_chunk.cc        per-chunk dispatch with retries
//   send_streaming_bulk.cc   one bulk stream fed by the bulk feeder
//   send_streaming_sealed.cc sealed streaming read by the backend itself
//   send_data_channel.cc     the direct data channel (with direct packing)
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/base/async/thread_group.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/config/rate_limiter.h"
#include "core/config/retry.h"
#include "core/transfer/backends/transfer_backend.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/sender/chunk_plan.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "core/transfer/sender/routine/retry_tasks.h"
#include "core/transfer/sender/routine/send_items.h"
#include "core/transfer/sender/routine/send_types.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "core/transfer/sender/source_reader.h"

// EP_TRY for coroutines: ends the coroutine with the failed Result's error.
#define EP_CO_TRY(expr)                                                     \
  do {                                                                      \
    auto ep_co_try_result_ = (expr);                                        \
    if (!ep_co_try_result_) co_return std::move(ep_co_try_result_).error(); \
  } while (false)

namespace tarnbeck::transfer::detail {

namespace asio = boost::asio;
using asio::awaitable;

inline constexpr const char* kTarget = kBulkTarget;
inline constexpr std::chrono::milliseconds kTick{500};
inline constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// min(total, index x chunk) in 64 bits without overflow.
inline std::uint64_t bytes_below(std::uint64_t total, std::uint64_t index, std::uint64_t chunk) {
  if (chunk != 0 && index > total / chunk) return total;
  return std::min(total, index * chunk);
}

inline Error fail(Errc code, std::string text) { return Error(code, std::move(text)); }

// The content checksum from a joined checksum task, with the mode's texts.
Result<std::string> checksum_from(Result<ChecksumOutcome> joined, std::string_view panicked,
                                  std::string_view failed_prefix);

class SendRun {
 public:
  SendRun(std::vector<SendItem> items, cloud::TransferTask task,
          std::shared_ptr<TransferBackend> backend, SendOptions options, asio::any_io_executor ex)
      : items_(std::move(items)),
        task_(std::move(task)),
        backend_(std::move(backend)),
        opts_(std::move(options)),
        ex_(std::move(ex)) {}
  SendRun(const SendRun&) = delete;
  SendRun& operator=(const SendRun&) = delete;
  // A checksum that reaches the cache after the send has ended (a cancel, a failed attempt) is
  // not written: the caller's clean-up may already have removed the record.
  ~SendRun() { cache_.close(); }

  awaitable<Result<void>> run();
  // Whether the receiver took the transfer's Initiate (it holds state for it from then on).
  bool initiated() const { return initiated_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool initiated_ = false;

  Result<void> prepare();
  void recompute_inflight();
  RetryJitter jitter() const { return opts_.retry_jitter_for_testing; }
  // Runs |fn|, file work, on the send's blocking pool (here when the send has none), so the
  // executor the send runs on is never held up by the disk.
  template <class F>
  awaitable<std::invoke_result_t<F&>> blocking(F fn) {
    if (opts_.blocking_pool) co_return co_await opts_.blocking_pool->run(std::move(fn));
    co_return fn();
  }
  BlockingPool* pool() const { return opts_.blocking_pool.get(); }
  // The error of a listed file whose size is no longer the listed one, checked on the pool.
  awaitable<std::optional<Error>> listed_size_changed();
  std::string elapsed() const { return format_elapsed(Clock::now() - start_); }
  const std::string& id() const { return task_.transfer_id; }
  std::uint32_t total_chunks() const { return sizing_.total_chunks; }
  std::uint32_t chunk_size() const { return sizing_.chunk_size; }

  awaitable<void> report(std::string status, std::uint64_t bytes, std::uint32_t done);
  awaitable<void> progress_step(SpeedCalculator& rate, std::uint64_t bytes, std::uint32_t done);
  void start_cloud_report(std::uint64_t wire_ms);
  SourceReader start_pre_read(std::uint32_t start, std::optional<std::string> cached);

  awaitable<Result<void>> fast_path();
  awaitable<Result<void>> empty_bundle();
  // Sends |payload| as the whole transfer in one request; the result is the time on the wire.
  awaitable<Result<std::uint64_t>> send_single_timed(SharedBytes payload, std::string checksum);
  awaitable<Result<void>> full_send();
  // The bundle manifest before the first byte: required (with retries) for a sealed stream,
  // best effort otherwise.
  awaitable<Result<void>> send_early_manifest();
  // One attempt of the required early manifest; |attempt| counts the attempts made.
  awaitable<config::AttemptResult<std::monostate, std::string>> early_manifest_attempt(
      std::uint32_t* attempt);
  // The reader of the fallback modes: the pre-read when one runs, else a read from the resume
  // point (with a cached checksum) or from the start.
  SourceReader take_fallback_reader();
  awaitable<Result<void>> per_chunk(SourceReader reader);
  awaitable<Result<void>> streaming_bulk(SourceReader reader);
  awaitable<Result<void>> streaming_sealed();
  awaitable<Result<void>> data_channel(std::shared_ptr<DataChannelSender> channel);
  // How a data-channel connection that lost its stream reads that stream's chunks again: plain
  // chunks of the items, or their packs.
  ChunkRefetch refetch_for_data_channel(bool direct_pack) const;
  // Switches a bundle of small files to direct packing when it qualifies; gives whether it
  // did. REQUIRES: multi_.
  awaitable<Result<bool>> enable_direct_pack_if_eligible();
  // After the data channel ended short or failed: the error of a reader that found its source
  // changed while it read (it ended the stream early, so the channel's outcome is only its
  // consequence), else nothing. Stops the reader first, so one still at work holds no wait.
  awaitable<std::optional<Error>> source_change_of(TaskHandle<ChecksumOutcome>& waiter);
  // The bundle manifest with the content checksum, when the send has one.
  awaitable<Result<void>> upload_final_manifest(std::string checksum);
  awaitable<Result<void>> completion(std::string checksum);

  std::vector<SendItem> items_;
  cloud::TransferTask task_;
  std::shared_ptr<TransferBackend> backend_;
  SendOptions opts_;
  asio::any_io_executor ex_;

  Clock::time_point start_;
  std::uint64_t max_concurrent_ = kDefaultMaxConcurrent;
  std::uint64_t readers_ = kDefaultReaders;
  std::shared_ptr<config::RateLimiter> limiter_;
  std::uint64_t total_size_ = 0;
  bool multi_ = false;
  std::optional<std::string> manifest_;
  ChunkSizing sizing_;
  InflightPlan inflight_;
  std::uint64_t reader_count_ = 1;
  TransferDescriptor desc_;
  SenderHashCache cache_ = SenderHashCache::disabled("");
  std::uint32_t resume_from_ = 0;
  std::optional<SourceReader> pre_read_;
  // The data channel's reader threads: stopped when the run ends, after its tasks.
  ThreadGroup dc_readers_;
  // Tasks that must not outlive the run (abort on drop).
  std::vector<TaskHandle<void>> workers_;
};

}  // namespace tarnbeck::transfer::detail
