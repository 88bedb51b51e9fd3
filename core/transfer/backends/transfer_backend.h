// OVERVIEW: TransferBackend, the one interface every send runs on, whether the bytes go straight
// to the receiving endpoint (P2pBackend) or are relayed through the object store.
//
// The sender holds a backend through std::shared_ptr<TransferBackend> (one object, many holders)
// and drives it in this order: initiate first; then per-chunk send_chunk calls, one send_bulk, or
// per-chunk send_streaming calls; or send_single alone for a whole small transfer (in place of
// initiate, the chunk sends and complete). take_data_channel, chunk_key and enable_direct_pack
// only after initiate; upload_early_manifest before and upload_manifest after the chunks;
// complete last, after which the sender reports final_status().
//
// Asynchronous operations (initiate, send_chunk, complete, send_single, send_bulk,
// prepare_chunk_urls, send_streaming, enable_direct_pack, upload_manifest,
// upload_early_manifest) fail with a human-readable text (Error::message) that the sender logs
// and reports and never parses; send_chunk, prepare_chunk_urls and send_streaming fail with a
// ChunkError instead, whose kind tells the sender's retry loop whether another attempt may help.
// The other operations answer at once and never wait on the network.
//
// Thread-safety: every operation may be called concurrently from several of the sender's tasks
// (the per-chunk mode runs many send_chunk calls at once); a backend keeps its mutable state
// behind its own locks. Arguments of coroutine operations are taken by value, so callers may
// pass temporaries' contents without lifetime concerns (bind them to named locals first: g++ 12
// mishandles class-type temporaries inside a co_await expression).
//
// A backend object lives for one transfer attempt: it is created unconnected, gains its
// per-transfer state in initiate, may hand out its data channel once, and releases everything it
// still holds when the last holder lets go.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/expected.h"
#include "core/base/result.h"
#include "core/cloud/records/sync_transfer_context.h"
#include "core/config/transfer_tuning.h"
#include "core/protocols/bulk.h"
#include "core/transfer/common/blocking_queue.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {

using config::NegotiatedParams;

// The sender side of the direct multi-connection data channel. Defined by the data channel's own
// component; backends only hold and hand it on.
class DataChannelSender;

// The failure of a chunk-level operation: a text for people and whether retrying may help.
struct ChunkError {
  std::string text;
  bool retryable = false;

  static ChunkError retry(std::string text) { return {std::move(text), true}; }
  static ChunkError permanent(std::string text) { return {std::move(text), false}; }
  bool is_permanent() const { return !retryable; }
  bool operator==(const ChunkError&) const = default;
};

// The error as a base Error: kProtocol for a permanent failure, kUnavailable for a retryable
// one; the message is the text.
inline Error to_error(const ChunkError& error) {
  return Error(error.is_permanent() ? Errc::kProtocol : Errc::kUnavailable, error.text);
}

// Outcome of a chunk-level operation.
template <class T>
using ChunkResult = Expected<T, ChunkError>;

inline ChunkResult<void> chunk_ok() { return {}; }
inline std::unexpected<ChunkError> chunk_failure(ChunkError e) {
  return std::unexpected<ChunkError>(std::move(e));
}

// A half-open range of chunk numbers [start, end) that the remote side already holds.
struct ChunkRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const ChunkRange&) const = default;
};

// The end-to-end key of one transfer's chunks.
using ChunkKey = std::array<std::uint8_t, 32>;

// Immutable bytes shared between holders without copying (a chunk may be resent by the retry
// loop while another holder still reads it). Wraps either a plain Bytes vector or a reader's
// ChunkBuffer; the view stays valid as long as any copy of the SharedBytes exists.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Bytes bytes) {
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    view_ = ByteSpan(owned->data(), owned->size());
    owner_ = std::move(owned);
  }
  explicit SharedBytes(ChunkBuffer buffer) {
    auto owned = std::make_shared<const ChunkBuffer>(std::move(buffer));
    view_ = owned->bytes();
    owner_ = std::move(owned);
  }

  ByteSpan bytes() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  Bytes to_vector() const { return Bytes(view_.begin(), view_.end()); }

 private:
  std::shared_ptr<const void> owner_;
  ByteSpan view_;
};

// The sender's description of one transfer, read by initiate and send_single. The
// whole-transfer checksum is not part of it: send_single and complete take it as an argument.
struct TransferDescriptor {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  // Seconds since the epoch, as the transfer protocol carries it.
  std::optional<std::int64_t> mtime;
  std::string source_path;
  std::string dest_share_id;
  std::string dest_path;
  bool is_folder_bundle = false;
  // The bundle's entry list as its own JSON text.
  std::optional<std::string> bundle_manifest;
  std::optional<cloud::SyncTransferContext> sync_context;

  bool operator==(const TransferDescriptor&) const = default;
};

// The bulk chunk queue between the sender's bulk feeder (a blocking-pool thread that put()s) and
// send_bulk. Dropping the receiving end makes the feeder's next put fail, so it stops.
using BulkChunkQueueSender = QueueSender<protocols::BulkChunk>;
using BulkChunkQueueReceiver = QueueReceiver<protocols::BulkChunk>;

inline constexpr std::string_view kBulkNotSupported = "Bulk send not supported by this backend";
inline constexpr std::string_view kStreamingNotSupported =
    "Streaming send not supported by this backend";
inline constexpr std::string_view kDirectPackNotSupported =
    "Direct-pack is not supported by this backend";

class TransferBackend {
 public:
  virtual ~TransferBackend() = default;

  // The chunk number to resume from (0 = from the start), or an error text.
  virtual boost::asio::awaitable<Result<std::uint32_t>> initiate(TransferDescriptor descriptor) = 0;

  // Sends one chunk. Fails with a retryable or permanent ChunkError.
  virtual boost::asio::awaitable<ChunkResult<void>> send_chunk(std::string transfer_id,
                                                               std::uint32_t chunk_index,
                                                               SharedBytes data,
                                                               std::string checksum) = 0;

  // Finishes the transfer; the final checksum text, or an error text.
  virtual boost::asio::awaitable<Result<std::string>> complete(std::string transfer_id,
                                                               std::string checksum) = 0;

  // A whole small transfer in one step; the final checksum text, or an error text.
  virtual boost::asio::awaitable<Result<std::string>> send_single(TransferDescriptor descriptor,
                                                                  SharedBytes payload,
                                                                  std::string checksum) = 0;

  // Sends every chunk the queue gives; the number of chunks the receiver acknowledged.
  // Default: fails with kBulkNotSupported and drops |chunks| at once (closing the queue, so a
  // feeder waiting to put stops).
  virtual boost::asio::awaitable<Result<std::uint32_t>> send_bulk(std::string transfer_id,
                                                                  std::uint32_t total_chunks,
                                                                  BulkChunkQueueReceiver chunks);

  // Whether the receiver agreed to zstd-compressed chunks.
  virtual bool zstd_chunks_enabled() const = 0;

  // Whether the backend holds an end-to-end sealing key of its own.
  virtual bool has_sealing_key() const = 0;

  // The chunk ranges the remote side already holds.
  virtual std::vector<ChunkRange> completed_ranges() const = 0;

  // Prepares per-chunk upload targets ahead of the sends. Default: succeeds, doing nothing.
  virtual boost::asio::awaitable<ChunkResult<void>> prepare_chunk_urls(
      std::string transfer_id, std::vector<std::uint32_t> chunk_indices);

  // Reads, (optionally) seals and sends one chunk straight from its source pieces; the plaintext
  // length. Default: the permanent ChunkError kStreamingNotSupported; |segments| are dropped.
  virtual boost::asio::awaitable<ChunkResult<std::uint64_t>> send_streaming(
      std::string transfer_id, std::uint32_t chunk_index, std::uint32_t chunk_size,
      std::vector<FileSegment> segments, std::uint64_t plaintext_len);

  // Moves the data channel set up at initiate out of the backend; none when there is none or it
  // was taken already.
  virtual std::shared_ptr<DataChannelSender> take_data_channel() = 0;

  // A copy of the per-transfer chunk key, or none.
  virtual std::optional<ChunkKey> chunk_key() const = 0;

  // Switches the receiver to direct packing; the receiver's resume chunk (0 when it names none).
  // Default: fails with kDirectPackNotSupported.
  virtual boost::asio::awaitable<Result<std::uint32_t>> enable_direct_pack(
      std::string transfer_id, std::uint32_t total_chunks);

  // A copy of what the receiver decided at initiate, or none.
  virtual std::optional<NegotiatedParams> negotiated_params() const = 0;

  virtual bool supports_streaming_bulk() const = 0;
  virtual bool supports_direct_pack() const = 0;

  // The status the sender reports after complete.
  virtual std::string_view final_status() const = 0;

  // The chunk size to use for a file of |file_size| bytes when |requested| was asked for.
  virtual std::uint32_t chunk_size_for(std::uint64_t file_size, std::uint32_t requested) const = 0;

  virtual std::uint32_t default_chunk_size() const = 0;

  // Whether the bytes are relayed through a store rather than sent to the receiver directly.
  virtual bool is_relay() const = 0;

  // Publishes the final bundle manifest. Default: succeeds, uploading nothing.
  virtual boost::asio::awaitable<Result<void>> upload_manifest(
      std::string transfer_id, std::string manifest_json, std::uint64_t total_size,
      std::uint32_t total_chunks, std::uint32_t chunk_size, std::optional<std::string> checksum);

  // Publishes the manifest before the chunks. Default: succeeds, uploading nothing.
  virtual boost::asio::awaitable<Result<void>> upload_early_manifest(std::string transfer_id,
                                                                     std::string manifest_json,
                                                                     std::uint64_t total_size,
                                                                     std::uint32_t total_chunks,
                                                                     std::uint32_t chunk_size);

  // Whether chunks go through send_streaming sealed (the sealed streaming path).
  virtual bool streams_sealed() const = 0;

  // Tells the receiver that this side ends the transfer without finishing it, for |reason|, so
  // that it lets go at once of what it holds for it. Default: succeeds, telling nobody (the
  // backend's receiver has nothing to let go of).
  virtual boost::asio::awaitable<Result<void>> cancel(std::string transfer_id, std::string reason);

  // "p2p", "r2", ...
  virtual std::string_view name() const = 0;
};

}  // namespace tarnbeck::transfer
