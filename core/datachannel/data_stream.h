// OVERVIEW: the part of a data-channel stream after its header, common to TCP and QUIC.
//
// receive_data_frames reads the frames of one admitted stream in order. A chunk frame the
// transfer takes in pieces (ReceiverTransfers::stream_chunk) is read in pieces of 4 MiB, the
// next read while the one before is handed over, so the frame being read holds two pieces, never
// the whole frame; the pieces are let go once the payload is read (recycled for the next frame
// of any stream, see below), and the frame's end (the chunk recorded once whole) is a task of its
// own. Every other frame is read whole and handed to a task of its own, so frames are handled
// while later ones are read; such tasks hold at
// most its byte budget (per_connection_budget: the transfer's in-flight budget divided by the
// number of connections the receiver offered, never by the count the sender's header announces;
// at least one largest frame) of payload, the frame being read
// included: a frame past the budget is read only once the oldest tasks have ended. A failed frame
// stops the reading once its outcome is collected; after the running tasks end, the outcome becomes
// the stream's reply (chunksReceived = frames handled, error = the first error text collected). A
// frame that cannot be read fails the whole stream: the running tasks are aborted and the caller
// writes no reply. A task that ends without an outcome of its own adds "Chunk handler panicked: {}"
// (logged at warning level as "[DataChannel] {}").
//
// Frame failures (each logged at warning level as "[DataChannel] Chunk handler failed: {}"):
//   "chunk {index} failed: {the transfer's answer}"  a chunk frame the transfer refused
//   the transfer's text ("pack chunk {index} ...")   a pack frame it could not take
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

#include "core/base/result.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {

// Reads and handles the frames following |header| on |s| up to the stream's clean end or its
// first failed frame, and returns the reply to write. The stream's transfer is told of a failure
// (stream_failed) with its first error text. Errors: a frame read failure, wrapped in
// |read_frame_label| ("tcp read frame" or "read frame"): "chunk too large", "manifest too
// large", "partial frame", "early eof" or the stream's own error.
// |offered_connections| is the transfer's offered count (OfferedTransfer), which admission holds
// its streams to.
boost::asio::awaitable<Result<protocols::BulkResponse>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::string_view read_frame_label);

}  // namespace tarnbeck::datachannel
