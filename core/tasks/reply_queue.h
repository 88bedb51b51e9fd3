// OVERVIEW: ReplyQueue, the cloud task handler's own outbound queue. The handler and the parts
// it calls (share-link refusals, legacy file-operation answers, relayed answers) hand their
// messages to it and go on at once; one drain task sends them, in order, through the signaling
// connection. So the handler never waits on a full connection queue while the connection waits
// for the handler to take the next event: neither side can hold the other up.
//
// Unbounded, but drained as fast as the connection takes messages; a refused send (no
// connection) drops that message, as every handler reply is best effort.
//
// Thread-safe. The queue must outlive its drain task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "core/base/async/notify.h"
#include "core/signaling/sender.h"

namespace tarnbeck::tasks {

class ReplyQueue final : public signaling::SignalingSender {
 public:
  // REQUIRES: |connection| is not null.
  explicit ReplyQueue(std::shared_ptr<signaling::SignalingSender> connection)
      : connection_(std::move(connection)) {}

  // Queues |message| without waiting. Errors: "channel closed" once close() was called.
  boost::asio::awaitable<Result<void>> send_message(signaling::SignalingMessage message) override;

  // Refuses further messages; the drain still sends what is queued and then ends. Idempotent.
  void close();

  // Sends the queued messages one after another through the connection, waiting for new ones;
  // returns once the queue is closed and empty (or its wait is cancelled). Run it once.
  boost::asio::awaitable<void> drain();

  // Messages queued and not yet handed to the connection.
  std::size_t queued() const;

 private:
  std::shared_ptr<signaling::SignalingSender> connection_;
  mutable std::mutex mu_;
  std::deque<signaling::SignalingMessage> queue_;
  bool closed_ = false;
  Notify ready_;
};

}  // namespace tarnbeck::tasks
