// OVERVIEW: the daemon's side of the cloud signaling connection: the event queue, the client, its
// first connection in a task of its own, and what the rest of the daemon reads and changes of it
// (the connected flag, the token, reconnecting at shutdown).
//
//   auto link = SignalingLink::create(ex, config, peer_id, clock.scale());
//   link->start_first_connect();               // detached; start-up goes on at once
//   ... the cloud task handler reads link->signaling_event_queue()
//   ...
//   bool up = co_await link->connected();      // heartbeat, pipe status, health lines
//   link->update_token(new_token);             // after the token hot swap
//   link->stop_reconnecting();                 // shutdown
//
// The client reports connection changes and received messages as events into a queue of 100,
// which the cloud task handler reads (apps/endpoint/agent/daemon/cloud_tasks.h); events that
// arrive before the handler runs wait there in order.
//
// Thread-safety: every member may be called from any task; the client guards its own state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "apps/endpoint/agent/daemon/daemon.h"
#include "core/base/async/channel.h"
#include "core/signaling/client.h"
#include "core/signaling/event.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::agent {

using SignalingEventQueue = signaling::SignalingEventChannel;

class SignalingLink {
 public:
  // The queue (capacity 100) and the client for |config|'s URL, endpoint id and token and this
  // node's |peer_id|; connects nothing. |time_scale| speeds the client's timers like the
  // daemon's (DaemonClock::scale()); wss:// trusts the roots the cloud API client trusts.
  static std::shared_ptr<SignalingLink> create(boost::asio::any_io_executor ex,
                                               const DaemonConfig& config, std::string peer_id,
                                               double time_scale);

  // Starts the first connection in a detached task: "Connected to signaling server" once
  // registered on the wire, otherwise the warning and the client's own reconnecting.
  void start_first_connect();
  // The queue the client reports into.
  const std::shared_ptr<SignalingEventQueue>& signaling_event_queue() const {
    return signaling_event_queue_;
  }

  // Whether a signaling connection is up (false before the first handshake).
  boost::asio::awaitable<bool> connected() const;
  // The next connect uses |token|; reconnecting starts again when a rejection had stopped it.
  void update_token(std::string token);
  // No connection is opened again once the current one ends (the shutdown's step).
  void stop_reconnecting();
  // Refuses further events: a client that would wait for room in the queue drops them.
  void close_events();

  // Sends transfer progress to the cloud ("transfer-progress").
  std::shared_ptr<transfer::ProgressReporter> progress_reporter() const { return client_; }
  const std::shared_ptr<signaling::SignalingClient>& client() const { return client_; }

  SignalingLink(boost::asio::any_io_executor ex,
                std::shared_ptr<SignalingEventQueue> signaling_event_queue,
                std::shared_ptr<signaling::SignalingClient> client)
      : ex_(std::move(ex)),
        signaling_event_queue_(std::move(signaling_event_queue)),
        client_(std::move(client)) {}

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<SignalingEventQueue> signaling_event_queue_;
  std::shared_ptr<signaling::SignalingClient> client_;
};

// The heartbeat answer's signaling health lines: a warning when |connected| is false, then the
// debug summary with the connection count of the cloud task handler (it holds none: 0).
void log_signaling_health(bool connected);

}  // namespace tarnbeck::agent
