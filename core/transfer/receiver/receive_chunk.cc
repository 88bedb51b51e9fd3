// Chunk: one chunk written at its offset and recorded off the asynchronous threads, with its
// progress report; the shared decompression step.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/bytes.h"
#include "core/base/log.h"
#include "core/crypto/shuttle_chunk_codec.h"
#include "core/transfer/common/speed_calculator.h"
#include "core/transfer/receiver/io/chunk_accounting.h"
#include "core/transfer/receiver/io/chunk_io.h"
#include "core/transfer/receiver/io/direct_pack_staging.h"
#include "core/transfer/receiver/io/log_target.h"
#include "core/transfer/receiver/io/progress_sidecar.h"
#include "core/transfer/receiver/receiver_internal.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using detail::kReceiverTarget;
using protocols::TransferRequest;
using protocols::TransferResponse;

// Runs the size-limited decompression on the blocking pool, so a large chunk does not hold up the
// threads that serve other coroutines.
asio::awaitable<Result<Bytes>> TransferReceiver::decompress_off_thread(Bytes data,
                                                                       std::uint64_t limit) {
  auto job = [data = std::move(data), limit]() -> Result<Bytes> {
    return crypto::check_decompressed_size(data, limit);
  };
  // Two layers of result: the outer one fails when the job itself did not finish, the inner one
  // when the data was rejected. Both reach the caller as one plain error.
  Result<Result<Bytes>> done =
      co_await run_blocking_job(*pool_, std::move(job), "decompression task failed");
  if (!done) co_return std::move(done).error();
  co_return std::move(*done);
}

// ------------------------------------------------------------------ chunk

namespace {

// Keeps the two outcomes apart, because a failed progress save must not turn a written chunk into
// a failed one. The applied value is true for a newly recorded chunk, false when another copy has
// or had it, and an error when applying it failed.
struct ChunkJobResult {
  Result<bool> applied;
  std::optional<Error> save_error;
};

}  // namespace

// Wraps take_chunk for the request protocol. The sender gets only the message text of an error,
// not its code.
asio::awaitable<TransferResponse> TransferReceiver::handle_chunk(protocols::TransferChunk request) {
  const std::uint32_t index = request.chunk_index;
  auto taken = co_await take_chunk(std::move(request.transfer_id), index, std::move(request.data),
                                   request.compressed);
  if (!taken) co_return protocols::transfer_error_response(std::move(taken).error().message);
  co_return detail::success_response(protocols::TransferChunkAck{index, true});
}

// Success means the chunk is on record, whether through this call, an earlier one or another copy
// that finished meanwhile. A caller may therefore acknowledge on success and must not on an error.
asio::awaitable<Result<void>> TransferReceiver::take_chunk(std::string transfer_id,
                                                           std::uint32_t index, Bytes data,
                                                           bool compressed) {
  // Keeps the receiver alive for the whole chunk.
  auto self = shared_from_this();
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] Received chunk {} for transfer {}", index, transfer_id);
  auto state = lookup_active_transfer(transfer_id);
  if (!state) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Transfer not found: {}", transfer_id);
    co_return Error(Errc::kNotFound, "Transfer not found");
  }
  // Both bounds matter: the index has to belong to the announced transfer and also fit the table
  // that is indexed right below.
  if (index >= state->total_chunks || index >= state->received.size()) {
    EP_LOG_ERROR(kReceiverTarget,
                 "[Receiver] Invalid chunk index {} for transfer {} (total_chunks: {}, "
                 "file_size: {}, chunk_size: {})",
                 index, transfer_id, state->total_chunks, state->file_size, state->chunk_size);
    co_return Error(Errc::kInvalidInput, "Invalid chunk index");
  }
  // A shortcut that spares a repeated chunk the job. It does not settle races: another copy may
  // claim the chunk just after this load, which the job then reports as false.
  if (state->received[index].load() == kChunkRecorded) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Duplicate chunk {} for transfer {}", index,
                transfer_id);
    co_return ok();
  }

  // The job writes and records the chunk and puts a newly recorded one on record in the
  // sidecar (flushed to the device at the save cadence, else only handed to the kernel), all
  // off the asynchronous threads.
  auto job = [state, index, data = std::move(data), compressed]() mutable -> ChunkJobResult {
    // The data is moved out of the job, so the job can run only once. Its captured state pointer
    // keeps the receive state alive while the pool works on it.
    ChunkJobResult out{apply_chunk_job(*state, index, std::move(data), compressed), std::nullopt};
    if (out.applied && *out.applied) {
      // Read after this chunk was applied. Other jobs may have recorded chunks too, so the count
      // can be ahead of this one's contribution.
      const std::uint32_t count = state->received_count.load();
      if (progress_save_due(*state, index)) {
        auto saved = save_transfer_progress(*state);
        // Carried back instead of returned as a failure, since the chunk itself is already written
        // and recorded.
        if (!saved) out.save_error = std::move(saved).error();
      } else if (auto saved = save_recorded_chunk(*state, count); !saved) {
        out.save_error = std::move(saved).error();
      }
    }
    return out;
  };
  Result<ChunkJobResult> done =
      co_await run_blocking_job(*pool_, std::move(job), "chunk task join failed");
  // The job gave no result at all here, unlike the case below where it ran and reported an error.
  if (!done) {
    Error join_error = std::move(done).error();
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Chunk {} of transfer {} failed: {}", index,
                 transfer_id, join_error.message);
    co_return join_error;
  }
  if (!done->applied) {
    Error failed = std::move(done->applied).error();
    EP_LOG_ERROR(kReceiverTarget, "[Receiver] Chunk {} of transfer {} failed: {}", index,
                 transfer_id, failed.message);
    // Done before the error is returned, and only when applying the chunk failed, not when the job
    // was lost or the progress save failed.
    end_storage_failed_receives();
    co_return failed;
  }
  if (!*done->applied) {
    // Recorded before, or held by another copy (a data-channel stream, a concurrent request):
    // the answer is what became of the chunk, so a chunk that copy never recorded is sent again
    // rather than acknowledged.
    const std::atomic<std::uint8_t>& flag = state->received[index];
    // The wait suspends this coroutine rather than blocking a thread. The flag lives in the
    // receive state, which the local pointer keeps alive until the wait is over.
    auto settled = co_await state->claims.wait_unclaimed(flag);
    if (!settled) co_return std::move(settled).error();
    // The end of the claim does not tell how it ended, so the flag is read again: recorded gives
    // success, anything else makes the sender repeat the chunk.
    if (flag.load() == kChunkRecorded) co_return ok();
    EP_LOG_WARN(kReceiverTarget,
                "[Receiver] Chunk {} of transfer {} was held by another copy that was not "
                "recorded",
                index, transfer_id);
    co_return Error(
        Errc::kUnavailable,
        fmt::format("Chunk {} not received: the copy that held it was not recorded", index));
  }
  // Only logged; the chunk is still reported and acknowledged.
  if (done->save_error) {
    EP_LOG_WARN(kReceiverTarget, "[Receiver] Failed to save progress: {}",
                done->save_error->message);
  }
  co_await report_recorded_chunk(std::move(state), index);
  co_return ok();
}

// Reports to two independent listeners, the progress sink and the sync leg, either of which may be
// absent. Chunks finishing at the same time each take their own snapshot of the counters, so
// reports can repeat a count or arrive out of order.
asio::awaitable<void> TransferReceiver::report_recorded_chunk(std::shared_ptr<ReceiveState> state,
                                                              std::uint32_t index) {
  const std::uint32_t count = state->received_count.load();
  const std::uint32_t total = state->total_chunks;
  if (auto sink = progress_sink_for(state->transfer_id)) {
    const std::uint64_t bytes = received_bytes(*state);
    double rate = 0;
    {
      // The lock covers only the sample and is released before the report is awaited. A mutex held
      // across a suspension would block other chunks and might be unlocked on a different thread.
      std::lock_guard lock(state->speed_window.mu);
      rate = record_throughput_sample(state->speed_window.value, bytes);
    }
    KvBody body;
    body.transfer_id = state->transfer_id;
    body.status = "transferring";
    body.bytes_transferred = bytes;
    body.speed = rate;
    body.eta = eta_seconds(state->file_size, bytes, rate);
    body.completed_chunks = count;
    body.total_chunks = total;
    (void)co_await sink->report(std::move(body));
  }
  if (auto leg = sync_leg_for(state->transfer_id)) {
    // The last chunk bypasses the throttle, so the leg is told of the full count. With 4 chunks,
    // count 4 is reported at once, while count 3 goes out only if progress_due allows it.
    bool due = count >= total;
    if (!due) {
      std::lock_guard lock(state->last_progress_at.mu);
      due = progress_due(state->last_progress_at.value);
    }
    if (due) {
      // Capped so the leg is never told of more bytes than the file has.
      report_sync_leg(leg->context, SyncLegStatus::kTransferring,
                      std::min(state->file_size, state->bytes_done.load()), std::nullopt);
    }
  }
  EP_LOG_DEBUG(kReceiverTarget, "[Receiver] Chunk {} written, progress: {}/{}", index, count,
               total);
}

}  // namespace tarnbeck::transfer
