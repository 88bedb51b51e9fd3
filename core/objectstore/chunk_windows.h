// OVERVIEW: the download of every chunk a receive still lacks, window by window: URLs presigned
// in batches of 200, the chunks of a batch fetched within the in-flight bound, each finished
// chunk marked in the progress record (saved every hundredth chunk and at the last one) and
// reported as "transferring", and progress reported once a second between chunks with the speed
// of the last 5 seconds (progress_ticker.h). Shared by the single-file receive and the streaming
// folder receive; only where the plaintext goes differs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/expected.h"
#include "core/objectstore/chunk_attempts.h"
#include "core/objectstore/frame_decryptor.h"
#include "core/objectstore/receive_context.h"
#include "core/objectstore/receive_progress.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::objectstore {

struct ChunkWindowInputs {
  std::string transfer_id;
  std::uint64_t total_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  ChunkDestination destination;  // called on blocking-pool threads
  std::optional<FrameDecryptParams> decryption;
  std::shared_ptr<transfer::ProgressSink> progress;  // may be null
  std::string_view log_prefix;                       // "[R2Receiver]" or "[R2Folder]"
  // The "Downloaded chunk" line names the bytes the received chunks cover (a file receive)
  // rather than the bytes of the chunk just written (a bundle).
  bool log_received_bytes = false;
  // A file receive logs how long each window's presign took; a bundle receive does not.
  bool log_presign = false;
  SteadyTime started{};  // when the download began: the first progress tick is a second later
};

// Why download_missing_chunks stopped: its text, and whether a chunk failed (rather than a
// presign request, before any chunk of that window ran).
struct ChunkWindowFailure {
  std::string text;
  bool chunk_failed = false;
};

// Fetches every chunk |progress| does not mark, starting at its first missing one. On a chunk
// error the other downloads of the window are stopped, the chunks that finished are marked, the
// sidecar is saved, and the error is returned; nothing is deleted here. Errors: "Batch presign
// download failed: {}", "Batch presign failed: {}" and the texts of run_chunk_task.
boost::asio::awaitable<Expected<void, ChunkWindowFailure>> download_missing_chunks(
    const R2ReceiveContext& ctx, const ChunkWindowInputs& in, R2ChunkProgressData& progress,
    std::shared_ptr<SlowTailCoordinator> shared);

// When the calling coroutine has been cancelled (its task aborted), unwinds it like every other
// await of an aborted task does; otherwise returns at once. A receive calls it where a wait ended
// with kCancelled, so its own abort is never taken for a failed chunk (which would be reported
// and would delete what the receive had written).
boost::asio::awaitable<void> unwind_if_cancelled();

}  // namespace tarnbeck::objectstore
