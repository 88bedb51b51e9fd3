// OVERVIEW: the download of one chunk object: repeated GET attempts of its presigned URL that
// resume inside the chunk, the handling of every status, decryption of sealed frames, and the
// positioned writes of the plaintext into the destination.
//
// Before a byte is written the answer is checked against the chunk's geometry: a resumed answer
// must start where the chunk stopped, a Content-Range or Content-Length must describe an object
// of the chunk's size (sealed or plain), and no write may reach past the chunk's end. Failures
// of those checks are "Invalid chunk ..." texts (terminal).
//
// The body is written while it arrives: a plain chunk through a 1 MiB buffer (a few large
// positioned writes), a sealed one frame by frame as each frame is complete; nothing holds the
// whole chunk.
//
// A body that breaks off is resumed from the byte reached on a fresh connection; a stalled body
// ends at the request's time limit (max(120 s, one second per 32 KiB)) and is resumed the same
// way. Waits and retries follow the retry steps of chunk_attempts.h.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/async/blocking_pool.h"
#include "core/base/expected.h"
#include "core/cloud/http_client.h"
#include "core/config/env.h"
#include "core/objectstore/chunk_attempts.h"
#include "core/objectstore/frame_decryptor.h"
#include "core/objectstore/receive_timing.h"
#include "core/objectstore/sender_status.h"

namespace tarnbeck::objectstore {

struct ChunkTaskInputs {
  std::uint32_t index = 0;
  std::optional<std::string> url;  // presigned; never shown
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  std::shared_ptr<cloud::HttpClient> client;
  std::shared_ptr<SenderStatePoller> poller;
  // Writes plaintext at its offset in the whole transfer (called on a blocking-pool thread or on
  // the HTTP client's worker thread while the body arrives; never on an event-loop thread).
  ChunkDestination destination;
  std::optional<FrameDecryptParams> decryption;
  std::shared_ptr<SlowTailCoordinator> shared;
  std::shared_ptr<BlockingPool> pool;
  ReceiveTiming timing;
  config::EnvLookup env;
};

struct ChunkDone {
  std::uint32_t index = 0;
  std::uint64_t written = 0;
};

// Errors, besides those of the retry steps and the destination:
//   "No presigned URL for chunk {}", "Chunk {} is outside declared chunk count {}" (no request)
//   "Chunk {} download returned {}"       a status that is neither success, 403/404 nor retryable
//   the Content-Range texts of ranged_download.h for a resumed answer
//   "Invalid chunk {}: ..."               an answer that does not fit the chunk's geometry
//   "decrypt frame {}: {}", "decrypt final frame {}: {}"
//   "Chunk {} plaintext length mismatch: expected {} bytes, wrote {} bytes"
boost::asio::awaitable<Expected<ChunkDone, std::string>> run_chunk_task(ChunkTaskInputs in);

}  // namespace tarnbeck::objectstore
