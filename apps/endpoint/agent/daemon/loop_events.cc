/*
 * Merges several event origins into one LoopChannel, so a single reader can handle them one at a
 * time. Each source is a coroutine that waits on a signal set, a Notify or a typed queue, wraps
 * what it gets in a LoopEvent and awaits the send before it waits again. This keeps the order
 * within one source but promises none between sources. LoopSources spawns such coroutines as tasks
 * and ends them in stop(), while next_event and next_event_into are the reading end.
 */
#include "apps/endpoint/agent/daemon/loop_events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <type_traits>
#include <variant>

#include "core/base/async/spawn.h"
#include "core/base/log.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kLoopEventsLog[] = "tarnbeck_agent::daemon";

// A failed send is not reported to the caller, so a source keeps running after the loop channel
// closes, until its own input ends or its task is aborted.
asio::awaitable<void> forward_event(std::shared_ptr<LoopChannel> out, LoopEvent event) {
  auto [ec] = co_await out->async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // a closed loop channel: the loop has ended and wants no more events
}

asio::awaitable<void> signal_source(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<LoopChannel> out) {
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    // LoopSources::stop() cancels the set and so lands here. Without this check the cancelled wait
    // would be forwarded as kSigint, since its number is not SIGTERM.
    if (ec == asio::error::operation_aborted) co_return;
    LoopEvent event;
    // An error of the console signal counts as the signal itself.
    event.kind = number == SIGTERM ? LoopEvent::Kind::kSigterm : LoopEvent::Kind::kSigint;
    co_await forward_event(out, std::move(event));
  }
}

// Forwards each value of |in| as an event of |kind| carrying it in |field|, until |in| closes.
template <class T>
asio::awaitable<void> forward_queue(std::shared_ptr<Channel<T>> in,
                                    std::shared_ptr<LoopChannel> out, LoopEvent::Kind kind,
                                    std::optional<T> LoopEvent::*field) {
  for (;;) {
    auto got = co_await in->receive();
    if (!got) co_return;
    LoopEvent event;
    event.kind = kind;
    // Only this one field is filled, so the reader must look at the kind first. For example,
    // peer_id is set for both kPeerWaitExpired and kNatRetryTick.
    event.*field = std::move(*got);
    co_await forward_event(out, std::move(event));
  }
}

}  // namespace

// Wake-ups carry no payload, so the event is just its kind. The source ends when wait() yields a
// failure.
asio::awaitable<void> notify_source(std::shared_ptr<Notify> signal,
                                    std::shared_ptr<LoopChannel> out, LoopEvent::Kind kind) {
  for (;;) {
    auto woke = co_await signal->wait();
    if (!woke) co_return;
    LoopEvent event;
    event.kind = kind;
    co_await forward_event(out, std::move(event));
  }
}

// Like the other queue wrappers below, this is a plain function that returns forward_queue's
// awaitable. The shared pointers are moved into that coroutine, which keeps both channels alive
// while it exists.
asio::awaitable<void> node_event_source(std::shared_ptr<Channel<p2p::NodeEvent>> in,
                                        std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kNodeEvent,
                       &LoopEvent::node_event);
}

asio::awaitable<void> task_source(std::shared_ptr<Channel<cloud::TransferTask>> in,
                                  std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kTransferTask,
                       &LoopEvent::task);
}

asio::awaitable<void> cancel_source(std::shared_ptr<Channel<std::string>> in,
                                    std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kTransferCancel,
                       &LoopEvent::cancel_id);
}

asio::awaitable<void> connect_source(std::shared_ptr<signaling::SignalingEventChannel> in,
                                     std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kConnectMessage,
                       &LoopEvent::connect);
}

asio::awaitable<void> peer_wait_source(std::shared_ptr<Channel<std::string>> in,
                                       std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kPeerWaitExpired,
                       &LoopEvent::peer_id);
}

asio::awaitable<void> nat_retry_source(std::shared_ptr<Channel<std::string>> in,
                                       std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kNatRetryTick,
                       &LoopEvent::peer_id);
}

asio::awaitable<void> status_source(std::shared_ptr<Channel<TransferStatusUpdate>> in,
                                    std::shared_ptr<LoopChannel> out) {
  return forward_queue(std::move(in), std::move(out), LoopEvent::Kind::kTransferStatus,
                       &LoopEvent::status);
}

asio::awaitable<Result<LoopEvent>> next_event(std::shared_ptr<LoopChannel> events) {
  co_return co_await events->receive();
}

// The outcome goes into a shared slot instead of being returned, so whoever holds the slot can
// still read it if the awaitable's completion is ignored. A closed channel is stored as
// kCancelled. Any other error, such as a cancelled wait, leaves the slot as it was.
asio::awaitable<void> next_event_into(std::shared_ptr<LoopChannel> events,
                                      std::shared_ptr<EventSlot> slot) {
  auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == LoopChannel::closed_error()) {
    *slot = Result<LoopEvent>(Error(Errc::kCancelled, "channel closed", ec));
  } else if (!ec) {
    *slot = Result<LoopEvent>(std::move(event));
  }
}

void log_node_event(const p2p::NodeEvent& event) {
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, p2p::NodeEvent::PeerConnected>) {
          EP_LOG_INFO(kLoopEventsLog, "[P2P] Peer connected: {}", e.peer.to_base58());
        } else if constexpr (std::is_same_v<E, p2p::NodeEvent::PeerDisconnected>) {
          EP_LOG_INFO(kLoopEventsLog, "[P2P] Peer disconnected: {}", e.peer.to_base58());
        } else if constexpr (std::is_same_v<E, p2p::NodeEvent::ConnectionError>) {
          EP_LOG_WARN(kLoopEventsLog, "[P2P] Connection error to {}: {}", e.peer, e.error);
        } else if constexpr (std::is_same_v<E, p2p::NodeEvent::ListenAddress>) {
          EP_LOG_INFO(kLoopEventsLog, "[P2P] Now listening on: {}", e.addr);
        } else {
          // A new alternative in the event variant fails to compile here until it gets a branch of
          // its own.
          static_assert(std::is_same_v<E, p2p::NodeEvent::ListenAddressExpired>);
          EP_LOG_WARN(kLoopEventsLog, "[P2P] Listen address expired: {}", e.addr);
        }
      },
      event.event);
}

asio::awaitable<void> stop_tasks(std::vector<TaskHandle<void>>& tasks) {
  // All tasks are aborted before the first join, so they wind down together rather than one after
  // another. The vector must not change while the joins are suspended, because the loop holds
  // iterators into it.
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) (void)co_await task.join();  // an aborted task ends with kCancelled
  tasks.clear();
}

void LoopSources::catch_signals() {
  // The set is a member as well as an argument of the source, so that stop() can cancel the
  // pending wait.
  signals_ = std::make_shared<asio::signal_set>(ex_, SIGINT, SIGTERM);
  add(signal_source(signals_, events_), "signals");
}

void LoopSources::add(asio::awaitable<void> source, std::string name) {
  TaskHandle<void> handle = spawn_task(ex_, std::move(source), std::move(name));
  // Dropping the handle aborts the task, so the sources do not outlive tasks_ unaborted even if
  // stop() was never awaited.
  handle.set_abort_on_drop(true);
  tasks_.push_back(std::move(handle));
}

asio::awaitable<void> LoopSources::stop() {
  // The set is null unless catch_signals() was called.
  if (signals_) {
    boost::system::error_code ignored;
    signals_->cancel(ignored);
  }
  co_await stop_tasks(tasks_);
}

}  // namespace tarnbeck::agent
