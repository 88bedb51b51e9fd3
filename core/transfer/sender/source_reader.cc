/*
 * Wires up a plain read. The disk reader takes the sending ends of a chunk channel and a checksum
 * channel, the caller gets the chunk receiver, and a task on the executor waits at the checksum
 * receiver.
 */
#include "core/transfer/sender/source_reader.h"

#include <algorithm>

#include "core/transfer/sender/disk_reader.h"

namespace tarnbeck::transfer {

SourceReader start_source_reader(const boost::asio::any_io_executor& ex,
                                 const std::vector<SourceFile>& files, std::uint64_t chunk_size,
                                 std::uint64_t channel_depth, std::uint64_t reader_depth,
                                 std::uint32_t resume_chunk,
                                 std::optional<std::string> cached_checksum, SenderHashCache cache,
                                 BlockingPool* pool, std::shared_ptr<ChunkBufferPool> buffers) {
  auto [chunk_tx, chunk_rx] = make_chunk_channel(std::max<std::uint64_t>(channel_depth, 1));
  auto [sum_tx, sum_rx] = make_checksum_channel();
  DiskReadRequest request;
  request.files = files;
  request.reader_queue_depth = static_cast<std::size_t>(reader_depth);
  request.chunk_size = chunk_size;
  // Copied, not moved, because the same pool is handed back in the SourceReader below.
  request.buffers = buffers;
  // |resume_chunk| counts only together with a cached checksum; without one it is ignored even
  // when it is not 0, since a checksum of the whole source needs the read to begin at its start.
  if (cached_checksum) {
    request.first_index = resume_chunk;
    request.resume_chunk = resume_chunk;
    request.cached_checksum = std::move(cached_checksum);
  }
  ThreadGroup threads =
      start_disk_reader(std::move(request), std::move(chunk_tx), std::move(sum_tx));
  auto task = spawn_checksum_waiter(ex, std::move(sum_rx), std::move(cache), pool);
  return SourceReader{std::move(threads), std::move(chunk_rx), std::move(task), std::move(buffers)};
}

}  // namespace tarnbeck::transfer
