// OVERVIEW: the bulk protocol ("/tarnbeck/bulk/1.0.0"): many chunks of one transfer on one
// stream, and one small JSON answer.
//
// Request stream (byte-exact; integers unsigned 32-bit big-endian):
//   "BULK" (42 55 4C 4B) | id length L (<= 256, "Transfer ID too long") | L bytes of UTF-8 id |
//   chunk count N | N chunk frames, each:
//     chunk index | length word (bit 31: compressed; bits 0-30: data length D,
//     <= 134,283,264, "Chunk data too large") | D data bytes | 64 checksum bytes
// Nothing follows the last frame. The answer is the plain frame (frame.h) of a BulkResponse,
// read up to 1,048,576 bytes ("Response too large").
//
// The reader does not collect chunks: it hands each one, as a Chunk TransferRequest, to the
// receiver taken from the BulkReceiverSlot, together with the peer that sent the stream, and
// waits for its answer before it reads the next frame; a refused chunk is recorded
// ("chunk {index}: {error}") and reading goes on. Before the first frame the receiver is asked
// whether it takes chunks of that transfer from that peer at all; when it refuses, the refusal
// is recorded and every frame is read with the same checks and skipped without buffering its
// data. Without a receiver every frame is read the same way and skipped, and the request records
// "No receiver configured". Any stream or format failure ends the request with nothing kept.
//
// Log lines begin with "[BulkCodec]".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/peer/peer_id.h"
#include "core/protocols/byte_stream.h"
#include "core/protocols/frame.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::protocols {

inline constexpr std::uint32_t kBulkTransferIdLimit = 256;
inline constexpr std::uint32_t kBulkChunkDataLimit = 134283264;
inline constexpr std::size_t kBulkChecksumSize = 64;
inline constexpr FrameLimit kBulkResponseLimit{1048576, "Response too large"};

// One chunk on its way to the bulk stream.
struct BulkChunk {
  std::uint32_t chunk_index = 0;
  Bytes data;
  // Written as given, neither padded nor cut (the senders give 64 characters).
  std::string checksum;
  bool compressed = false;
  // Not sent: held as long as the chunk is and dropped with it once it has been written (or the
  // send ends). A sender ties memory to it that must not be reused before then.
  std::shared_ptr<void> keep_alive;
};

// The sending side's queue of chunks: next() gives chunks in queue order and none once the
// queue is closed and empty. Dropping the source tells the producer to stop.
class BulkChunkSource {
 public:
  virtual ~BulkChunkSource() = default;
  virtual asio::awaitable<std::optional<BulkChunk>> next() = 0;
};

struct BulkRequest {
  // Sending side only.
  std::shared_ptr<BulkChunkSource> chunk_rx;
  std::string transfer_id;
  // Receiving side: one text per chunk the receiver refused, and "No receiver configured".
  std::vector<std::string> errors;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunks_received = 0;
};

// "BulkRequest { transfer_id: "t1", total_chunks: 3, chunks_received: 2, has_chunk_rx: false }"
std::string debug_bulk_request(const BulkRequest& request);

// The answer for a request the reader returned: success exactly when no failure was recorded,
// the failures joined with "; ", the accepted chunk count.
BulkResponse bulk_response_for(const BulkRequest& request);

// The transfer receiver as the bulk reader feeds it. |peer| is the sender of the stream, as
// proven by the connection's handshake.
class BulkChunkReceiver {
 public:
  virtual ~BulkChunkReceiver() = default;
  // Called once per stream, after the header and before any chunk data is read: nothing when
  // chunks of |transfer_id| are taken from |peer|, else the refusal text. The default takes
  // every stream (handle_request still decides chunk by chunk).
  virtual std::optional<std::string> admit_bulk(const p2p::PeerId& peer,
                                                const std::string& transfer_id) {
    return std::nullopt;
  }
  virtual asio::awaitable<TransferResponse> handle_request(p2p::PeerId peer,
                                                           TransferRequest request) = 0;
};

// Where the node puts its receiver. Thread-safe.
class BulkReceiverSlot {
 public:
  void set(std::shared_ptr<BulkChunkReceiver> receiver) {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_ = std::move(receiver);
  }
  std::shared_ptr<BulkChunkReceiver> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return receiver_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<BulkChunkReceiver> receiver_;
};

// The slot's operations as the node and the bulk reader name them. set_bulk_receiver replaces
// the stored receiver (a request already reading keeps the one it took); bulk_receiver hands
// out a new shared handle, or null before the node has installed one.
inline void set_bulk_receiver(BulkReceiverSlot& slot, std::shared_ptr<BulkChunkReceiver> receiver) {
  slot.set(std::move(receiver));
}
inline std::shared_ptr<BulkChunkReceiver> bulk_receiver(const BulkReceiverSlot& slot) {
  return slot.get();
}

// Pure encoders of the request stream's pieces.
std::string encode_bulk_header(std::string_view transfer_id, std::uint32_t total_chunks);
std::string encode_bulk_chunk(const BulkChunk& chunk);

// Writes the header, then every chunk the source gives, then flushes. Errors: kInvalidInput
// "No chunk channel on sender side" (after the header) without a source; stream errors.
asio::awaitable<Result<void>> write_bulk_request(ByteStream& s, BulkRequest request);
// Reads one request from |peer|, feeding the slot's receiver (taken once, after the header) on
// the way.
asio::awaitable<Result<BulkRequest>> read_bulk_request(ByteStream& s, const BulkReceiverSlot& slot,
                                                       const p2p::PeerId& peer);
asio::awaitable<Result<void>> write_bulk_response(ByteStream& s, const BulkResponse& response);
asio::awaitable<Result<BulkResponse>> read_bulk_response(ByteStream& s);

}  // namespace tarnbeck::protocols
