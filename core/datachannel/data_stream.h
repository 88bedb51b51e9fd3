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
// pieces) is drawn from the process's FrameBudget, within the share of the transfer's initiator,
// so all streams together never hold more than it and one peer no more than its share: a frame
// read whole takes its first piece (1 MiB) before any of its payload and the rest once that
// piece has come; a frame read in pieces takes its two pieces (of at most 4 MiB, no larger than
// its payload; 64 KiB each for a copy that is read only to be dropped). A frame that must wait
// for the rest of its budget gives back what it holds while it waits, so streams never wait on
// one another's partial holds. A stream whose read gets no byte for its idle time-out, or whose
// transfer is no longer live, is dropped with its holds. A failed frame stops the reading once its
// outcome is collected; after the running tasks end, the outcome becomes the stream's reply
// (chunksReceived = frames handled, error = the first error text collected). A frame that cannot be
// read fails the whole stream: the running tasks are aborted and the caller writes no reply. A task
// that ends without an outcome of its own adds "Chunk handler panicked: {}" (logged at warning
// level as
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

#include "core/base/async/byte_semaphore.h"
#include "core/base/result.h"
#include "core/datachannel/receiver_transfers.h"
#include "core/datachannel/wire_format.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {

class StreamStop;

// The payload memory that the streams of a process hold at once: a frame read whole holds its
// length from once its first piece has come (before that, the piece alone) until its task has
// ended; a frame read in pieces holds its two piece buffers while its payload is read. Whatever
// each stream's own budget allows, all streams of every transfer together hold at most
// |capacity| bytes, and the streams of one peer (the initiator of their transfers) at most its
// share, half of it: a peer whose streams stop sending holds no more than that, and the rest
// stays for the others. A frame asking for more than a share takes the whole share. Waiters
// are served in turn, first for the peer's share, then for the process's.
// Thread-safe; shared by the streams (and the tasks that outlive a stream's reading).
class FrameBudget {
 public:
  // Budget bytes (the process's and as many of the peer's share) held until destroyed or
  // released. The budget is kept alive by its holds.
  struct Hold {
    Hold() = default;
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    std::uint64_t count() const { return held.count(); }
    void release() {
      held.release();
      peer_held.release();
    }
    // Takes over the bytes of |more| (taken from the same budget for the same peer).
    void absorb(Hold&& more);

    std::shared_ptr<ByteSemaphore> owner;
    ByteSemaphore::Reservation held;
    std::shared_ptr<ByteSemaphore> peer_owner;
    ByteSemaphore::Reservation peer_held;
  };
  // |capacity| of 0 counts as 1.
  explicit FrameBudget(std::uint64_t capacity);
  std::uint64_t capacity() const { return capacity_; }
  // The most one peer holds at once: half the capacity (at least 1).
  std::uint64_t peer_share() const { return share_; }
  // Free bytes now.
  std::uint64_t available() const { return semaphore_->available(); }
  // Free bytes of |peer|'s share now.
  std::uint64_t peer_available(const std::string& peer) const;
  // What a request for |bytes| takes: min(|bytes|, peer_share()).
  std::uint64_t clamp(std::uint64_t bytes) const { return std::min(bytes, share_); }
  // Waits for clamp(|bytes|) bytes of |peer|'s share, then as many of the process's. A wait for
  // a stream that |stop| stops (on the stream's executor, where take runs) ends then, with the
  // stop's reason: a stopped stream never stays in line. Errors: the stop's reason, the
  // semaphore's (a cancelled wait).
  boost::asio::awaitable<Result<Hold>> take(const std::string& peer, std::uint64_t bytes,
                                            StreamStop* stop = nullptr);
  // clamp(|bytes|) bytes of both at once; none when either is not free now or has a waiter.
  std::optional<Hold> try_take(const std::string& peer, std::uint64_t bytes);

 private:
  std::shared_ptr<ByteSemaphore> peer_semaphore(const std::string& peer);

  std::uint64_t capacity_;
  std::uint64_t share_;
  std::shared_ptr<ByteSemaphore> semaphore_;
  mutable std::mutex mu_;
  // The shares of the peers holding or waiting for bytes now (a share goes with its last hold).
  std::map<std::string, std::weak_ptr<ByteSemaphore>, std::less<>> peers_;
};

// How long a stream may leave a read unanswered (no byte arrives while the receiver waits for
// one) before it is dropped, with whatever its frames hold.
inline constexpr std::chrono::milliseconds kStreamIdleTimeout{30000};

// Stops one running stream: its pending read and every later one fail at once with the reason
// (the cut closes the stream under the read). Made by the stream's owner with the stream's
// executor; stop() may be called from any thread, the rest only on that executor.
class StreamStop : public std::enable_shared_from_this<StreamStop> {
 public:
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

  // The pending read, for the idle time-out: whether one waits, since when (or since its last
  // bytes).
  bool reading = false;
  std::chrono::steady_clock::time_point since;

 private:
  boost::asio::any_io_executor ex_;
  std::function<void()> cut_;
  bool open_ = true;
  std::optional<Error> reason_;
  boost::asio::cancellation_signal wait_cancel_;
};

// What bounds one stream besides its frames' budget.
struct StreamBounds {
  // The initiator of the stream's transfer: whose share of the process budget it draws on.
  std::string peer;
  // A read that gets no byte for this long drops the stream, and so does its transfer's end
  // (no longer live: cancelled, completed or reaped).
  std::chrono::milliseconds idle_timeout = kStreamIdleTimeout;
  // How the stream is stopped (by its watchdog, or by admission when the sender opens its
  // connection again); none: reads are failed, not cut.
  std::shared_ptr<StreamStop> stop;
};

// Reads and handles the frames following |header| on |s| up to the stream's clean end or its
// first failed frame, and returns the reply to write. The stream's transfer is told of a failure
// (stream_failed) with its first error text. Errors: a frame read failure, wrapped in
// |read_frame_label| ("tcp read frame" or "read frame"): "chunk too large", "manifest too
// large", "partial frame", "early eof" or the stream's own error; (kTimeout) "stream idle for
// {ms} ms" when a read got no byte for |bounds|.idle_timeout; (kCancelled) "transfer {id} is
// no longer live" when the transfer ended while the stream was read.
// |offered_connections| is the transfer's offered count (OfferedTransfer), which admission holds
// its streams to. |budget| is the process's (DataChannelReceiver::frame_budget).
boost::asio::awaitable<Result<protocols::BulkResponse>> receive_data_frames(
    ByteStream& s, const DataStreamHeader& header, std::uint32_t offered_connections,
    std::shared_ptr<ReceiverTransfers> transfers, std::shared_ptr<FrameBudget> budget,
    std::string_view read_frame_label, StreamBounds bounds = {});

}  // namespace tarnbeck::datachannel
