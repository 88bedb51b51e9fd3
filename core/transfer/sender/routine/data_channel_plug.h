// OVERVIEW: where the direct data channel plugs into a send.
//
// A backend may hand over a DataChannelSender after initiate (take_data_channel). The send then
// asks its DataChannelLauncher to start one sender per connection of that channel. Each
// connection gets its own bounded queue of DataChannelChunk records, fed by one forwarder of the
// send; the send closes a connection's queue when it has nothing more for it. The launcher's
// finish task ends when every connection has finished and the receiver has answered, with the
// number of chunks the receiver acknowledged or an error.
//
// A connection whose stream goes (refused, cut or closed by the receiver, or lost on the way)
// is opened again and sends once more what that stream carried, each chunk read again through
// the send's ChunkRefetch: a connection never holds more than the chunks of its queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/transfer/backends/transfer_backend.h"

namespace tarnbeck::transfer {

// One chunk on its way to a data-channel connection.
struct DataChannelChunk {
  std::uint32_t index = 0;
  // The reader's buffer, handed on whole: a connection seals it in place.
  ChunkBuffer data;
  std::string checksum;                      // the placeholder checksum
  std::optional<std::string> pack_manifest;  // a direct pack's entry list, else none
};

using DataChannelQueue = Channel<DataChannelChunk>;

// Reads chunk |index| of the send again, as its reader gave it (a direct pack with its entry
// list), into |reuse| when that buffer is large enough, else into a new one. Blocking: run it on
// a blocking pool. Errors: the reader's texts for the same chunk.
using ChunkRefetch =
    std::function<Result<DataChannelChunk>(std::uint32_t index, ChunkBuffer reuse)>;

struct DataChannelSenders {
  // One queue per usable connection; empty when no connection could be used.
  std::vector<std::shared_ptr<DataChannelQueue>> connections;
  // The receiver's acknowledged chunk count, or the channel's error.
  TaskHandle<std::uint32_t> finish;
};

class DataChannelLauncher {
 public:
  virtual ~DataChannelLauncher() = default;
  // The number of connections |channel| states.
  virtual std::uint64_t connection_count(const DataChannelSender& channel) const = 0;
  // Starts the connection senders on |ex|: |key| seals the chunks when given, |window| is the
  // chunks each connection may have on the way at once, |refetch| reads a chunk again for a
  // connection that sends its lost stream's chunks once more (none: such a connection fails).
  virtual DataChannelSenders start_data_channel_senders(const boost::asio::any_io_executor& ex,
                                                        std::shared_ptr<DataChannelSender> channel,
                                                        std::optional<ChunkKey> key,
                                                        std::uint64_t window,
                                                        ChunkRefetch refetch) = 0;
};

}  // namespace tarnbeck::transfer
