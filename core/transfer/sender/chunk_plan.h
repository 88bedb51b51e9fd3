// OVERVIEW: the numbers of a send: chunk size and count, the largest send accepted, the in-flight
// budget split, reader counts, negotiated chunk sizes, resumed chunk jobs, batch sizes, the
// peer-to-peer manifest limit and the confirmed-bytes counter. All pure except where noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/config/retry.h"
#include "core/config/transfer_tuning.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {

inline constexpr std::uint32_t kMaxTransferChunks = 2'000'000'000;
inline constexpr std::uint64_t kSealedChunkBudgetCap = 6 * 1024 * 1024;
inline constexpr std::uint64_t kTunnelManifestLimit = 1'945'600;
inline constexpr std::uint32_t kChunkBatchCeiling = 200;

struct ChunkSizing {
  std::uint32_t chunk_size = 1;
  std::uint32_t total_chunks = 1;
  bool operator==(const ChunkSizing&) const = default;
};

struct InflightPlan {
  std::uint64_t in_flight = 1;      // chunks uploaded at once
  std::uint64_t channel_depth = 1;  // capacity of the chunk channel
  std::uint64_t reader_depth = 1;   // capacity of the reader's own queue
  bool operator==(const InflightPlan&) const = default;
};

// Chunks needed for |total| bytes: 1 for 0 bytes, else ceil(total / max(chunk, 1)), saturating
// at 4,294,967,295.
std::uint32_t chunk_count_for(std::uint64_t total, std::uint64_t chunk_size);

// |size_for| and |default_size| are the backend's chunk_size_for(total, requested) and
// default_chunk_size(). Adaptive with bytes to send: max(1, min(max(total / concurrency,
// default), size_for)); otherwise max(size_for, 1).
ChunkSizing plan_chunks_from(std::uint32_t size_for, std::uint32_t default_size,
                             std::uint64_t total_size, bool adaptive, std::uint64_t concurrency);

// The same, asking |backend| (anything with chunk_size_for(u64, u32) and default_chunk_size(),
// as TransferBackend has).
template <class Backend>
ChunkSizing plan_chunks(const Backend& backend, std::uint64_t total_size, bool adaptive,
                        std::uint32_t requested_chunk_size, std::uint64_t concurrency) {
  return plan_chunks_from(backend.chunk_size_for(total_size, requested_chunk_size),
                          backend.default_chunk_size(), total_size, adaptive, concurrency);
}

// Errors: kInvalidInput "Transfer is too large for the current chunk size ({n} chunks, max
// 2000000000)".
Result<void> check_chunk_count(std::uint64_t total_size, std::uint64_t chunk_size);

// With a sealing key: min(max(chunk, 1), 6 MiB); without: the chunk size.
std::uint64_t budget_chunk_size(bool has_sealing_key, std::uint64_t chunk_size);

// Splits the in-flight byte budget |budget| into chunk slots.
InflightPlan split_inflight_budget_with(std::uint64_t budget, std::uint64_t requested_concurrency,
                                        std::uint64_t budget_chunk_size);
// The same with the process's budget (config::r2_inflight_budget()).
InflightPlan split_inflight_budget(std::uint64_t requested_concurrency,
                                   std::uint64_t budget_chunk_size);

// The data channel's queue depths for |budget| in chunks of |budget_chunk_size| over
// |connections| connections: in_flight is each connection's queue depth (2 to 4: its writer
// holds that many, the chunk it writes included), and each connection's forwarder holds one
// more; the read-ahead (reader queue and chunk channel, at least one each) gets the rest. What
// these stages hold together is bounded by the send's buffer pool
// (data_channel_buffer_limit), whatever the depths.
InflightPlan split_data_channel_budget_with(std::uint64_t budget, std::uint64_t connections,
                                            std::uint64_t budget_chunk_size);
// The same with the process's budget (config::r2_inflight_budget()).
InflightPlan split_data_channel_budget(std::uint64_t connections, std::uint64_t budget_chunk_size);

// How many chunk buffers a data-channel send may hold at once, from the disk read to the end of
// each connection's write: the in-flight |budget| in buffers of |chunk_size| (with the sealing
// room and page rounding), at least one. |connections| does not raise it: a receiver reads a
// chunk frame in pieces, so a connection without a chunk of its own simply waits for one.
std::uint64_t data_channel_buffer_limit_with(std::uint64_t budget, std::uint64_t connections,
                                             std::uint64_t chunk_size);
// The same with the process's budget (config::r2_inflight_budget()).
std::uint64_t data_channel_buffer_limit(std::uint64_t connections, std::uint64_t chunk_size);

// How many chunk buffers the reader of a streaming bulk send may hold at once, from the disk
// read until the chunk has been written to the bulk stream: each chunk is then in memory twice
// at most (its read buffer and its compressed form or the copy the stream takes), so the
// in-flight |budget| counts two buffers of |chunk_size| (with page rounding) per chunk. Never
// fewer than fill one request of |segment_bytes| (the stream sends its chunks in requests of
// that size and writes none before a request is full or the chunks have ended), and at least
// one.
std::uint64_t bulk_read_buffer_limit_with(std::uint64_t budget, std::uint64_t chunk_size,
                                          std::uint64_t segment_bytes);
// The same with the process's budget (config::r2_inflight_budget()).
std::uint64_t bulk_read_buffer_limit(std::uint64_t chunk_size, std::uint64_t segment_bytes);

// Always 1; bundles are read by one streaming reader (logged when more were asked for).
std::uint64_t bundle_reader_count(std::size_t file_count, std::uint64_t requested_readers);

// Adopts a negotiated chunk size (when present, not 0 and different) and recounts.
void apply_negotiated_chunk_size(ChunkSizing& plan, std::uint64_t total_size,
                                 const std::optional<config::NegotiatedParams>& negotiated);

struct CompletedRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;  // exclusive
};

struct HeldChunks {
  std::vector<ChunkPlan> kept;
  std::uint64_t skipped_bytes = 0;
  std::uint32_t skipped_count = 0;
};

// Drops the jobs below |resume_index| or inside any completed range; the rest keep their order.
HeldChunks drop_held_chunks(std::vector<ChunkPlan> jobs, std::uint32_t resume_index,
                            const std::vector<CompletedRange>& completed);

// min(2 x max(concurrency, 1), 200).
std::uint32_t chunk_batch_size(std::uint64_t concurrency);

// Errors: kInvalidInput "manifest too large for Tunnel Initiate: {n} bytes exceeds the safe
// 1945600 byte limit; use Shuttle for this folder or shorten path names" (backend "p2p" in any
// letter case only).
Result<void> check_tunnel_manifest_size(std::string_view backend_name, std::uint64_t manifest_len);

// The shared, only-growing count of bytes the peer confirmed. Raises it to |value| when larger.
using ConfirmedBytes = std::shared_ptr<std::atomic<std::uint64_t>>;
void raise_confirmed_bytes(const ConfirmedBytes& counter, std::uint64_t value);

// Delays of the sealed streaming upload: 1 s, then 3 s (three attempts).
config::RetrySchedule sealed_upload_retry_delays();

// The checksum an outcome carries: only for a single file not sent as direct packs.
std::optional<std::string> outcome_checksum(std::size_t file_count, bool direct_pack_used,
                                            std::optional<std::string> checksum);

}  // namespace tarnbeck::transfer
