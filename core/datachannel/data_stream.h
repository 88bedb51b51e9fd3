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
// by the count the sender's header announces; at least one largest frame) of payload and tail
// charge (frame_tail_charge: the task, the manifest), the frame being read included: a frame past
// the budget is read only once the oldest tasks have ended, and one whose manifest takes it past
// the budget is handed over only then.
// Beyond each stream's own budget, every payload buffer (a whole frame, or a frame's pair of
// pieces) is drawn from the process's FrameBudget, within the share of the transfer's initiator,
// so all streams together never hold more than it and one peer no more than its fair share: a frame
// read whole takes its first piece (1 MiB) before any of its payload, the rest once that
// piece has come, and its tail charge once its manifest length is read (waiting, if it must, with
// its payload held); a frame read in pieces takes its two pieces (of at most 4 MiB, no larger than
// its payload; 64 KiB each for a copy that is read only to be dropped). A frame that must wait
// for the rest of its budget gives back what it holds while it waits, so streams never wait on
// one another's partial holds. Each frame, from once its budget is held to its end, is counted in
// its peer's progress (FrameBudget::start_reading). A stream is dropped with its holds when its
// read gets no byte for its idle time-out, when its transfer is no longer live, or when the
// budget's review says so: its peer's frames together come slower than the frame rate
// (kMinFrameRate after kFrameRateGrace: a trickle of bytes keeps no frame's holds), or its frame
// gives way to another peer while its peer holds more than its share. While the pool of the
// frames' blocking work (ReceiverTransfers::blocking_pool) is over its limit, the stream reads
// no further frame; a stop ends that wait too. A failed
// frame stops the reading once its outcome is collected; after the running tasks end, the outcome
// becomes the stream's reply (chunksReceived = frames handled, error = the first error text
// collected). A frame that cannot be read fails the whole stream: the running tasks are aborted and
// the caller writes no reply. A task that ends without an outcome of its own adds "Chunk handler
// panicked: {}" (logged at warning level as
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

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/datachannel/frame_budget.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {

class StreamStop;

// How long a stream may leave a read unanswered (no byte arrives while the receiver waits for
// one) before it is dropped, with whatever its frames hold.
inline constexpr std::chrono::milliseconds kStreamIdleTimeout{30000};

// The frames of one peer's streams, all together, must come at this rate or their holds go,
// however often a byte comes: while any of them is read (waits for budget left out), the peer
// must bring kMinFrameRate bytes a second, after a grace of kFrameRateGrace (FrameBudget's
// overview has the rule). 4 KiB/s a peer, whatever the number of its streams: sixteen streams
// on an uplink of 32 kbit/s still finish. The grace, the idle time-out, covers a slow start and
// a stall of a peer that has been faster than that. (The rule these serve, with every figure of
// the receiver's limits: core/transfer/receiver/README.md, "What peers share".)
inline constexpr std::uint64_t kMinFrameRate = 4096;  // bytes per second
inline constexpr std::chrono::milliseconds kFrameRateGrace = kStreamIdleTimeout;

// What a frame read whole holds beside its payload from once its manifest length is read until
// its task ends: the task itself, and kManifestCharge bytes for each byte of its manifest (its
// text, read lossily and so up to three times as long, and the entries it is read into).
// Counted in the stream's budget and in the process's.
inline constexpr std::uint64_t kFrameTaskCharge = 16 * 1024;
inline constexpr std::uint64_t kManifestCharge = 16;
inline constexpr std::uint64_t frame_tail_charge(std::uint32_t manifest_len) {
  return kFrameTaskCharge + kManifestCharge * manifest_len;
}

// Stops one running stream: its pending read and every later one fail at once with the reason
// (the cut closes the stream under the read). Made by the stream's owner with the stream's
// executor; stop() and the read state may be used from any thread, the rest only on that
// executor.
class StreamStop : public std::enable_shared_from_this<StreamStop> {
 public:
  using Clock = std::chrono::steady_clock;

  StreamStop(boost::asio::any_io_executor ex, std::function<void()> cut)
      : ex_(std::move(ex)), cut_(std::move(cut)) {}
  // From any thread: stops the stream on its executor unless its reading has ended by then.
  void stop(Error why);
  // On the stream's executor: the same, now.
  void stop_here(Error why);
  // On the stream's executor: the reading has ended; later stops do nothing.
  void end() { open_ = false; }
  // Why the stream was stopped; none while it runs.
  const std::optional<Error>& reason() const { return reason_; }
  // On the stream's executor: where a wait of the stream that a stop must end binds its
  // cancellation (one wait at a time).
  boost::asio::cancellation_slot wait_slot() { return wait_cancel_.slot(); }

  // The pending read, for the idle time-out and for admission (a connection opened again takes
  // the place only of a stream that has waited a while for a byte): a read began waiting at
  // |since|, and has ended (with |bytes| more read).
  void read_started(Clock::time_point since = Clock::now()) {
    read_since_.store(since.time_since_epoch().count() | 1);
  }
  void read_ended(std::uint64_t bytes) {
    read_since_.store(0);
    bytes_read_.fetch_add(bytes);
  }
  // How long the pending read has waited for a byte at |now|; none when no read waits.
  std::optional<Clock::duration> read_waiting(Clock::time_point now = Clock::now()) const {
    const Clock::rep since = read_since_.load();
    if (since == 0) return std::nullopt;
    return now - Clock::time_point(Clock::duration(since));
  }
  // Every byte the stream has delivered since its header.
  std::uint64_t bytes_read() const { return bytes_read_.load(); }

 private:
  boost::asio::any_io_executor ex_;
  std::function<void()> cut_;
  bool open_ = true;
  std::optional<Error> reason_;
  boost::asio::cancellation_signal wait_cancel_;
  std::atomic<Clock::rep> read_since_{
      0};  // 0: no read waits (a time is stored with its low bit set)
  std::atomic<std::uint64_t> bytes_read_{0};
};

// What bounds one stream besides its frames' budget.
struct StreamBounds {
  // The initiator of the stream's transfer: whose share of the process budget it draws on.
  std::string peer;
  // A read that gets no byte for this long drops the stream, and so does its transfer's end
  // (no longer live: cancelled, completed or reaped).
  std::chrono::milliseconds idle_timeout = kStreamIdleTimeout;
  // The rate the frames of the peer's streams together must come at, after the grace
  // (kMinFrameRate).
  std::uint64_t min_frame_rate = kMinFrameRate;
  std::chrono::milliseconds frame_rate_grace = kFrameRateGrace;
  // How the stream is stopped (by its watchdog, or by admission when the sender opens its
  // connection again); none: reads are failed, not cut.
  std::shared_ptr<StreamStop> stop;
  // Called once when a failed frame ends the reading, before the frames still running are
  // waited for and the reply is written: tells the sender to stop sending (QUIC: the stream's
  // reading is stopped with application code 1); none for TCP.
  std::function<void()> stop_reading;
};

// Reads and handles the frames following |header| on |s| up to the stream's clean end or its
// first failed frame, and returns the reply to write. The stream's transfer is told of a failure
// (stream_failed) with its first error text. Errors: a frame read failure, wrapped in
// |read_frame_label| ("tcp read frame" or "read frame"): "chunk too large", "manifest too
// large", "partial frame", "early eof" or the stream's own error; (kTimeout) "stream idle for
// {ms} ms" when a read got no byte for |bounds|.idle_timeout; (kTimeout) "frame {index} below
// {rate} bytes/s: {n} of {length} bytes in {ms} ms" when its peer's frames came slower;
// (kCancelled) "frame {index} gives way to another peer: {held} bytes held over a share of
// {share}"; (kCancelled) "transfer {id} is no longer live" when the transfer ended while the
// stream was read.
// |offered_connections| is the transfer's offered count (OfferedTransfer), which admission holds
// its streams to. |budget| is the process's (DataChannelReceiver::frame_budget).
boost::asio::awaitable<Result<DataChannelReply>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::shared_ptr<FrameBudget> budget,
    std::string_view read_frame_label, StreamBounds bounds = {});

}  // namespace tarnbeck::datachannel
