// The node's run loop and the dispatch of inbound events. Everything here runs on the swarm's
// strand: the loop, and the share, transfer and folder-sync tasks (which hop to the handlers'
// own executors and back while they await them).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <tuple>
#include <unordered_map>

#include "core/base/async/on_strand.h"
#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/node/inbound_admission.h"
#include "core/node/listen_expansion.h"
#include "core/node/node_shared.h"
#include "core/node/request_texts.h"
#include "core/p2p/identify.h"
#include "core/p2p/request_response.h"
#include "core/p2p/swarm.h"
#include "core/p2p/tcp_transport.h"
#include "quic-transport/quic_config.h"
#include "quic-transport/transport.h"

namespace tarnbeck::p2p {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

constexpr std::string_view kLogTarget = "tarnbeck::p2p::node";
constexpr std::size_t kStackEventCapacity = 256;
// How long a stopping node keeps running after closing its connections. The end of a TCP
// connection reaches the peer even when this process exits right after; a QUIC connection's
// close is a datagram its driver still has to send, and without it the peer keeps sending
// requests into the connection until its idle timeout (minutes).
constexpr std::chrono::milliseconds kCloseFlushTime{200};

using BrowseRR = RequestResponse<protocols::BrowseCodec>;
using CommandRR = RequestResponse<protocols::CommandCodec>;
using DownloadRR = RequestResponse<protocols::DownloadCodec>;
using FileOpsRR = RequestResponse<protocols::FileOpsCodec>;
using TransferRR = RequestResponse<protocols::TransferCodec>;
using BulkRR = RequestResponse<protocols::BulkCodec>;
using FolderSyncRR = RequestResponse<protocols::FolderSyncCodec>;

using StackEvent =
    std::variant<SwarmEvent, IdentifyEvent, BrowseRR::Event, CommandRR::Event, DownloadRR::Event,
                 FileOpsRR::Event, TransferRR::Event, BulkRR::Event, FolderSyncRR::Event>;

struct DeferredTransfer {
  TransferRR::ResponseChannel channel;
  protocols::TransferResponse response;
};
struct DeferredFolderSync {
  FolderSyncRR::ResponseChannel channel;
  protocols::FolderSyncResponse response;
};

constexpr std::string_view kShareUnavailableText =
    "share serving is not available on this endpoint";
constexpr std::string_view kTransferUnavailableText =
    "transfer receiving is not available on this endpoint";

std::string display(const Error& e) { return e.to_string(); }

// What a peer is answered when the handler of its request threw instead of answering, after the
// line that names the request's protocol and peer.
std::string handler_failure(std::string_view word, const PeerId& peer, std::exception_ptr e) {
  const std::string why = error_from_exception(std::move(e)).message;
  EP_LOG_ERROR(kLogTarget, "[P2P] {} request from {} failed in its handler: {}", word,
               peer.to_base58(), why);
  return "internal error while serving the request: " + why;
}

}  // namespace

// The loop's own state. Owned by the loop coroutine and the tasks it starts; touched only on the
// swarm's strand.
class NodeLoop : public std::enable_shared_from_this<NodeLoop> {
 public:
  std::shared_ptr<TarnNode::Shared> shared;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Identify> identify;
  std::shared_ptr<BrowseRR> browse;
  std::shared_ptr<CommandRR> command;
  std::shared_ptr<DownloadRR> download;
  std::shared_ptr<FileOpsRR> file_ops;
  std::shared_ptr<TransferRR> transfer;
  std::shared_ptr<BulkRR> bulk;
  std::shared_ptr<FolderSyncRR> folder_sync;
  std::shared_ptr<Channel<NodeEvent>> node_events;

  std::shared_ptr<Channel<StackEvent>> stack_events =
      std::make_shared<Channel<StackEvent>>(kStackEventCapacity);
  std::shared_ptr<Channel<DeferredTransfer>> deferred_transfers =
      std::make_shared<Channel<DeferredTransfer>>(kDeferredQueueCapacity);
  std::shared_ptr<Channel<DeferredFolderSync>> deferred_syncs =
      std::make_shared<Channel<DeferredFolderSync>>(kDeferredQueueCapacity);
  // Share requests being served, in all and per peer.
  std::size_t share_in_flight = 0;
  std::unordered_map<PeerId, std::size_t> share_in_flight_by_peer;
  bool finished = false;

  // The callers waiting for an answer to an outbound request, one table per protocol.
  template <class RR>
  using Pending = std::unordered_map<RequestId, ReplySender<typename RR::Response>>;
  std::tuple<Pending<BrowseRR>, Pending<CommandRR>, Pending<DownloadRR>, Pending<FileOpsRR>,
             Pending<TransferRR>, Pending<BulkRR>, Pending<FolderSyncRR>>
      pending_replies;

  std::minstd_rand rng{std::random_device{}()};

  template <class RR>
  Pending<RR>& pending(RR&) {
    return std::get<Pending<RR>>(pending_replies);
  }

  static awaitable<void> run_node_loop(std::shared_ptr<NodeLoop> self);
  static awaitable<void> push_event(std::weak_ptr<NodeLoop> weak, StackEvent event);

  template <class E>
  EventSink<E> sink() {
    std::weak_ptr<NodeLoop> weak = weak_from_this();
    return [weak](E e) { return push_event(weak, StackEvent(std::move(e))); };
  }

 private:
  awaitable<bool> handle_command(NodeCommand cmd);
  // The protocol events: identify and the seven request-response protocols.
  awaitable<void> dispatch_inbound_event(StackEvent event);
  awaitable<void> handle_swarm_event(SwarmEvent event);
  awaitable<void> handle_identify_event(IdentifyEvent event);
  awaitable<void> send_node_event(NodeEvent event);

  template <class RR>
  awaitable<void> handle_share_event(RR& rr, typename RR::Event event);
  awaitable<void> handle_transfer_event(TransferRR::Event event);
  awaitable<void> handle_bulk_event(BulkRR::Event event);
  awaitable<void> handle_folder_sync_event(FolderSyncRR::Event event);
  template <class Codec>
  bool send_outbound(RequestResponse<Codec>& rr, NodeCommand& cmd);
  template <class RR>
  void complete_outbound(RR& rr, typename RR::Event& event);

  static awaitable<void> queue_transfer_response(std::shared_ptr<NodeLoop> self, PeerId peer,
                                                 protocols::TransferRequest request,
                                                 TransferRR::ResponseChannel channel);
  static awaitable<void> queue_folder_sync_response(std::shared_ptr<NodeLoop> self, PeerId peer,
                                                    protocols::FolderSyncRequest request,
                                                    FolderSyncRR::ResponseChannel channel);
  template <class RR>
  static awaitable<void> share_task(std::shared_ptr<NodeLoop> self, std::shared_ptr<RR> rr,
                                    PeerId peer, typename RR::Request request,
                                    typename RR::ResponseChannel channel);

  template <class RR>
  bool send_or_log(RR& rr, typename RR::ResponseChannel channel, typename RR::Response response,
                   std::string_view failure_format) {
    auto back = rr.send_response(std::move(channel), std::move(response));
    if (!back) return true;
    if (!failure_format.empty()) {
      EP_LOG_ERROR(kLogTarget, fmt::runtime(failure_format), codec::debug(*back));
    }
    return false;
  }

  void finish();
};

awaitable<void> NodeLoop::push_event(std::weak_ptr<NodeLoop> weak, StackEvent event) {
  auto self = weak.lock();
  if (!self) co_return;
  auto events = self->stack_events;
  self.reset();  // the loop may end while this waits for room
  auto [ec] = co_await events->async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

awaitable<void> NodeLoop::send_node_event(NodeEvent event) {
  if (!node_events) co_return;
  auto [ec] =
      co_await node_events->async_send(std::move(event), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the daemon has gone: dropped silently
}

awaitable<void> NodeLoop::run_node_loop(std::shared_ptr<NodeLoop> self) {
  auto commands = self->shared->commands;
  for (;;) {
    // Take one ready item, starting at a random source so that none starves the others.
    std::optional<StackEvent> event;
    std::optional<DeferredTransfer> transfer_reply;
    std::optional<DeferredFolderSync> sync_reply;
    std::optional<NodeCommand> command;
    const int start = static_cast<int>(self->rng() % 4);
    for (int k = 0; k < 4 && !event && !transfer_reply && !sync_reply && !command; ++k) {
      switch ((start + k) % 4) {
        case 0:
          event = self->stack_events->try_receive();
          break;
        case 1:
          transfer_reply = self->deferred_transfers->try_receive();
          break;
        case 2:
          sync_reply = self->deferred_syncs->try_receive();
          break;
        default:
          command = commands->try_receive();
          break;
      }
    }
    if (!event && !transfer_reply && !sync_reply && !command) {
      auto a = self->stack_events->async_receive(asio::as_tuple(asio::use_awaitable));
      auto b = self->deferred_transfers->async_receive(asio::as_tuple(asio::use_awaitable));
      auto c = self->deferred_syncs->async_receive(asio::as_tuple(asio::use_awaitable));
      auto d = commands->async_receive(asio::as_tuple(asio::use_awaitable));
      auto first = co_await select(std::move(a), std::move(b), std::move(c), std::move(d));
      switch (first.index()) {
        case 0: {
          auto& [ec, v] = std::get<0>(first);
          if (!ec) event = std::move(v);
          break;
        }
        case 1: {
          auto& [ec, v] = std::get<1>(first);
          if (!ec) transfer_reply = std::move(v);
          break;
        }
        case 2: {
          auto& [ec, v] = std::get<2>(first);
          if (!ec) sync_reply = std::move(v);
          break;
        }
        default: {
          auto& [ec, v] = std::get<3>(first);
          if (!ec) command = std::move(v);
          break;
        }
      }
    }
    if (event && event->index() == 0) {
      co_await self->handle_swarm_event(std::move(std::get<0>(*event)));
    } else if (event) {
      co_await self->dispatch_inbound_event(std::move(*event));
    } else if (transfer_reply) {
      self->send_or_log(*self->transfer, std::move(transfer_reply->channel),
                        std::move(transfer_reply->response),
                        "Failed to send deferred transfer response: {}");
    } else if (sync_reply) {
      self->send_or_log(*self->folder_sync, std::move(sync_reply->channel),
                        std::move(sync_reply->response),
                        "Failed to send deferred folder sync response: {}");
    } else if (command) {
      const bool go_on = co_await self->handle_command(std::move(*command));
      if (!go_on) break;
    }
  }
  {
    auto guard = co_await self->shared->status_lock.write();
    self->shared->status.running = false;
  }
  // Commands sent from here on fail with their closed-queue texts instead of being taken and
  // dropped while the closes are flushed. The deferred answers close with the loop too: nothing
  // sends them any more, so a task that finishes from here on says its answer was dropped.
  self->shared->commands->close();
  self->deferred_transfers->close();
  self->deferred_syncs->close();
  self->swarm->shutdown();
  asio::steady_timer flush(co_await asio::this_coro::executor, kCloseFlushTime);
  co_await flush.async_wait(asio::as_tuple(asio::use_awaitable));
  self->finish();
}

void NodeLoop::finish() {
  // Refuse further commands, drop the answers nobody will send, and let every waiting caller
  // see that no answer is coming.
  shared->commands->close();
  while (shared->commands->try_receive()) {
  }
  finished = true;
  deferred_transfers->close();
  deferred_syncs->close();
  stack_events->close();
  while (deferred_transfers->try_receive()) {
  }
  while (deferred_syncs->try_receive()) {
  }
  while (stack_events->try_receive()) {
  }
  std::apply([](auto&... table) { (table.clear(), ...); }, pending_replies);
  swarm->shutdown();
  shared->stopped->close();
}

awaitable<bool> NodeLoop::handle_command(NodeCommand cmd) {
  auto& c = cmd.command;
  if (auto* dial = std::get_if<NodeCommand::Dial>(&c)) {
    EP_LOG_DEBUG(kLogTarget, "Dialing peer {} at {}", dial->peer.to_base58(),
                 dial->addr.to_string());
    auto r =
        swarm->dial(DialOptions{dial->peer, {dial->addr}, DialCondition::kNotConnectedOrDialing});
    if (!r) EP_LOG_WARN(kLogTarget, "Failed to dial peer: {}", display(r.error()));
  } else if (auto* many = std::get_if<NodeCommand::DialAddresses>(&c)) {
    EP_LOG_DEBUG(kLogTarget, "Dialing peer {} at {} addresses", many->peer.to_base58(),
                 many->addrs.size());
    auto r =
        swarm->dial(DialOptions{many->peer, many->addrs, DialCondition::kNotConnectedOrDialing});
    if (!r) EP_LOG_WARN(kLogTarget, "Failed to dial peer: {}", display(r.error()));
  } else if (auto* force = std::get_if<NodeCommand::ForceDial>(&c)) {
    EP_LOG_DEBUG(kLogTarget, "Force-dialing peer {} at {} addresses (bypassing PeerCondition)",
                 force->peer.to_base58(), force->addrs.size());
    auto r = swarm->dial(DialOptions{force->peer, force->addrs, DialCondition::kAlways});
    if (!r) EP_LOG_WARN(kLogTarget, "Failed to force-dial peer: {}", display(r.error()));
  } else if (auto* punch = std::get_if<NodeCommand::HolePunchDial>(&c)) {
    EP_LOG_DEBUG(kLogTarget, "Hole-punch dialing peer {} at {} validated addresses",
                 punch->peer.to_base58(), punch->addrs.size());
    auto r = swarm->dial(DialOptions{punch->peer, punch->addrs, DialCondition::kAlways});
    if (r) {
      punch->reply.send(ok());
    } else {
      punch->reply.send(Error(r.error().code, display(r.error())));
    }
  } else if (send_outbound(*browse, cmd) || send_outbound(*command, cmd) ||
             send_outbound(*download, cmd) || send_outbound(*file_ops, cmd) ||
             send_outbound(*transfer, cmd) || send_outbound(*bulk, cmd) ||
             send_outbound(*folder_sync, cmd)) {
    // Sent; the answer completes the waiting caller (complete_outbound).
  } else if (auto* ext = std::get_if<NodeCommand::AddExternalAddress>(&c)) {
    EP_LOG_INFO(kLogTarget, "[P2P] Adding external address: {}", ext->addr.to_string());
    co_await swarm->add_external_address(ext->addr);
  } else if (auto* close = std::get_if<NodeCommand::ClosePeer>(&c)) {
    const std::vector<ConnectionId> ids = swarm->connections_of(close->peer);
    EP_LOG_INFO(kLogTarget, "[P2P] Closing {} connection(s) to peer {}", ids.size(),
                close->peer.to_base58());
    for (ConnectionId id : ids) swarm->close_connection(id);
  } else {
    EP_LOG_INFO(kLogTarget, "Shutting down TarnNode");
    co_return false;
  }
  co_return true;
}

awaitable<void> NodeLoop::dispatch_inbound_event(StackEvent event) {
  switch (event.index()) {
    case 0:  // the swarm's own events are served by the run loop
      break;
    case 1:
      co_await handle_identify_event(std::move(std::get<1>(event)));
      break;
    case 2:
      co_await handle_share_event(*browse, std::move(std::get<2>(event)));
      break;
    case 3:
      co_await handle_share_event(*command, std::move(std::get<3>(event)));
      break;
    case 4:
      co_await handle_share_event(*download, std::move(std::get<4>(event)));
      break;
    case 5:
      co_await handle_share_event(*file_ops, std::move(std::get<5>(event)));
      break;
    case 6:
      co_await handle_transfer_event(std::move(std::get<6>(event)));
      break;
    case 7:
      co_await handle_bulk_event(std::move(std::get<7>(event)));
      break;
    default:
      co_await handle_folder_sync_event(std::move(std::get<8>(event)));
      break;
  }
}

awaitable<void> NodeLoop::handle_swarm_event(SwarmEvent event) {
  using E = SwarmEvent;
  auto& ev = event.event;
  if (auto* est = std::get_if<E::ConnectionEstablished>(&ev)) {
    EP_LOG_INFO(kLogTarget, "Connected to peer: {}", est->peer.to_base58());
    bool first = false;
    {
      auto guard = co_await shared->status_lock.write();
      auto [it, created] = shared->status.connected_peers.try_emplace(est->peer);
      first = it->second.empty();
      if (std::find(it->second.begin(), it->second.end(), est->remote_addr) == it->second.end()) {
        it->second.push_back(est->remote_addr);
      }
    }
    if (first) {
      NodeEvent out{NodeEvent::PeerConnected{est->peer}};
      co_await send_node_event(std::move(out));
    }
  } else if (auto* closed = std::get_if<E::ConnectionClosed>(&ev)) {
    if (closed->remaining > 0) {
      EP_LOG_DEBUG(kLogTarget, "Connection to peer {} closed, {} connections remaining",
                   closed->peer.to_base58(), closed->remaining);
      co_return;
    }
    EP_LOG_INFO(kLogTarget, "Disconnected from peer: {} (cause: {})", closed->peer.to_base58(),
                closed->cause ? "Some(" + display(*closed->cause) + ")" : std::string("None"));
    {
      auto guard = co_await shared->status_lock.write();
      shared->status.connected_peers.erase(closed->peer);
    }
    NodeEvent out{NodeEvent::PeerDisconnected{closed->peer}};
    co_await send_node_event(std::move(out));
  } else if (auto* in = std::get_if<E::IncomingConnection>(&ev)) {
    EP_LOG_DEBUG(kLogTarget, "Incoming connection from {} on {}", in->send_back_addr.to_string(),
                 in->local_addr.to_string());
  } else if (auto* in_err = std::get_if<E::IncomingConnectionError>(&ev)) {
    EP_LOG_WARN(kLogTarget, "Incoming connection error from {} on {}: {}",
                in_err->send_back_addr.to_string(), in_err->local_addr.to_string(),
                display(in_err->error));
    NodeEvent out{
        NodeEvent::ConnectionError{in_err->send_back_addr.to_string(), display(in_err->error)}};
    co_await send_node_event(std::move(out));
  } else if (auto* out_err = std::get_if<E::OutgoingConnectionError>(&ev)) {
    const std::string peer = out_err->peer ? out_err->peer->to_base58() : std::string("unknown");
    EP_LOG_WARN(kLogTarget, "Outgoing connection error to {}: {}", peer, display(out_err->error));
    NodeEvent out{NodeEvent::ConnectionError{peer, display(out_err->error)}};
    co_await send_node_event(std::move(out));
  } else if (auto* listen = std::get_if<E::NewListenAddr>(&ev)) {
    EP_LOG_INFO(kLogTarget, "Listening on {}", listen->addr.to_string());
    {
      auto guard = co_await shared->status_lock.write();
      shared->status.listen_addrs.push_back(listen->addr);
    }
    NodeEvent out{NodeEvent::ListenAddress{listen->addr.to_string()}};
    co_await send_node_event(std::move(out));
  } else if (auto* expired = std::get_if<E::ExpiredListenAddr>(&ev)) {
    EP_LOG_INFO(kLogTarget, "Listen address expired: {}", expired->addr.to_string());
    {
      auto guard = co_await shared->status_lock.write();
      std::erase(shared->status.listen_addrs, expired->addr);
    }
    NodeEvent out{NodeEvent::ListenAddressExpired{expired->addr.to_string()}};
    co_await send_node_event(std::move(out));
  } else if (auto* lclosed = std::get_if<E::ListenerClosed>(&ev)) {
    std::string addrs = "[";
    for (std::size_t i = 0; i < lclosed->addrs.size(); ++i) {
      if (i > 0) addrs += ", ";
      addrs += "\"" + lclosed->addrs[i].to_string() + "\"";
    }
    addrs += "]";
    EP_LOG_WARN(kLogTarget, "Listener closed for {}: {}", addrs,
                lclosed->reason ? "Err(" + display(*lclosed->reason) + ")" : std::string("Ok(())"));
    auto guard = co_await shared->status_lock.write();
    for (const auto& a : lclosed->addrs) std::erase(shared->status.listen_addrs, a);
  } else if (auto* lerr = std::get_if<E::ListenerError>(&ev)) {
    EP_LOG_ERROR(kLogTarget, "Listener error: {}", display(lerr->error));
  } else if (auto* dialing = std::get_if<E::Dialing>(&ev)) {
    EP_LOG_DEBUG(kLogTarget, "Dialing peer: {}", dialing->peer.to_base58());
  } else if (auto* cand = std::get_if<E::NewExternalAddrCandidate>(&ev)) {
    EP_LOG_INFO(kLogTarget, "[P2P] New external address candidate: {}", cand->addr.to_string());
  } else if (auto* conf = std::get_if<E::ExternalAddrConfirmed>(&ev)) {
    EP_LOG_INFO(kLogTarget, "[P2P] External address confirmed: {}", conf->addr.to_string());
  } else if (auto* gone = std::get_if<E::ExternalAddrExpired>(&ev)) {
    EP_LOG_INFO(kLogTarget, "[P2P] External address expired: {}", gone->addr.to_string());
  }
}

awaitable<void> NodeLoop::handle_identify_event(IdentifyEvent event) {
  if (auto* got = std::get_if<IdentifyEvent::Received>(&event.event)) {
    const std::string observed =
        got->info.observed_addr ? got->info.observed_addr->to_string() : std::string("none");
    EP_LOG_DEBUG(kLogTarget, "Identified peer {}: agent={}, observed_addr={}",
                 got->peer.to_base58(), got->info.agent_version, observed);
    if (!got->info.observed_addr) co_return;
    const auto& known = swarm->external_addresses();
    if (std::find(known.begin(), known.end(), *got->info.observed_addr) != known.end()) co_return;
    // One peer's word is not enough to announce an address as ours: the report becomes a
    // candidate that the swarm confirms once independent peers agree.
    auto observer_addr = swarm->connection_remote_addr(got->connection);
    if (!observer_addr) co_return;
    PeerId observer = got->peer;
    Multiaddr from = *observer_addr;
    Multiaddr seen = *got->info.observed_addr;
    co_await swarm->report_observed_address(std::move(observer), std::move(from), std::move(seen));
  } else if (auto* sent = std::get_if<IdentifyEvent::Sent>(&event.event)) {
    EP_LOG_DEBUG(kLogTarget, "[Identify] Sent identify info to {}", sent->peer.to_base58());
  }
}

// Sends |cmd| when it is a request of |rr|'s protocol and keeps its reply until the answer.
template <class Codec>
bool NodeLoop::send_outbound(RequestResponse<Codec>& rr, NodeCommand& cmd) {
  auto* send = std::get_if<SendRequest<Codec>>(&cmd.command);
  if (send == nullptr) return false;
  RequestId id = rr.send_request(send->peer, std::move(send->request));
  pending(rr).emplace(id, std::move(send->reply));
  return true;
}

template <class RR>
void NodeLoop::complete_outbound(RR& rr, typename RR::Event& event) {
  auto& table = pending(rr);
  if (auto* resp = std::get_if<typename RR::Event::InboundResponse>(&event.event)) {
    auto it = table.find(resp->id);
    if (it == table.end()) return;
    auto reply = std::move(it->second);
    table.erase(it);
    reply.send(std::move(resp->response));
  } else if (auto* fail = std::get_if<typename RR::Event::OutboundFailure>(&event.event)) {
    auto it = table.find(fail->id);
    if (it == table.end()) return;
    auto reply = std::move(it->second);
    table.erase(it);
    const std::string text = fmt::format(fmt::runtime(RequestNames<RR>::failed),
                                         stream_failure_text(fail->kind, fail->error));
    reply.send(Error(Errc::kUnavailable, text));
  }
}

template <class RR>
awaitable<void> NodeLoop::handle_share_event(RR& rr, typename RR::Event event) {
  auto* in = std::get_if<typename RR::Event::InboundRequest>(&event.event);
  if (in == nullptr) {
    complete_outbound(rr, event);
    co_return;
  }
  const std::string peer_text = in->peer.to_base58();
  EP_LOG_DEBUG(kLogTarget,
               fmt::runtime(fmt::format("Received {} request from {{}}", RequestNames<RR>::word)),
               peer_text);
  // The peer gate ran before the request was read (inbound_admission.h). Each request is served
  // in a task of its own so that the loop goes on; a peer, or all peers together, over the
  // bound get the busy answer at once instead of a place in a queue.
  std::size_t& mine = share_in_flight_by_peer[in->peer];
  if (mine >= kSharePerPeerLimit || share_in_flight >= kShareRequestCapacity) {
    EP_LOG_WARN(kLogTarget,
                fmt::runtime(fmt::format("Answering {} request from {{}} as busy: {{}} of its "
                                         "requests and {{}} in all in progress",
                                         RequestNames<RR>::word)),
                peer_text, mine, share_in_flight);
    if (mine == 0) share_in_flight_by_peer.erase(in->peer);
    auto answer = error_response_of(in->request, std::string(kShareBusyText));
    send_or_log(rr, std::move(in->channel), std::move(answer), RequestNames<RR>::send_failed);
    co_return;
  }
  ++mine;
  ++share_in_flight;
  std::shared_ptr<RR> protocol = std::static_pointer_cast<RR>(rr.shared_from_this());
  spawn_detached(swarm->executor(),
                 share_task<RR>(shared_from_this(), std::move(protocol), std::move(in->peer),
                                std::move(in->request), std::move(in->channel)),
                 "share request");
}

template <class RR>
awaitable<void> NodeLoop::share_task(std::shared_ptr<NodeLoop> self, std::shared_ptr<RR> rr,
                                     PeerId peer, typename RR::Request request,
                                     typename RR::ResponseChannel channel) {
  auto handler = self->shared->share();
  typename RR::Response response;
  // A handler that throws still answers its peer and gives the peer's place back.
  try {
    if (!handler) {
      response = error_response_of(request, std::string(kShareUnavailableText));
    } else if constexpr (std::is_same_v<RR, BrowseRR>) {
      response = co_await handler->browse(peer, std::move(request));
    } else if constexpr (std::is_same_v<RR, CommandRR>) {
      response = co_await handler->command(peer, std::move(request));
    } else if constexpr (std::is_same_v<RR, DownloadRR>) {
      response = co_await handler->download(peer, std::move(request));
    } else {
      response = co_await handler->file_ops(peer, std::move(request));
    }
  } catch (...) {
    response = error_response_of(
        request, handler_failure(RequestNames<RR>::word, peer, std::current_exception()));
  }
  // Back on the swarm's strand.
  --self->share_in_flight;
  auto it = self->share_in_flight_by_peer.find(peer);
  if (it != self->share_in_flight_by_peer.end() && --it->second == 0) {
    self->share_in_flight_by_peer.erase(it);
  }
  if (self->finished) co_return;
  self->send_or_log(*rr, std::move(channel), std::move(response), RequestNames<RR>::send_failed);
}

awaitable<void> NodeLoop::handle_transfer_event(TransferRR::Event event) {
  auto* in = std::get_if<TransferRR::Event::InboundRequest>(&event.event);
  if (in == nullptr) {
    complete_outbound(*transfer, event);
    co_return;
  }
  // The peer gate ran before the request was read, and the initiator check before its payload
  // (inbound_admission.h); the receiver checks initiations again and binds each transfer to
  // the peer that initiated it.
  spawn_detached(swarm->executor(),
                 queue_transfer_response(shared_from_this(), std::move(in->peer),
                                         std::move(in->request), std::move(in->channel)),
                 "transfer request");
}

awaitable<void> NodeLoop::queue_transfer_response(std::shared_ptr<NodeLoop> self, PeerId peer,
                                                  protocols::TransferRequest request,
                                                  TransferRR::ResponseChannel channel) {
  const std::string label = transfer_label(request);
  EP_LOG_DEBUG(kLogTarget, "Received transfer request from {}: {}", peer.to_base58(), label);
  auto handler = self->shared->transfer();
  auto queue = self->deferred_transfers;
  self.reset();
  protocols::TransferResponse response;
  if (handler) {
    try {
      response = co_await handler->handle_transfer_request(peer, std::move(request));
    } catch (...) {
      response = protocols::transfer_error_response(
          handler_failure("transfer", peer, std::current_exception()));
    }
  } else {
    response = protocols::transfer_error_response(std::string(kTransferUnavailableText));
  }
  DeferredTransfer item{std::move(channel), std::move(response)};
  auto [ec] = co_await queue->async_send(std::move(item), asio::as_tuple(asio::use_awaitable));
  if (ec) EP_LOG_ERROR(kLogTarget, "Failed to queue transfer response: {}", "channel closed");
}

awaitable<void> NodeLoop::handle_bulk_event(BulkRR::Event event) {
  auto* in = std::get_if<BulkRR::Event::InboundRequest>(&event.event);
  if (in == nullptr) {
    complete_outbound(*bulk, event);
    co_return;
  }
  EP_LOG_INFO(kLogTarget, "[P2P] Bulk transfer done: {}/{} chunks for {}",
              in->request.chunks_received, in->request.total_chunks, in->request.transfer_id);
  auto answer = protocols::bulk_response_for(in->request);
  send_or_log(*bulk, std::move(in->channel), std::move(answer),
              "Failed to send bulk transfer response: {}");
}

namespace {

struct PairKey {
  std::string pair_id;
  std::string target_share_id;
};
std::optional<PairKey> pair_key_of(const protocols::FolderSyncRequest& request) {
  return std::visit(
      [](const auto& r) -> std::optional<PairKey> {
        if constexpr (requires { r.target_share_id; }) {
          return PairKey{r.sync_pair_id, r.target_share_id};
        } else {
          return std::nullopt;
        }
      },
      static_cast<const protocols::FolderSyncRequest::variant&>(request));
}

}  // namespace

awaitable<void> NodeLoop::handle_folder_sync_event(FolderSyncRR::Event event) {
  auto* in = std::get_if<FolderSyncRR::Event::InboundRequest>(&event.event);
  if (in == nullptr) {
    complete_outbound(*folder_sync, event);
    co_return;
  }
  const std::string peer_text = in->peer.to_base58();
  EP_LOG_DEBUG(kLogTarget, "Received folder sync request from {}: {}", peer_text,
               codec::debug(in->request));
  // The peer gate ran before the request was read (inbound_admission.h). Every variant passes the
  // pair check; "sync_complete" names no pair, so its peer must be the registered remote of a pair
  // that is not held back.
  std::optional<std::string> reason;
  if (auto key = pair_key_of(in->request)) {
    reason = co_await shared->sync_pairs->check(key->pair_id, in->peer, key->target_share_id);
  } else {
    reason = co_await shared->sync_pairs->check_peer_has_pair(in->peer);
  }
  if (reason) {
    EP_LOG_WARN(kLogTarget, "[FolderSync] Refusing unregistered pair/share from {}: {}", peer_text,
                *reason);
    send_or_log(*folder_sync, std::move(in->channel),
                protocols::folder_sync_error_response(*reason), "");
    co_return;
  }
  if (std::holds_alternative<protocols::SyncComplete>(in->request)) {
    auto handler = shared->folder_sync();
    protocols::FolderSyncResponse response;
    if (handler) {
      try {
        response = co_await handler->handle(in->peer, std::move(in->request));
      } catch (...) {
        response = protocols::folder_sync_error_response(
            handler_failure("folder sync", in->peer, std::current_exception()));
      }
    } else {
      response = protocols::folder_sync_error_response(std::string(kFolderSyncUnavailableText));
    }
    send_or_log(*folder_sync, std::move(in->channel), std::move(response),
                "Failed to send folder sync response: {}");
    co_return;
  }
  spawn_detached(swarm->executor(),
                 queue_folder_sync_response(shared_from_this(), std::move(in->peer),
                                            std::move(in->request), std::move(in->channel)),
                 "folder sync request");
}

awaitable<void> NodeLoop::queue_folder_sync_response(std::shared_ptr<NodeLoop> self, PeerId peer,
                                                     protocols::FolderSyncRequest request,
                                                     FolderSyncRR::ResponseChannel channel) {
  auto handler = self->shared->folder_sync();
  auto queue = self->deferred_syncs;
  self.reset();
  const bool send_files = std::holds_alternative<protocols::SendFiles>(request);
  protocols::FolderSyncResponse response;
  if (handler) {
    try {
      response = co_await handler->handle(peer, std::move(request));
    } catch (...) {
      response = protocols::folder_sync_error_response(
          handler_failure("folder sync", peer, std::current_exception()));
    }
  } else {
    response = protocols::folder_sync_error_response(std::string(kFolderSyncUnavailableText));
  }
  DeferredFolderSync item{std::move(channel), std::move(response)};
  auto [ec] = co_await queue->async_send(std::move(item), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return;
  if (send_files) {
    EP_LOG_ERROR(kLogTarget, "Failed to queue folder sync send-files response: {}",
                 "channel closed");
  } else {
    EP_LOG_ERROR(kLogTarget, "Failed to queue folder sync response: {}", "channel closed");
  }
}

namespace {

template <class RR, class Codec>
std::shared_ptr<RR> make_protocol(const std::shared_ptr<Swarm>& swarm, std::string_view id,
                                  std::chrono::milliseconds timeout, Codec codec) {
  RequestResponseConfig config{std::string(id), 100, timeout};
  return RR::create(swarm, std::move(config), std::move(codec));
}

// Every inbound exchange but bulk (checked against its transfer by the bulk codec) passes the
// gate before its request is read.
void install_admissions(NodeLoop& loop, const std::shared_ptr<PeerGate>& gate) {
  gate_inbound(*loop.browse, gate, "browse",
               [](std::string text) { return protocols::browse_error_response(std::move(text)); });
  gate_inbound(*loop.command, gate, "command",
               [](std::string text) { return protocols::command_error_response(std::move(text)); });
  gate_inbound(*loop.download, gate, "download", [](std::string text) {
    return protocols::download_error_response(std::move(text));
  });
  gate_inbound(*loop.file_ops, gate, "fileops", [](std::string text) {
    return protocols::file_ops_error_response(std::move(text));
  });
  gate_inbound(*loop.folder_sync, gate, "folder sync", [](std::string text) {
    return protocols::folder_sync_error_response(std::move(text));
  });
  gate_transfers(*loop.transfer, gate);
}

// Identify and the seven request-response protocols of |loop|, in that order, each with its
// limits and codec.
void build_behaviour(NodeLoop& loop, const std::shared_ptr<Swarm>& swarm,
                     const Ed25519KeyPair& identity, const NodeConfig& config,
                     const std::shared_ptr<TarnNode::Shared>& shared) {
  IdentifyConfig id_config;
  if (!config.agent_version.empty()) id_config.agent_version = config.agent_version;
  id_config.interval = config.identify_interval;
  // Peers get the same dialable addresses as the cloud: one per interface, never 0.0.0.0.
  id_config.announced_listen_addrs = [](const std::vector<Multiaddr>& bound) {
    return expand_unspecified_ipv4(bound, platform::local_ipv4_addresses());
  };
  loop.identify = Identify::create(swarm, identity, id_config);
  const auto& t = config.protocol_timeouts;
  loop.browse = make_protocol<BrowseRR>(swarm, kBrowseProtocol, t.browse, protocols::BrowseCodec{});
  loop.command =
      make_protocol<CommandRR>(swarm, kCommandProtocol, t.command, protocols::CommandCodec{});
  loop.download =
      make_protocol<DownloadRR>(swarm, kDownloadProtocol, t.download, protocols::DownloadCodec{});
  loop.file_ops =
      make_protocol<FileOpsRR>(swarm, kFileOpsProtocol, t.file_ops, protocols::FileOpsCodec{});
  std::weak_ptr<TarnNode::Shared> weak_shared = shared;
  auto payload_check = std::make_shared<const protocols::TransferPayloadCheck>(
      transfer_payload_check([weak_shared]() -> std::shared_ptr<protocols::TransferRequestHandler> {
        auto s = weak_shared.lock();
        return s ? s->transfer() : nullptr;
      }));
  loop.transfer = make_protocol<TransferRR>(
      swarm, kTransferProtocol, t.transfer,
      protocols::TransferCodec{shared->transfer_codec_state, std::move(payload_check)});
  loop.bulk =
      make_protocol<BulkRR>(swarm, kBulkProtocol, t.bulk, protocols::BulkCodec{shared->bulk_slot});
  loop.folder_sync = make_protocol<FolderSyncRR>(swarm, kFolderSyncProtocol, t.folder_sync,
                                                 protocols::FolderSyncCodec{});
}

// The part of start that must run on the swarm's strand.
awaitable<Result<TarnNode>> start_on_strand(std::shared_ptr<Swarm> swarm,
                                            std::shared_ptr<Ed25519KeyPair> identity,
                                            std::shared_ptr<NodeConfig> config) {
  auto shared = std::make_shared<TarnNode::Shared>();
  shared->local_peer = swarm->local_peer();
  shared->shares = config->shares ? config->shares : std::make_shared<ShareTable>();
  shared->gate = config->gate ? config->gate : std::make_shared<PeerGate>();
  shared->sync_pairs = config->sync_pairs ? config->sync_pairs : std::make_shared<SyncPairTables>();
  shared->bulk_slot =
      config->bulk_slot ? config->bulk_slot : std::make_shared<protocols::BulkReceiverSlot>();
  shared->transfer_codec_state = config->transfer_codec_state ? config->transfer_codec_state
                                                              : protocols::TransferHooks::create();
  shared->e2e_secret = config->e2e_secret;
  shared->transfer_handler = config->transfer_handler;
  shared->share_handler = config->share_handler;
  shared->folder_sync_handler = config->folder_sync_handler;

  // Transports: TCP first, then QUIC for the addresses TCP does not take.
  swarm->add_transport(std::make_shared<TcpTransport>(swarm->executor()));
  if (config->enable_quic) {
    auto quic_config = quic::agent_quic_transport_config(*identity);
    if (!quic_config) co_return std::move(quic_config).error().wrap("build the QUIC transport");
    auto created =
        quic::GenTransport::create(swarm->executor(), std::move(*quic_config), config->nat);
    swarm->add_transport(created.transport);
    shared->nat_registry = created.registry;
  }

  auto loop = std::make_shared<NodeLoop>();
  loop->shared = shared;
  loop->swarm = swarm;
  loop->node_events = config->events;

  build_behaviour(*loop, swarm, *identity, *config, shared);

  install_admissions(*loop, shared->gate);

  swarm->set_event_sink(loop->sink<SwarmEvent>());
  loop->identify->set_event_sink(loop->sink<IdentifyEvent>());
  loop->browse->set_event_sink(loop->sink<BrowseRR::Event>());
  loop->command->set_event_sink(loop->sink<CommandRR::Event>());
  loop->download->set_event_sink(loop->sink<DownloadRR::Event>());
  loop->file_ops->set_event_sink(loop->sink<FileOpsRR::Event>());
  loop->transfer->set_event_sink(loop->sink<TransferRR::Event>());
  loop->bulk->set_event_sink(loop->sink<BulkRR::Event>());
  loop->folder_sync->set_event_sink(loop->sink<FolderSyncRR::Event>());

  for (const auto& addr : config->listen_addrs) {
    auto listening = co_await swarm->listen(addr);
    if (listening) {
      EP_LOG_INFO(kLogTarget, "Listening on {}", addr.to_string());
    } else {
      EP_LOG_WARN(kLogTarget, "Failed to listen on {}: {}", addr.to_string(),
                  display(listening.error()));
    }
  }

  EP_LOG_INFO(kLogTarget, "Starting TarnNode with PeerId: {}", shared->local_peer.to_base58());
  spawn_detached(swarm->executor(), NodeLoop::run_node_loop(loop), "node run loop");
  co_return TarnNode(shared);
}

}  // namespace

awaitable<Result<TarnNode>> TarnNode::start(asio::any_io_executor io, NodeConfig config) {
  Result<Ed25519KeyPair> identity = config.identity_seed
                                        ? Ed25519KeyPair::from_seed(ByteView(*config.identity_seed))
                                        : Ed25519KeyPair::generate();
  if (!identity) co_return std::move(identity).error().wrap("node identity");
  SwarmConfig swarm_config;
  swarm_config.connection_timeout = config.connection_timeout;
  swarm_config.idle_timeout = config.idle_timeout;
  swarm_config.yamux.receive_window = 16 * 1024 * 1024;
  auto swarm = Swarm::create(io, *identity, swarm_config);
  if (!swarm) co_return std::move(swarm).error();
  auto key = std::make_shared<Ed25519KeyPair>(std::move(*identity));
  auto settings = std::make_shared<NodeConfig>(std::move(config));
  auto strand = (*swarm)->executor();
  auto op = start_on_strand(*swarm, std::move(key), std::move(settings));
  co_return co_await on_strand(strand, std::move(op));
}

}  // namespace tarnbeck::p2p
