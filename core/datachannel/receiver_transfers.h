// OVERVIEW: what the data-channel receiver needs of the transfer receiver.
//
// The receiver reads the streams that senders open for a transfer, takes a stream only when it
// is bound to a live transfer that was answered with a data-channel offer, and hands the
// stream's frames to that transfer. ReceiverTransfers is its whole view of the transfer side:
// the transfers it may take streams for (with who started them and how many connections were
// offered), the frame limits of the receiving side, which frame heads it refuses, and where
// frames go.
//
// Threading: called from the connection tasks of the listeners, concurrently, on any thread of
// the runtime; implementations guard their own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/datachannel/wire_format.h"

namespace tarnbeck {
class BlockingPool;
}

namespace tarnbeck::datachannel {

// A live transfer that was answered with a data-channel offer, and whom its streams must come
// from.
struct OfferedTransfer {
  // The peer id of the node that initiated the transfer.
  std::string initiator_peer_id;
  // The initiator's addresses a TCP stream may come from: the address of its node connection
  // and those of the sender data-channel addresses its Initiate carried.
  std::vector<boost::asio::ip::address> initiator_ips;
  // The number of connections the offer asked for: the most streams the transfer takes.
  std::uint32_t offered_connections = 0;
};

// A chunk frame whose payload reaches the transfer piece by piece as it is read
// (FramePayloadSink::put, in order), so the stream holds two pieces, never the frame. A piece the
// transfer could not take fails the frame at finish; the rest of the payload is still read and
// dropped, so the stream stays at a frame boundary. Dropped before finish (a stream cut
// mid-frame), the frame leaves nothing recorded.
class StreamedChunkFrame : public FramePayloadSink {
 public:
  // After the whole payload: the frame's checksum and manifest. Records the chunk once its bytes
  // are all written and, for a sealed one, its tag matches. True when the chunk is recorded (by
  // this frame or before it); false when this copy was not taken because another copy held the
  // chunk and had not recorded it: the stream does not count it, so the sender sends it again.
  // Errors: the frame's whole failure text ("chunk {index} failed: {the transfer's answer}",
  // or a pack frame's text).
  virtual boost::asio::awaitable<Result<bool>> finish(DataFrameTail tail) = 0;
  // True when the payload is only read to be dropped (the chunk is recorded, held by another
  // copy, or the frame already failed): the stream then reads it through small buffers.
  virtual bool drops_payload() const { return false; }
};

class ReceiverTransfers {
 public:
  virtual ~ReceiverTransfers() = default;

  // The transfer |transfer_id| while it is live and was answered with an offer; none otherwise.
  virtual boost::asio::awaitable<std::optional<OfferedTransfer>> offered_transfer(
      std::string transfer_id) = 0;

  // The largest frame payload a stream takes (max_data_frame_len of the receiving chunk size).
  virtual std::uint32_t max_frame_len() = 0;
  // The chunk bytes one transfer may hold in flight (r2_inflight_budget_mb of the receiving
  // tuning); each stream takes its share (per_connection_budget).
  virtual std::uint64_t inflight_budget() = 0;

  // The pool the frames' blocking work runs on: while it is over its limit, streams read no
  // further frame. None: no pool to wait for.
  virtual BlockingPool* blocking_pool() { return nullptr; }

  // False once the transfer |transfer_id| has ended (cancelled, completed, reaped): its streams
  // are dropped.
  virtual bool transfer_live(const std::string& transfer_id) {
    (void)transfer_id;
    return true;
  }

  // Activity of a stream of the transfer: once a frame's payload length has been read.
  virtual void touch_transfer(const std::string& transfer_id) = 0;
  // After each piece of a frame's payload: the bytes of that chunk read so far.
  virtual void note_chunk_bytes(const std::string& transfer_id, std::uint32_t chunk_index,
                                std::uint64_t read_so_far) = 0;

  // Before any of the payload of the frame |head| of transfer |transfer_id| is read: the frame's
  // whole failure text when the transfer can take no frame with this head (it is not live, or
  // the index lies outside its chunks); none when the frame is to be read.
  virtual std::optional<std::string> refuse_frame(const std::string& transfer_id,
                                                  DataFrameHead head) {
    (void)transfer_id;
    (void)head;
    return std::nullopt;
  }

  // Hands one chunk frame read whole to the transfer's chunk step (not compressed). Errors: the
  // message is the step's error text.
  virtual boost::asio::awaitable<Result<void>> deliver_chunk(std::string transfer_id,
                                                             DataFrame frame) = 0;

  // The frame |head| of transfer |transfer_id| (one refuse_frame let through) read in pieces;
  // none when it is read whole and handed over by deliver_chunk or deliver_pack (a transfer
  // that takes packs).
  virtual std::unique_ptr<StreamedChunkFrame> stream_chunk(const std::string& transfer_id,
                                                           DataFrameHead head) {
    (void)transfer_id;
    (void)head;
    return nullptr;
  }

  // Hands one pack frame (manifest present) to the transfer: opens the payload with the
  // transfer's key, writes its files into the transfer's staging directory and marks the chunk
  // received. Errors: the message is the frame's whole failure text ("pack chunk {} decrypt:
  // {}", "pack chunk {} unpack: {}", "pack chunk {} mark: {}").
  virtual boost::asio::awaitable<Result<void>> deliver_pack(std::string transfer_id,
                                                            DataFrame frame) = 0;

  // A stream of the transfer failed or ended with errors; |error| is its first error text.
  virtual void stream_failed(const std::string& transfer_id, const std::string& error) = 0;
};

}  // namespace tarnbeck::datachannel
