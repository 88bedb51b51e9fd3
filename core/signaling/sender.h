// OVERVIEW: SignalingSender, how a component hands a message to the signaling connection
// without depending on the client itself (the key-pinning alerts, progress, relayed answers).
// The signaling client implements it; tests implement it with a recording double.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/base/result.h"
#include "core/signaling/message.h"

namespace tarnbeck::signaling {

class SignalingSender {
 public:
  virtual ~SignalingSender() = default;
  // Queues |message| on the live connection; success means queued, not delivered. Errors:
  // "Not connected" (no connection) and "channel closed" (the connection ended meanwhile).
  virtual boost::asio::awaitable<Result<void>> send_message(SignalingMessage message) = 0;
};

}  // namespace tarnbeck::signaling
