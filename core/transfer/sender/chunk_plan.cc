#include "core/transfer/sender/chunk_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"

namespace tarnbeck::transfer {

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }
}  // namespace

std::uint32_t chunk_count_for(std::uint64_t total, std::uint64_t chunk_size) {
  if (total == 0) return 1;
  return static_cast<std::uint32_t>(
      std::min(ceil_div(total, std::max<std::uint64_t>(chunk_size, 1)), kU32Max));
}

ChunkSizing plan_chunks_from(std::uint32_t size_for, std::uint32_t default_size,
                             std::uint64_t total_size, bool adaptive, std::uint64_t concurrency) {
  std::uint64_t size;
  if (adaptive && total_size > 0) {
    std::uint64_t share = total_size / std::max<std::uint64_t>(concurrency, 1);
    size = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(std::max<std::uint64_t>(share, default_size), size_for));
  } else {
    size = std::max<std::uint32_t>(size_for, 1);
  }
  auto chunk = static_cast<std::uint32_t>(size);
  return ChunkSizing{chunk, chunk_count_for(total_size, chunk)};
}

Result<void> check_chunk_count(std::uint64_t total_size, std::uint64_t chunk_size) {
  if (total_size == 0) return ok();
  std::uint64_t count = ceil_div(total_size, std::max<std::uint64_t>(chunk_size, 1));
  if (count > kMaxTransferChunks) {
    return Error(Errc::kInvalidInput,
                 fmt::format("Transfer is too large for the current chunk size ({} chunks, max {})",
                             count, kMaxTransferChunks));
  }
  return ok();
}

std::uint64_t budget_chunk_size(bool has_sealing_key, std::uint64_t chunk_size) {
  if (!has_sealing_key) return chunk_size;
  return std::min(std::max<std::uint64_t>(chunk_size, 1), kSealedChunkBudgetCap);
}

InflightPlan split_inflight_budget_with(std::uint64_t budget, std::uint64_t requested_concurrency,
                                        std::uint64_t budget_chunk) {
  std::uint64_t slots = std::max<std::uint64_t>(
      std::max<std::uint64_t>(budget, 1) / std::max<std::uint64_t>(budget_chunk, 1), 1);
  std::uint64_t in_flight = std::min(slots, std::max<std::uint64_t>(requested_concurrency, 1));
  std::uint64_t rest = slots - in_flight;
  if (rest < 3) rest = 2;
  std::uint64_t reader_depth = rest / 2;
  std::uint64_t channel_depth = std::max<std::uint64_t>(rest - reader_depth, 1);
  return InflightPlan{in_flight, channel_depth, reader_depth};
}

InflightPlan split_inflight_budget(std::uint64_t requested_concurrency,
                                   std::uint64_t budget_chunk) {
  return split_inflight_budget_with(config::r2_inflight_budget(), requested_concurrency,
                                    budget_chunk);
}

InflightPlan split_data_channel_budget_with(std::uint64_t budget, std::uint64_t connections,
                                            std::uint64_t budget_chunk) {
  const std::uint64_t slots = std::max<std::uint64_t>(
      std::max<std::uint64_t>(budget, 1) / std::max<std::uint64_t>(budget_chunk, 1), 1);
  const std::uint64_t n = std::max<std::uint64_t>(connections, 1);
  constexpr std::uint64_t kReadAhead = 2;
  const std::uint64_t per_connection = (slots > kReadAhead ? slots - kReadAhead : 0) / n;
  const std::uint64_t window =
      std::clamp<std::uint64_t>(per_connection > 1 ? per_connection - 1 : 0, 2, 4);
  const std::uint64_t used = n * (window + 1);
  const std::uint64_t rest = slots > used ? slots - used : 0;
  const std::uint64_t reader_depth = std::max<std::uint64_t>(rest / 2, 1);
  const std::uint64_t channel_depth = std::max<std::uint64_t>(rest - rest / 2, 1);
  return InflightPlan{window, channel_depth, reader_depth};
}

InflightPlan split_data_channel_budget(std::uint64_t connections, std::uint64_t budget_chunk) {
  return split_data_channel_budget_with(config::r2_inflight_budget(), connections, budget_chunk);
}

std::uint64_t data_channel_buffer_limit_with(std::uint64_t budget, std::uint64_t connections,
                                             std::uint64_t chunk_size) {
  // A buffer is the chunk, its sealing room, rounded up to whole pages: at most a page more.
  constexpr std::uint64_t kBufferOverhead = 4096;
  const std::uint64_t per_buffer = std::max<std::uint64_t>(chunk_size, 1) + kBufferOverhead;
  // The receiver takes a frame in pieces, so the connections need not hold a chunk each: more
  // connections than buffers leave some of them idle, never the budget exceeded.
  (void)connections;
  return std::max<std::uint64_t>(budget / per_buffer, 1);
}

std::uint64_t data_channel_buffer_limit(std::uint64_t connections, std::uint64_t chunk_size) {
  return data_channel_buffer_limit_with(config::r2_inflight_budget(), connections, chunk_size);
}

std::uint64_t bulk_read_buffer_limit_with(std::uint64_t budget, std::uint64_t chunk_size,
                                          std::uint64_t segment_bytes) {
  constexpr std::uint64_t kBufferOverhead = 4096;
  const std::uint64_t chunk = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t per_chunk = 2 * (chunk + kBufferOverhead);
  // A request waits for all its chunks: fewer buffers than fill one would never be handed back.
  const std::uint64_t one_request = ceil_div(segment_bytes, chunk);
  return std::max<std::uint64_t>({budget / per_chunk, one_request, 1});
}

std::uint64_t bulk_read_buffer_limit(std::uint64_t chunk_size, std::uint64_t segment_bytes) {
  return bulk_read_buffer_limit_with(config::r2_inflight_budget(), chunk_size, segment_bytes);
}

std::uint64_t bundle_reader_count(std::size_t file_count, std::uint64_t requested_readers) {
  if (file_count >= 2 && requested_readers >= 2) {
    EP_LOG_INFO(detail::kBulkTarget,
                "[SendItems] Multi-item bundle uses single streaming reader (requested_readers={})",
                requested_readers);
  }
  return 1;
}

void apply_negotiated_chunk_size(ChunkSizing& plan, std::uint64_t total_size,
                                 const std::optional<config::NegotiatedParams>& negotiated) {
  if (!negotiated || negotiated->chunk_size == 0 || negotiated->chunk_size == plan.chunk_size)
    return;
  plan.chunk_size = negotiated->chunk_size;
  plan.total_chunks = chunk_count_for(total_size, plan.chunk_size);
}

HeldChunks drop_held_chunks(std::vector<ChunkPlan> jobs, std::uint32_t resume_index,
                            const std::vector<CompletedRange>& completed) {
  HeldChunks out;
  for (auto& job : jobs) {
    bool held = job.index < resume_index;
    for (const auto& r : completed) held = held || (r.first <= job.index && job.index < r.end);
    if (!held) {
      out.kept.push_back(std::move(job));
      continue;
    }
    out.skipped_bytes =
        job.length > UINT64_MAX - out.skipped_bytes ? UINT64_MAX : out.skipped_bytes + job.length;
    if (out.skipped_count < std::numeric_limits<std::uint32_t>::max()) ++out.skipped_count;
  }
  return out;
}

std::uint32_t chunk_batch_size(std::uint64_t concurrency) {
  std::uint64_t c = std::max<std::uint64_t>(concurrency, 1);
  if (c > kChunkBatchCeiling / 2) return kChunkBatchCeiling;
  return static_cast<std::uint32_t>(2 * c);
}

Result<void> check_tunnel_manifest_size(std::string_view backend_name, std::uint64_t manifest_len) {
  const bool p2p = ascii_iequals(backend_name, "p2p");
  if (p2p && manifest_len > kTunnelManifestLimit) {
    return Error(Errc::kInvalidInput,
                 fmt::format("manifest too large for Tunnel Initiate: {} bytes exceeds the safe {} "
                             "byte limit; use Shuttle for this folder or shorten path names",
                             manifest_len, kTunnelManifestLimit));
  }
  return ok();
}

void raise_confirmed_bytes(const ConfirmedBytes& counter, std::uint64_t value) {
  if (!counter) return;
  std::uint64_t current = counter->load(std::memory_order_relaxed);
  while (current < value &&
         !counter->compare_exchange_weak(current, value, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
  }
}

config::RetrySchedule sealed_upload_retry_delays() { return config::secs_to_durations({1, 3}); }

std::optional<std::string> outcome_checksum(std::size_t file_count, bool direct_pack_used,
                                            std::optional<std::string> checksum) {
  if (file_count == 1 && !direct_pack_used) return checksum;
  return std::nullopt;
}

}  // namespace tarnbeck::transfer
