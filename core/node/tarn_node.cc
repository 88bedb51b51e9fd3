#include "core/node/tarn_node.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"
#include "core/node/listen_expansion.h"
#include "core/node/node_shared.h"
#include "core/node/queued_request.h"

namespace tarnbeck::p2p {
namespace {
namespace asio = boost::asio;
constexpr std::string_view kGatherLogTarget = "tarnbeck::p2p::node";

Error text_error_tarn_node(std::string_view text) {
  return Error(Errc::kUnavailable, std::string(text));
}

asio::awaitable<bool> queue_command(const std::shared_ptr<CommandQueue>& commands,
                                    NodeCommand command) {
  auto [ec] =
      co_await commands->async_send(std::move(command), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

constexpr std::string_view kNoResponse = "No response received";

}  // namespace

const PeerId& TarnNode::peer_id() const { return shared_->local_peer; }

asio::awaitable<std::vector<Multiaddr>> TarnNode::listen_addrs() const {
  std::vector<Multiaddr> bound;
  {
    auto guard = co_await shared_->status_lock.read();
    bound = shared_->status.listen_addrs;
  }
  co_return expand_unspecified_ipv4(bound, platform::local_ipv4_addresses());
}

asio::awaitable<bool> TarnNode::is_connected(PeerId peer) const {
  auto guard = co_await shared_->status_lock.read();
  co_return shared_->status.connected_peers.contains(peer);
}

asio::awaitable<NodeStatus> TarnNode::status() const {
  auto guard = co_await shared_->status_lock.read();
  co_return shared_->status;
}

asio::awaitable<std::vector<LocalShare>> TarnNode::registered_shares() const {
  co_return co_await shared_->shares->snapshot();
}
asio::awaitable<std::vector<std::string>> TarnNode::registered_share_ids() const {
  co_return co_await shared_->shares->ids();
}
asio::awaitable<std::optional<std::string>> TarnNode::share_path(std::string id) const {
  co_return co_await shared_->shares->share_path(std::move(id));
}
asio::awaitable<void> TarnNode::register_share(LocalShare share) const {
  co_await shared_->shares->register_share(std::move(share));
}
asio::awaitable<void> TarnNode::unregister_share(std::string id) const {
  co_await shared_->shares->unregister_share(std::move(id));
}

asio::awaitable<Result<void>> TarnNode::dial(PeerId peer, Multiaddr addr) const {
  NodeCommand command{NodeCommand::Dial{std::move(peer), std::move(addr)}};
  if (!co_await queue_command(shared_->commands, std::move(command))) {
    co_return text_error_tarn_node("Failed to send dial command");
  }
  co_return ok();
}

asio::awaitable<Result<void>> TarnNode::dial_peer(PeerId peer, std::vector<Multiaddr> addrs) const {
  NodeCommand command{NodeCommand::ForceDial{std::move(peer), std::move(addrs)}};
  if (!co_await queue_command(shared_->commands, std::move(command))) {
    co_return text_error_tarn_node("Failed to send dial command");
  }
  co_return ok();
}

asio::awaitable<Result<void>> TarnNode::hole_punch_dial(PeerId peer,
                                                        std::vector<Multiaddr> addrs) const {
  auto [tx, rx] = make_reply<void>();
  NodeCommand command{NodeCommand::HolePunchDial{std::move(peer), std::move(addrs), std::move(tx)}};
  if (!co_await queue_command(shared_->commands, std::move(command))) {
    co_return text_error_tarn_node("Failed to send dial command");
  }
  auto answer = co_await rx.receive();
  if (!answer) co_return text_error_tarn_node("No response received");
  co_return std::move(*answer);
}

asio::awaitable<Result<void>> TarnNode::add_external_address(Multiaddr addr) const {
  NodeCommand command{NodeCommand::AddExternalAddress{std::move(addr)}};
  if (!co_await queue_command(shared_->commands, std::move(command))) {
    co_return text_error_tarn_node("Failed to send add_external_address command");
  }
  co_return ok();
}

asio::awaitable<void> TarnNode::close_peer(PeerId peer) const {
  NodeCommand command{NodeCommand::ClosePeer{std::move(peer)}};
  (void)co_await queue_command(shared_->commands, std::move(command));
}

asio::awaitable<Result<protocols::TransferResponse>> TarnNode::send_transfer_request(
    PeerId peer, protocols::TransferRequest req) const {
  co_return co_await queue_request<protocols::TransferCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send transfer command",
      kNoResponse);
}
asio::awaitable<Result<protocols::BulkResponse>> TarnNode::send_bulk_transfer(
    PeerId peer, protocols::BulkRequest req) const {
  co_return co_await queue_request<protocols::BulkCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send bulk transfer command",
      kNoResponse);
}
asio::awaitable<Result<protocols::FolderSyncResponse>> TarnNode::send_folder_sync_request(
    PeerId peer, protocols::FolderSyncRequest req) const {
  co_return co_await queue_request<protocols::FolderSyncCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send folder sync command",
      kNoResponse);
}
asio::awaitable<Result<protocols::BrowseResponse>> TarnNode::send_browse_request(
    PeerId peer, protocols::BrowseRequest req) const {
  co_return co_await queue_request<protocols::BrowseCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send browse command",
      kNoResponse);
}
asio::awaitable<Result<protocols::CommandResponse>> TarnNode::send_command_request(
    PeerId peer, protocols::CommandRequest req) const {
  co_return co_await queue_request<protocols::CommandCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send command command",
      kNoResponse);
}
asio::awaitable<Result<protocols::DownloadResponse>> TarnNode::send_download_request(
    PeerId peer, protocols::DownloadRequest req) const {
  co_return co_await queue_request<protocols::DownloadCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send download command",
      kNoResponse);
}
asio::awaitable<Result<protocols::FileOpsResponse>> TarnNode::send_file_ops_request(
    PeerId peer, protocols::FileOpsRequest req) const {
  co_return co_await queue_request<protocols::FileOpsCodec>(
      shared_->commands, std::move(peer), std::move(req), "Failed to send fileops command",
      kNoResponse);
}

asio::awaitable<void> TarnNode::shutdown() const {
  std::shared_ptr<quic::NatListenerRegistry> registry;
  {
    std::lock_guard lock(shared_->registry_mu);
    registry = std::move(shared_->nat_registry);
  }
  if (registry) registry->shutdown_nat_traversal();
  NodeCommand command{NodeCommand::Shutdown{}};
  co_await queue_command(shared_->commands, std::move(command));
}

asio::awaitable<void> TarnNode::wait_stopped() const {
  auto stopped = shared_->stopped;
  co_await stopped->receive();
}

void TarnNode::set_transfer_handler(std::shared_ptr<protocols::TransferRequestHandler> h) const {
  std::lock_guard lock(shared_->handlers_mu);
  shared_->transfer_handler = std::move(h);
}
void TarnNode::set_share_handler(std::shared_ptr<ShareRequestHandler> h) const {
  std::lock_guard lock(shared_->handlers_mu);
  shared_->share_handler = std::move(h);
}
void TarnNode::set_folder_sync_handler(std::shared_ptr<FolderSyncRequestHandler> h) const {
  std::lock_guard lock(shared_->handlers_mu);
  shared_->folder_sync_handler = std::move(h);
}

const std::shared_ptr<ShareTable>& TarnNode::shares() const { return shared_->shares; }
const std::shared_ptr<PeerGate>& TarnNode::gate() const { return shared_->gate; }
const std::shared_ptr<SyncPairTables>& TarnNode::sync_pairs() const { return shared_->sync_pairs; }
const std::shared_ptr<protocols::BulkReceiverSlot>& TarnNode::bulk_slot() const {
  return shared_->bulk_slot;
}
const std::shared_ptr<protocols::TransferHooks>& TarnNode::transfer_codec_state() const {
  return shared_->transfer_codec_state;
}
const std::shared_ptr<const std::array<std::uint8_t, 32>>& TarnNode::e2e_secret() const {
  return shared_->e2e_secret;
}
std::shared_ptr<quic::NatListenerRegistry> TarnNode::nat_registry() const {
  std::lock_guard lock(shared_->registry_mu);
  return shared_->nat_registry;
}
const std::shared_ptr<CommandQueue>& TarnNode::commands() const { return shared_->commands; }

boost::asio::awaitable<Result<TarnNode::QuicCandidates>> TarnNode::gather_quic_candidates() const {
  std::shared_ptr<quic::NatListenerRegistry> registry = nat_registry();
  QuicCandidates out;
  if (registry) {
    for (const auto& listener : registry->nat_listeners()) {
      boost::asio::ip::udp::endpoint local;
      if (!listener.local_addr(local)) out.host.push_back(local);
    }
  }
  if (out.host.empty()) {
    co_return Error(Errc::kUnavailable, "no active QUIC listener is available");
  }
  auto gathered = co_await registry->gather_reflexive_addrs();
  if (auto* snapshot = std::get_if<quic::NatAddressSnapshot>(&gathered)) {
    out.reflexive = snapshot->observations;
  } else {
    EP_LOG_DEBUG(kGatherLogTarget,
                 "STUN gathering failed; continuing with host-only QUIC candidates");
  }
  co_return out;
}

std::size_t remove_in_flight_send_backs(protocols::FolderSyncResponseData& data,
                                        const std::set<std::string>& skip) {
  if (skip.empty()) return 0;
  auto* plan = std::get_if<protocols::SyncPlan>(&data);
  if (plan == nullptr) return 0;
  const std::size_t before = plan->files_to_send.size();
  std::erase_if(plan->files_to_send, [&skip](const std::string& p) { return skip.contains(p); });
  std::erase_if(plan->files_to_send_sizes,
                [&skip](const auto& entry) { return skip.contains(entry.first); });
  return before - plan->files_to_send.size();
}

}  // namespace tarnbeck::p2p
