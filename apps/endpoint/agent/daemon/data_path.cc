#include "apps/endpoint/agent/daemon/data_path.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "apps/endpoint/agent/daemon/data_channel_listeners.h"
#include "apps/endpoint/agent/daemon/data_channel_refresher.h"
#include "apps/endpoint/agent/daemon/device_identity.h"
#include "apps/endpoint/agent/daemon/external_addrs.h"
#include "apps/endpoint/agent/daemon/public_ip.h"
#include "apps/endpoint/agent/daemon/receiver_sync_activity.h"
#include "apps/endpoint/agent/daemon/run_loop_support.h"
#include "apps/endpoint/agent/daemon/sync_pair_directory.h"
#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/config/env.h"
#include "core/datachannel/quic_receiver.h"
#include "core/datachannel/stun_client.h"
#include "core/datachannel/transfer_receiver_side.h"
#include "core/datachannel/transport_settings.h"
#include "core/datachannel/udp_buffers.h"
#include "core/protocols/serving/share_serving.h"
#include "core/sync/files/received_proof.h"
#include "core/sync/files/snapshot_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kDataPathLog[] = "tarnbeck_agent::daemon";
constexpr std::chrono::seconds kNodeStopLimit{10};

asio::awaitable<void> wait_timer(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

}  // namespace

asio::awaitable<Result<void>> DataPath::start(const fs::path& config_path) {
  auto load = [path = config_path] { return load_device_identity(path); };
  auto identity = co_await blocking_pool_->run(std::move(load));
  if (!identity) co_return std::move(identity).error();
  identity_.emplace(std::move(*identity));
  ed25519_text_ = crypto::ed25519_public_key_text(*identity_);
  x25519_text_ = crypto::x25519_public_key_text(*identity_);
  EP_LOG_INFO(kDataPathLog, "Ed25519 public key: {}", ed25519_text_);
  EP_LOG_INFO(kDataPathLog, "X25519 public key: {}", x25519_text_);

  p2p::NodeConfig node_config;
  for (const char* text : {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
    auto addr = p2p::Multiaddr::parse(text);
    EP_CHECK(addr.has_value());
    node_config.listen_addrs.push_back(std::move(*addr));
  }
  // TARNBECK_STUN_SERVERS: one server list for the node's gathering and the data channel.
  node_config.nat = quic::nat_settings_from_env(config::process_env());
  node_config.identity_seed = identity_->signing.seed().bytes();
  node_config.events = node_events_;
  node_config.e2e_secret =
      std::make_shared<const std::array<std::uint8_t, 32>>(identity_->agreement_secret.bytes());
  node_config.gate = std::make_shared<p2p::PeerGate>();
  node_config.shares = shares_;
  receiver_ = std::make_shared<transfer::TransferReceiver>(
      shares_, std::optional<crypto::Key32>(identity_->agreement_secret.bytes()), blocking_pool_);
  receiver_->set_peer_gate(node_config.gate);
  // Files received for a folder-sync leg are recorded in that leg's snapshot.
  receiver_->set_sync_proof_recorder(std::make_shared<sync::LegSnapshotProofRecorder>(
      sync::sync_state_dir(config_path.parent_path())));
  // Receipts of delivered transfers outlive the process: a sender replaying one after both ends
  // restarted is told it was delivered.
  auto receipts = [receiver = receiver_, dir = config_path.parent_path() / "received-transfers"] {
    receiver->set_receipt_store(dir);
  };
  co_await blocking_pool_->run(std::move(receipts));
  node_config.transfer_handler = receiver_;
  auto bulk_slot = std::make_shared<protocols::BulkReceiverSlot>();
  bulk_slot->set(receiver_);
  node_config.bulk_slot = bulk_slot;
  // "get-status" reports the agent's real count: live receives and running sends share it.
  node_config.share_handler =
      std::make_shared<protocols::ShareServing>(shares_, blocking_pool_, active_transfer_count_);
  asio::any_io_executor ex = ex_;
  auto started = co_await p2p::TarnNode::start(std::move(ex), std::move(node_config));
  if (!started) {
    co_return node_start_failure(started.error());
  }
  node_.emplace(std::move(*started));
  peer_id_text_ = node_->peer_id().to_base58();
  EP_LOG_INFO(kDataPathLog, "P2P node started with peer ID: {}", peer_id_text_);
  open_data_channel_socket();
  co_return ok();
}

void DataPath::install_folder_sync(const std::filesystem::path& config_path,
                                   std::shared_ptr<sync::SyncActivityReporter> reporter,
                                   std::shared_ptr<sync::SyncPairList> pairs) {
  // A file received for a folder-sync leg counts as that leg's proof only when it came from the
  // other end of a pair known here, at the path the pair keeps it.
  receiver_->set_sync_pair_directory(
      std::make_shared<AgentSyncPairs>(node_->sync_pairs(), shares_, std::move(pairs)));
  folder_sync_ = std::make_shared<sync::FolderSyncServing>(
      shares_, blocking_pool_, sync::sync_state_dir(config_path.parent_path()), node_->commands(),
      reporter);
  node_->set_folder_sync_handler(folder_sync_);
  // Files that arrive for this endpoint's own runs move their rows in the same live view.
  if (reporter) {
    attach_activity_slot(*node_->transfer_codec_state(), reporter);
    receiver_->set_sync_activity_sink(std::make_shared<ReceiverSyncActivity>(std::move(reporter)));
  }
}

void DataPath::open_data_channel_socket() {
  auto socket = bind_data_channel_socket(ex_);
  if (!socket) {
    data_channel_bind_error_ = socket.error().message;  // reported when the channel starts
    return;
  }
  data_channel_udp_.emplace(std::move(*socket));
}

namespace {

void warn_no_data_channel(const std::string& why) {
  EP_LOG_WARN(kDataPathLog,
              "Failed to start data channel listener (transfers will use single connection): {}",
              why);
}

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace

asio::awaitable<void> DataPath::start_data_channel() {
  const config::TransferTuning tuning = tuning_.value_or(config::TransferTuning{});
  // Chunked folder-sync send-backs offer the data channel with the same sending side (its QUIC
  // part is enabled below once the listener's settings exist) and the same tuning.
  if (folder_sync_)
    folder_sync_->set_sync_data_channel(std::make_shared<const sync::SyncDataChannelContext>(
        sync::SyncDataChannelContext{data_channel_connector_, data_channel_launcher_, tuning}));
  auto key = p2p::Ed25519KeyPair::from_seed(identity_->signing.seed().bytes());
  if (!key) {
    warn_no_data_channel(key.error().to_string());
    co_return;
  }
  auto settings = datachannel::new_data_channel_endpoint(*key, tuning);
  if (!settings) {
    warn_no_data_channel(settings.error().to_string());
    co_return;
  }
  if (!data_channel_udp_) {
    warn_no_data_channel(data_channel_bind_error_);
    co_return;
  }
  datachannel::StunClientSettings stun;
  stun.servers = quic::nat_settings_from_env(config::process_env()).stun_servers;
  // The senders' QUIC sockets present the same identity certificate and ask the same servers.
  data_channel_connector_->set_quic(*settings, stun);

  auto side = std::make_shared<datachannel::TransferReceiverSide>(
      receiver_, datachannel::node_connection_ips(*node_));
  data_channel_receiver_ =
      std::make_shared<datachannel::DataChannelReceiver>(std::move(side), node_->gate());
  // The TCP listener is bound once; only the UDP listener is re-bound (data_channel_refresher.h).
  auto source = std::make_shared<QuicListenerSource>(ex_, *settings, data_channel_receiver_, stun,
                                                     receiver_, tuning.num_connections);
  asio::ip::udp::socket socket = std::move(*data_channel_udp_);
  data_channel_udp_.reset();
  auto first = co_await source->start_on(std::move(socket));
  if (!first) {
    warn_no_data_channel(first.error().to_string());
    data_channel_receiver_.reset();
    co_return;
  }
  const std::uint16_t port = first->local.port();
  EP_LOG_INFO(kDataPathLog, "Data channel listener started on port {}", port);
  if (first->stun) {
    EP_LOG_INFO(kDataPathLog, "Data channel STUN address: {} (NAT-mapped)",
                endpoint_text(first->stun->address(), first->stun->port()));
  }

  auto tcp_started = datachannel::start_tcp_data_channel_listener(ex_, data_channel_receiver_);
  if (tcp_started) {
    EP_LOG_INFO(kDataPathLog, "TCP data channel listener started on port {}",
                tcp_started->address.port());
    std::vector<std::string> tcp_addrs;
    for (const auto& addr :
         datachannel::local_interface_addrs(tcp_started->address.port(), std::nullopt)) {
      tcp_addrs.push_back(endpoint_text(addr.address(), addr.port()));
    }
    source->set_tcp_addrs(std::move(tcp_addrs));
    tcp_data_channel_.emplace(std::move(*tcp_started));
  } else {
    EP_LOG_WARN(kDataPathLog, "Failed to start TCP data channel listener: {}",
                tcp_started.error().to_string());
  }
  source->offer(*first);

  // Before each offer the receiver asks the refresh task to check the public address.
  auto data_channel_refresh_queue =
      std::make_shared<DataChannelRefreshQueue>(kDataChannelRefreshQueueCapacity);
  receiver_->set_data_channel_refresher(std::make_shared<DataChannelRefresher>(
      data_channel_refresh_queue, source->offered_endpoint()));
  DataChannelListeners listeners(std::move(source), std::move(*first), active_transfer_count_);
  PublicIpProbe probe = [] { return detect_public_ip(); };
  data_channel_refresh_ =
      spawn_task(ex_,
                 refresh_public_ip_candidate(std::move(listeners), data_channel_refresh_queue,
                                             std::move(probe)),
                 "data channel refresh");
  data_channel_refresh_.set_abort_on_drop(true);
}

asio::awaitable<void> DataPath::announce_public_address() {
  public_ip_ = co_await detect_public_ip();
  if (!public_ip_) {
    EP_LOG_WARN(kDataPathLog, "Could not detect public IP, will use raw listening addresses");
    co_return;
  }
  EP_LOG_INFO(kDataPathLog, "Detected public IP: {}", public_ip_->to_string());
  const std::vector<p2p::Multiaddr> listen = co_await node_->listen_addrs();
  for (const auto& addr : listen) {
    p2p::Multiaddr external = external_address_for(addr, *public_ip_);
    // Fails only when the node's loop has ended; the start-up goes on without the address.
    (void)co_await node_->add_external_address(std::move(external));
  }
}

void DataPath::set_key_pinning_gate(std::shared_ptr<transfer::KeyPinningGate> gate) {
  receiver_->set_key_pinning_gate(std::move(gate));
}

void DataPath::configure_receiver(const DaemonConfig& config, const cloud::ApiClient& api) {
  if (tuning_) receiver_->set_transfer_tuning(*tuning_);
  receiver_->set_active_transfer_counter(active_transfer_count_);
  receiver_->set_completion_context(
      transfer::CompletionContext{config.api_url, config.endpoint_token, api.transport()});
  receiver_->set_progress_sink(receiver_sink_);
}

void DataPath::set_progress_reporter(std::shared_ptr<transfer::ProgressReporter> reporter) {
  if (!reporter) {
    receiver_sink_ = shared_progress_;
    return;
  }
  auto cloud = std::make_shared<transfer::ThrottledProgress>(std::move(reporter), "receiver");
  receiver_sink_ = std::make_shared<transfer::TeeProgress>(std::move(cloud), shared_progress_);
}

void DataPath::start_receiver_tasks() { receiver_->start_receiver_tasks(ex_); }

asio::awaitable<void> DataPath::stop() {
  if (!node_) co_return;
  co_await node_->shutdown();
  asio::steady_timer limit(ex_, kNodeStopLimit);
  auto stopped = node_->wait_stopped();
  auto expired = wait_timer(&limit);
  (void)co_await select(std::move(stopped), std::move(expired));  // either ends the wait
}

asio::awaitable<std::vector<std::string>> DataPath::listen_addr_texts() const {
  std::vector<std::string> listen;
  for (const auto& addr : co_await node_->listen_addrs()) listen.push_back(addr.to_string());
  co_return listen;
}

}  // namespace tarnbeck::agent
