#include "core/transfer/backends/transfer_backend.h"

namespace tarnbeck::transfer {

namespace asio = boost::asio;

asio::awaitable<Result<std::uint32_t>> TransferBackend::send_bulk(std::string /*transfer_id*/,
                                                                  std::uint32_t /*total_chunks*/,
                                                                  BulkChunkQueueReceiver chunks) {
  // Close the queue before answering, so a feeder blocked on a full queue stops now rather than
  // when the caller's frame goes away.
  chunks.close();
  co_return Error{Errc::kInvalidInput, std::string(kBulkNotSupported)};
}

asio::awaitable<ChunkResult<void>> TransferBackend::prepare_chunk_urls(
    std::string /*transfer_id*/, std::vector<std::uint32_t> /*chunk_indices*/) {
  co_return chunk_ok();
}

asio::awaitable<ChunkResult<std::uint64_t>> TransferBackend::send_streaming(
    std::string /*transfer_id*/, std::uint32_t /*chunk_index*/, std::uint32_t /*chunk_size*/,
    std::vector<FileSegment> segments, std::uint64_t /*plaintext_len*/) {
  segments.clear();
  segments.shrink_to_fit();
  co_return chunk_failure(ChunkError::permanent(std::string(kStreamingNotSupported)));
}

asio::awaitable<Result<std::uint32_t>> TransferBackend::enable_direct_pack(
    std::string /*transfer_id*/, std::uint32_t /*total_chunks*/) {
  co_return Error{Errc::kInvalidInput, std::string(kDirectPackNotSupported)};
}

asio::awaitable<Result<void>> TransferBackend::upload_manifest(
    std::string /*transfer_id*/, std::string /*manifest_json*/, std::uint64_t /*total_size*/,
    std::uint32_t /*total_chunks*/, std::uint32_t /*chunk_size*/,
    std::optional<std::string> /*checksum*/) {
  co_return ok();
}

asio::awaitable<Result<void>> TransferBackend::upload_early_manifest(std::string /*transfer_id*/,
                                                                     std::string /*manifest_json*/,
                                                                     std::uint64_t /*total_size*/,
                                                                     std::uint32_t /*total_chunks*/,
                                                                     std::uint32_t /*chunk_size*/) {
  co_return ok();
}

asio::awaitable<Result<void>> TransferBackend::cancel(std::string /*transfer_id*/,
                                                      std::string /*reason*/) {
  co_return ok();
}

}  // namespace tarnbeck::transfer
