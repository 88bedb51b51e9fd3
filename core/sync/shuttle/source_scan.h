// OVERVIEW: the one pass over the source files of a shuttle send. Every file the plan could not
// take over is read once: each chunk is cut, hashed, compressed when the peer accepts that, and
// handed at once to the upload pipeline through a bounded channel, while the scan completes the
// manifest the planner started. Every chunk in flight holds a reservation of the run's buffer
// budget, so the scan blocks when the budget is used up and memory stays bounded.
//
// The scan is blocking work for one plain thread (the blocking pool), never an asynchronous one:
// it waits for budget bytes and channel room by blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/cas_manifest.h"
#include "core/sync/shuttle/content_chunker.h"

namespace tarnbeck::shuttle {

// Files up to this size, or chunks up to kMicroPackChunkLimit, may travel in a micro-pack.
inline constexpr std::uint64_t kMicroPackFileLimit = 1'048'576;
inline constexpr std::uint64_t kMicroPackChunkLimit = 262'144;

// One chunk handed to the upload pipeline.
struct ChunkJob {
  std::string path;  // relative path of the chunk's file
  std::string chunk_id;
  Bytes payload;  // as stored: zstd-compressed, or the plaintext
  bool micro_pack_eligible = false;
  BufferReservation reservation;  // goes back when the job and what is built from it go
};

struct SourceScanInputs {
  std::vector<PendingFile> files;  // processed in this order
  CasManifest manifest;            // the plan's, completed by the scan
  ShuttleByteBudget buffer_budget;
  // Most bytes of the run's share held at once; read by the run for its metrics.
  std::shared_ptr<std::atomic<std::uint64_t>> buffer_high_water;
  // Closed by the scan when it ends, so the pipeline sees the end after the last chunk.
  std::shared_ptr<Channel<ChunkJob>> jobs;
  ChunkingParams params = kDefaultChunking;
  bool compression_allowed = false;
  bool micro_packs_allowed = false;
};

struct SourceScanResult {
  CasManifest manifest;
  std::uint64_t bytes_read = 0;  // sum of the sizes of the files read, saturating
  std::uint64_t scan_ms = 0;
  std::uint64_t budget_wait_ms = 0;  // waiting for buffer budget
  std::uint64_t queue_wait_ms = 0;   // waiting for room in the channel
};

// Errors: "open <abs path>" over the system error; "source file changed while building shuttle
// manifest: <rel path>"; "chunk <abs path>" over a read error; "shuttle upload pipeline stopped
// consuming chunks at <rel path>; abandoning source scan" once the pipeline closed the channel
// or the budget (checked between files: the file being read is finished first, its chunks no
// longer sent).
Result<SourceScanResult> scan_and_chunk_source(SourceScanInputs inputs);

}  // namespace tarnbeck::shuttle
