// The upload tasks of one shuttle send run: the pipeline they share (upload contexts, permits,
// pacing, the report channel back to the run), a task per standalone chunk or micro-pack, and
// the batch presign on a task of its own.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/semaphore.h"
#include "core/base/result.h"
#include "core/config/rate_limiter.h"
#include "core/sync/shuttle/byte_budget.h"
#include "core/sync/shuttle/chunk_upload.h"
#include "core/sync/shuttle/micro_pack_upload.h"

namespace tarnbeck::shuttle {

// What an upload task reports back to the run.
struct UploadReport {
  std::uint64_t task = 0;
  std::optional<Result<ChunkUploadResult>> chunk;
  std::optional<Result<MicroPackUploadResult>> pack;
};

// Everything the upload tasks of a run share; kept alive by every task.
struct Pipeline {
  UploadContext upload;
  PackUploadContext pack;
  std::unique_ptr<Semaphore> permits;
  std::shared_ptr<config::ShuttleLimiter> limiter;
  std::atomic<std::uint64_t> running{0};
  std::atomic<std::uint64_t> running_peak{0};
  std::atomic<std::uint64_t> spool_peak{0};
  std::shared_ptr<Channel<UploadReport>> reports;
};

// Waits on the pair's limiter until |bytes| sent since |started| fit its rate (at once when the
// pair has no limit).
boost::asio::awaitable<void> pace(Pipeline& pipe, std::uint64_t bytes,
                                  std::chrono::steady_clock::time_point started);

// A micro-pack takes its upload slot only once it is spooled (upload_micro_pack asks for it):
// the slot holds one upload permit and counts as a running upload until it is released.
boost::asio::awaitable<Result<std::shared_ptr<void>>> take_pack_upload_slot(Pipeline& pipe);

// Uploads one standalone chunk under a permit (paced after it went up) and reports the outcome;
// the chunk's buffer reservation is released before the report is sent.
boost::asio::awaitable<void> chunk_upload_task(std::shared_ptr<Pipeline> pipe, std::uint64_t task,
                                               ChunkUploadJob job, BufferReservation reservation);

// Spools and uploads one micro-pack and reports the outcome.
boost::asio::awaitable<void> pack_upload_task(std::shared_ptr<Pipeline> pipe, std::uint64_t task,
                                              std::vector<MicroPackEntry> entries);

// The batch presign of one batch's standalone chunks, with its statistics whatever it answered.
struct BatchPresign {
  Result<std::map<std::string, std::string>> urls;
  PresignStats stats;
};

// The batch presign on a task of its own, so that the run takes the outcomes of its uploads
// while it waits for the answer. Holds the pipeline (and with it the upload context) while it
// runs.
boost::asio::awaitable<Result<BatchPresign>> batch_presign_task(std::shared_ptr<Pipeline> pipe,
                                                                std::vector<std::string> ids,
                                                                std::uint64_t request);

}  // namespace tarnbeck::shuttle
