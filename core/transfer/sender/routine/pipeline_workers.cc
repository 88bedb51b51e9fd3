#include "core/transfer/sender/routine/pipeline_workers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/retry_tasks.h"
#include "platform/large_buffer.h"

namespace tarnbeck::transfer {

void run_bulk_feeder(BulkFeederInput in, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::optional<ReadChunk> chunk = in.chunks.receive_blocking();
    if (!chunk) break;
    if (chunk->index < in.resume_from) continue;
    protocols::BulkChunk out;
    out.chunk_index = chunk->index;
    std::optional<Bytes> packed;
    if (in.zstd) packed = compress_chunk(chunk->data.bytes(), "");
    if (packed) {
      out.data = std::move(*packed);
      out.compressed = true;
    } else {
      auto bytes = chunk->data.bytes();
      // With room for a seal, which the stream may add in place.
      out.data = platform::reserve_large_bytes(bytes.size() + kChunkSpareCapacity);
      out.data.assign(bytes.begin(), bytes.end());
    }
    if (in.hold_read_buffers) {
      // Back to the reader's pool only once the stream is done with the chunk.
      out.keep_alive = std::make_shared<ChunkBuffer>(std::move(chunk->data));
    }
    chunk.reset();  // else the reader's buffer goes back to its cache before we wait
    if (in.limiter && !config::rate_limiter_acquire_blocking(*in.limiter, out.data.size(), stop)) {
      break;
    }
    out.checksum = placeholder_checksum();
    if (!in.out.put(std::move(out))) break;
    in.read_count->fetch_add(1);
  }
  // Stop the reader at its next send (when it still runs) and end the bulk stream.
  in.chunks.close();
  in.out.close();
}

boost::asio::awaitable<void> data_channel_forwarder(
    std::shared_ptr<ChunkReceiver> chunks, std::shared_ptr<DataChannelQueue> out,
    std::uint32_t resume_from, std::shared_ptr<config::RateLimiter> limiter,
    std::shared_ptr<std::atomic<std::uint32_t>> sent_chunks,
    std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes) {
  for (;;) {
    std::optional<ReadChunk> chunk = co_await chunks->receive();
    if (!chunk) break;
    if (chunk->index < resume_from) continue;
    const std::uint64_t len = chunk->data.size();
    co_await config::rate_limiter_acquire(limiter, len);
    DataChannelChunk dc;
    dc.index = chunk->index;
    dc.data = std::move(chunk->data);
    dc.checksum = placeholder_checksum();
    dc.pack_manifest = std::move(chunk->manifest);
    auto [ec] =
        co_await out->async_send(std::move(dc), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;  // the connection's sender is gone; the other forwarders go on
    sent_chunks->fetch_add(1);
    sent_bytes->fetch_add(len);
  }
  out->close();
}

boost::asio::awaitable<void> post_event(std::shared_ptr<TransferEventChannel> events,
                                        TransferEvent event) {
  if (!events) co_return;
  auto [ec] = co_await events->async_send(std::move(event),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;  // a closed channel drops the event
}

boost::asio::awaitable<void> report_send_completed(std::shared_ptr<TransferBackend> backend,
                                                   std::string transfer_id,
                                                   std::shared_ptr<TransferEventChannel> events,
                                                   std::uint64_t total_bytes,
                                                   std::uint32_t total_chunks,
                                                   std::shared_ptr<ProgressSink> progress) {
  std::string status(backend->final_status());
  // The sink before the event, so that a reader woken by the event sees every byte counted.
  if (progress) {
    KvBody update;
    update.transfer_id = transfer_id;
    update.status = std::move(status);
    update.bytes_transferred = total_bytes;
    update.completed_chunks = total_chunks;
    update.total_chunks = total_chunks;
    (void)co_await progress->report(std::move(update));
    (void)co_await progress->flush();
  }
  if (backend->supports_direct_pack() && events) {
    TransferEvent ev{transfer_id, std::nullopt, total_chunks, total_chunks,
                     TransferEventKind::kCompleted};
    co_await post_event(events, std::move(ev));
  }
}

}  // namespace tarnbeck::transfer
