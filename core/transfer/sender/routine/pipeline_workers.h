// OVERVIEW: the workers that move chunks from a send's readers to the backend, and the report
// that ends every successful send.
//
//   run_bulk_feeder         blocking; takes reader chunks, drops those below the resume point,
//                           compresses when asked, paces on the rate limiter and puts BulkChunks
//                           on the bulk queue; stops when either queue ends or stop is asked
//   data_channel_forwarder  one per data-channel connection; all share one reader queue, so each
//                           chunk goes to exactly one connection
//   report_send_completed   the completed event (backends with direct pack) and the final status
//
// None of the workers reports errors: a closed downstream queue ends them, and the failure that
// closed it reaches the send through the task owning the other end.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/config/rate_limiter.h"
#include "core/transfer/backends/transfer_backend.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "core/transfer/sender/routine/send_types.h"

namespace tarnbeck::transfer {

struct BulkFeederInput {
  ChunkReceiver chunks;
  BulkChunkQueueSender out;
  std::shared_ptr<config::RateLimiter> limiter;
  std::uint32_t resume_from = 0;
  bool zstd = false;
  std::shared_ptr<std::atomic<std::uint32_t>> read_count;
  // The chunks' read buffers stay with each chunk until the stream has written it (they come
  // from a pool that bounds the send's memory); else they are let go once copied.
  bool hold_read_buffers = false;
};

// Runs the feeder to its end on the calling thread; a request on |stop| ends it at once, even
// in the middle of its wait on the rate limiter (the queues' own stoppers end their waits).
// REQUIRES: a plain (blocking) thread, never one that drives coroutines.
void run_bulk_feeder(BulkFeederInput input, const std::stop_token& stop = {});

// Takes chunks from |chunks| until it ends or |out| is closed; closes |out| when done.
boost::asio::awaitable<void> data_channel_forwarder(
    std::shared_ptr<ChunkReceiver> chunks, std::shared_ptr<DataChannelQueue> out,
    std::uint32_t resume_from, std::shared_ptr<config::RateLimiter> limiter,
    std::shared_ptr<std::atomic<std::uint32_t>> sent_chunks,
    std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes);

// Posts kind completed (both counters = |total_chunks|) when the backend supports direct pack
// and |events| is given, then reports final_status() with every chunk done and flushes
// |progress|. A closed channel and the sink's results are ignored.
boost::asio::awaitable<void> report_send_completed(std::shared_ptr<TransferBackend> backend,
                                                   std::string transfer_id,
                                                   std::shared_ptr<TransferEventChannel> events,
                                                   std::uint64_t total_bytes,
                                                   std::uint32_t total_chunks,
                                                   std::shared_ptr<ProgressSink> progress);

// Sends |event| on |events| (when given), waiting while it is full; a closed channel drops it.
boost::asio::awaitable<void> post_event(std::shared_ptr<TransferEventChannel> events,
                                        TransferEvent event);

}  // namespace tarnbeck::transfer
