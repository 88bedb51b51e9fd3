// OVERVIEW: the writer of one data-channel connection, common to the TCP and the QUIC sender.
//
// run_connection_writer takes the chunks of its queue in order and writes each as one frame on
// the connection's stream (ChunkFrameSource: sealed a piece at a time in the chunk's own buffer,
// chunk_sealing.h); once the queue is closed and drained it ends the sending direction and
// waits for the receiver's reply, at most reply_deadline of the bytes the stream carried, and
// ends with the reply's count.
//
// The stream may go under it: the receiver refuses it (another stream of the same index still
// runs there, a connection of an earlier attempt), cuts it (its frame gave way to another peer,
// it waited too long for bytes) or closes the connection, or the network loses it. A write, the
// end of sending or the read of the reply that fails so (and no reply of the receiver is there
// to be read) is not the end of the copy: the writer lets the stream go, opens the connection
// again under the same index (WriterLink opener: the same header) and writes once more every
// chunk that stream carried, each read again through the send's ChunkRefetch (only the chunk
// being read again is held), then goes on with its queue. The reply of the stream that comes to
// its end counts every chunk it carried, those sent again included (a chunk the receiver had
// already recorded counts as well), so the replies of all connections still add up to the
// chunks sent. Between tries it waits (ReopenPolicy::delays, one after another while tries keep
// failing; a stream that ran for ReopenPolicy::settled before it went starts them afresh), and
// it opens the connection again at most ReopenPolicy::max_reopens times in all.
//
// What ends the writer with its failure: the receiver's own answer (a reply with its error, the
// text as it came), a reply that does not come in time, a chunk that cannot be sealed or read
// (also when read again), a frame the encoder refuses, a connection that cannot be opened again
// within the tries, or a lost stream with no way to send its chunks again (no opener, no
// ChunkRefetch). The texts are the transport's (WriterTexts).
//
// Threading: one coroutine per connection on a strand of its own; the queue may be fed from any
// executor. Destroying the writer (its task aborted) destroys its link, which closes the
// connection: an abandoned send leaves no stream running at the receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/protocols/byte_stream.h"
#include "core/transfer/sender/routine/data_channel_plug.h"

namespace tarnbeck::datachannel {

// One stream of a connection, its header written.
class WriterLink {
 public:
  enum class End : std::uint8_t {
    kAnswered,  // its reply was read
    kTimedOut,  // its reply did not come in time, or said no
    kLost,      // it failed, or is let go to be opened again
  };
  virtual ~WriterLink() = default;
  virtual protocols::ByteStream& frames() = 0;
  // Ends the sending direction.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
  // The stream is done with; the connection is closed (QUIC: after a reply its statistics are
  // logged first).
  virtual boost::asio::awaitable<void> close(End how) = 0;
};

// Opens connection |index| again: a new connection whose stream carries the same header.
using LinkOpener =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<WriterLink>>>(std::uint32_t)>;

struct ReopenPolicy {
  // The waits before the tries, one after another while they keep failing; none: a lost stream
  // ends the writer.
  std::vector<std::chrono::milliseconds> delays = {
      std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::seconds(1),
      std::chrono::seconds(2),        std::chrono::seconds(4),        std::chrono::seconds(8),
      std::chrono::seconds(8),        std::chrono::seconds(8),        std::chrono::seconds(8)};
  std::chrono::milliseconds settled = std::chrono::seconds(30);
  std::uint32_t max_reopens = 32;
};

// The texts of one transport, each with the connection index first: the failures "{}" of a
// frame write, a seal, the end of sending, the reply, a failed reopen, a chunk read again
// (index, chunk, error); the lines "lost" (warning: index, why, delay in ms, chunks to send again)
// and "done" (info: index, sent, received).
struct WriterTexts {
  std::string_view write;
  std::string_view encrypt;
  std::string_view finish;
  std::string_view response;
  std::string_view reopen;
  std::string_view resend;
  std::string_view lost;
  std::string_view done;
};
extern const WriterTexts kQuicWriterTexts;
extern const WriterTexts kTcpWriterTexts;

struct ConnectionWriter {
  std::uint32_t index = 0;
  std::unique_ptr<WriterLink> link;
  LinkOpener reopen;  // none: the connection is not opened again
  std::shared_ptr<transfer::DataChannelQueue> queue;
  std::optional<transfer::ChunkKey> key;
  std::shared_ptr<BlockingPool> pool;
  transfer::ChunkRefetch refetch;  // none: a lost stream's chunks cannot be sent again
  ReopenPolicy policy;
  const WriterTexts* texts = &kTcpWriterTexts;
};

// Runs the writer as the overview says; ends with the receiver's count of the chunks the last
// stream carried, or the failure.
boost::asio::awaitable<Result<Result<std::uint32_t>>> run_connection_writer(ConnectionWriter w);

}  // namespace tarnbeck::datachannel
