// OVERVIEW: the part of a data-channel stream after its header, common to TCP and QUIC.
//
// receive_data_frames reads the frames of one admitted stream in order. Each frame's head is
// first checked against the transfer (ReceiverTransfers::refuse_frame): a frame the transfer
// cannot take (it is no longer live, or the index lies outside its chunks) fails with its text
// before any of its payload is read, and the reading stops there. A chunk frame the transfer
// takes in pieces (ReceiverTransfers::stream_chunk) is read in pieces of 4 MiB, the next read
// while the one before is handed over, so the frame being read holds two pieces, never the whole
// frame; the pieces are let go once the payload is read (recycled for the next frame of any
// stream, see below), and the frame's end (the chunk recorded once whole) is a task of its own.
// Every other frame is read whole and handed to a task of its own, so frames are handled while
// later ones are read; such tasks hold at most its byte budget (per_connection_budget: the
// transfer's in-flight budget divided by the number of connections the receiver offered, never
// by the count the sender's header announces; at least one largest frame) of payload, the frame
// being read included: a frame past the budget is read only once the oldest tasks have ended.
// Beyond each stream's own budget, every payload buffer (a whole frame, or a frame's pair of
// pieces) is drawn from the process's FrameBudget before it is read, so all streams together
// never hold more than it. A failed frame stops the reading once its outcome is collected; after
// the running tasks end, the outcome becomes the stream's reply (chunksReceived = frames handled,
// error = the first error text collected). A frame that cannot be read fails the whole stream:
// the running tasks are aborted and the caller writes no reply. A task that ends without an
// outcome of its own adds "Chunk handler panicked: {}" (logged at warning level as
// "[DataChannel] {}").
//
// Frame failures (each logged at warning level as "[DataChannel] Chunk handler failed: {}"):
//   "chunk {index} failed: {the transfer's answer}"  a chunk frame the transfer refused
//   the transfer's text ("pack chunk {index} ...")   a pack frame it could not take
//   refuse_frame's text                              a frame head the transfer cannot take
//
// While a stream runs, large vectors are recycled (platform/large_buffer.h): the memory of a
// written chunk, or the pieces of a frame read in pieces, serves a later frame's payload.
//
// Threading: one coroutine per stream; its frame tasks run on strands of the stream's executor,
// so |transfers| may be called from several at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/async/byte_semaphore.h"
#include "core/base/result.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {

// The payload memory that the streams of a process hold at once: a frame read whole holds its
// length from before its bytes are read until its task has ended, a frame read in pieces holds
// its two piece buffers while its payload is read. Whatever each stream's own budget allows,
// all streams of every transfer together hold at most |capacity| bytes; a frame asking for
// more takes the whole of it and runs alone. Waiters are served in turn.
// Thread-safe; shared by the streams (and the tasks that outlive a stream's reading).
class FrameBudget {
 public:
  // Budget bytes held until destroyed. The budget is kept alive by its holds.
  struct Hold {
    std::shared_ptr<ByteSemaphore> owner;
    ByteSemaphore::Reservation held;
  };
  // |capacity| of 0 counts as 1.
  explicit FrameBudget(std::uint64_t capacity);
  std::uint64_t capacity() const { return capacity_; }
  // Free bytes now.
  std::uint64_t available() const { return semaphore_->available(); }
  // Waits for min(|bytes|, capacity) bytes. Errors: the semaphore's (a cancelled wait).
  boost::asio::awaitable<Result<Hold>> take(std::uint64_t bytes);

 private:
  std::uint64_t capacity_;
  std::shared_ptr<ByteSemaphore> semaphore_;
};

// Reads and handles the frames following |header| on |s| up to the stream's clean end or its
// first failed frame, and returns the reply to write. The stream's transfer is told of a failure
// (stream_failed) with its first error text. Errors: a frame read failure, wrapped in
// |read_frame_label| ("tcp read frame" or "read frame"): "chunk too large", "manifest too
// large", "partial frame", "early eof" or the stream's own error.
// |offered_connections| is the transfer's offered count (OfferedTransfer), which admission holds
// its streams to. |budget| is the process's (DataChannelReceiver::frame_budget).
boost::asio::awaitable<Result<protocols::BulkResponse>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::shared_ptr<FrameBudget> budget,
    std::string_view read_frame_label);

}  // namespace tarnbeck::datachannel
