// OVERVIEW: the daemon loop's events and the sources that feed them.
//
// The loop waits on one channel of LoopEvent. Each source is a small forwarding task: it waits
// on one wake-up signal, one queue or the process signals, and forwards what it gets into the
// channel as an event, so a subsystem joins the loop by adding a source (LoopSources::add) and
// a case to the loop's dispatch, without restructuring it.
//
// Thread-safety: LoopSources belongs to the daemon's run (one coroutine at a time); the
// channels are safe between tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/transfer_status_update.h"
#include "core/base/async/channel.h"
#include "core/base/async/notify.h"
#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/cloud/records/transfer_task.h"
#include "core/node/tarn_node.h"
#include "core/signaling/event.h"

namespace tarnbeck::agent {

struct LoopEvent {
  enum class Kind : std::uint8_t {
    kHeartbeatWake,
    kNodeEvent,
    kTransferTask,
    kTransferCancel,
    kTransferStatus,
    kConnectMessage,
    kSigint,
    kSigterm,
    kIpcShutdown,
    kLogout,
    kPeerWaitExpired,
    kNatRetryTick,
  };
  Kind kind = Kind::kHeartbeatWake;
  std::optional<p2p::NodeEvent> node_event;
  std::optional<cloud::TransferTask> task;
  std::optional<std::string> cancel_id;  // kTransferCancel: the cancelled transfer
  std::optional<std::string> peer_id;    // kPeerWaitExpired: the peer whose wait ended
  std::optional<TransferStatusUpdate> status;
  std::optional<signaling::SignalingEvent> connect;  // kConnectMessage: as the handler forwarded it
};
using LoopChannel = Channel<LoopEvent>;

// Sources: each forwards until its input ends (a closed queue, an aborted wait).
boost::asio::awaitable<void> notify_source(std::shared_ptr<Notify> signal,
                                           std::shared_ptr<LoopChannel> out, LoopEvent::Kind kind);
boost::asio::awaitable<void> node_event_source(std::shared_ptr<Channel<p2p::NodeEvent>> in,
                                               std::shared_ptr<LoopChannel> out);
boost::asio::awaitable<void> task_source(std::shared_ptr<Channel<cloud::TransferTask>> in,
                                         std::shared_ptr<LoopChannel> out);
boost::asio::awaitable<void> cancel_source(std::shared_ptr<Channel<std::string>> in,
                                           std::shared_ptr<LoopChannel> out);
boost::asio::awaitable<void> connect_source(std::shared_ptr<signaling::SignalingEventChannel> in,
                                            std::shared_ptr<LoopChannel> out);
boost::asio::awaitable<void> peer_wait_source(std::shared_ptr<Channel<std::string>> in,
                                              std::shared_ptr<LoopChannel> out);
// The 5-second ticks of the NAT retries (kNatRetryTick; the text carries nothing).
boost::asio::awaitable<void> nat_retry_source(std::shared_ptr<Channel<std::string>> in,
                                              std::shared_ptr<LoopChannel> out);
boost::asio::awaitable<void> status_source(std::shared_ptr<Channel<TransferStatusUpdate>> in,
                                           std::shared_ptr<LoopChannel> out);

// The next event of |events|; an error once every source has gone.
boost::asio::awaitable<Result<LoopEvent>> next_event(std::shared_ptr<LoopChannel> events);

// What next_event_into took: an event, or the "channel closed" error once every source has gone.
using EventSlot = std::optional<Result<LoopEvent>>;

// As next_event, but the result goes into |slot| (left empty when the receive was cancelled
// before it took anything). Inside a select the losing branch's result is dropped; an event
// this receive took in the same turn in which the other branch won stays in |slot| instead of
// being lost.
boost::asio::awaitable<void> next_event_into(std::shared_ptr<LoopChannel> events,
                                             std::shared_ptr<EventSlot> slot);

// The line of a node event ("[P2P] Peer connected: ...").
void log_node_event(const p2p::NodeEvent& event);

// Aborts every task of |tasks|, waits until each has ended, and empties the list.
boost::asio::awaitable<void> stop_tasks(std::vector<TaskHandle<void>>& tasks);

// The loop's source tasks and the process signals (SIGINT, SIGTERM) they include.
class LoopSources {
 public:
  LoopSources(boost::asio::any_io_executor ex, std::shared_ptr<LoopChannel> events)
      : ex_(std::move(ex)), events_(std::move(events)) {}

  // Catches SIGINT and SIGTERM from now on and forwards them as kSigint and kSigterm (an error
  // of the signal wait counts as SIGINT).
  void catch_signals();
  // Starts |source| as a task named |name|; it is aborted when the sources stop.
  void add(boost::asio::awaitable<void> source, std::string name);
  // Stops catching signals, aborts every source and waits until each has ended.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<LoopChannel> events_;
  std::shared_ptr<boost::asio::signal_set> signals_;
  std::vector<TaskHandle<void>> tasks_;
};

}  // namespace tarnbeck::agent
