// OVERVIEW: the daemon's data path: the device identity, the peer-to-peer node on TCP and QUIC
// with the shares it serves, their file work on the blocking pool, folder-sync serving, and the
// transfer receiver.
//
//   DataPath data(ex, pool);
//   EP_TRY(co_await data.start(config_path));      // identity, receiver, share serving, node
//   co_await data.announce_public_address();
//   data.set_tuning(tuning);
//   data.set_progress_reporter(signaling_client);  // the receiver's progress to the cloud
//   data.configure_receiver(config, api);           // again after every token change
//   data.start_receiver_tasks();
//   ...
//   co_await data.stop();                           // a bounded wait for the node's run loop
//
// Thread-safety: used from the daemon's run only; the node and the receiver are safe to share.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/config/transfer_tuning.h"
#include "core/crypto/endpoint_keys.h"
#include "core/datachannel/quic_receiver.h"
#include "core/datachannel/sender_context.h"
#include "core/datachannel/tcp_receiver.h"
#include "core/node/tarn_node.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/serving/folder_sync_serving.h"
#include "core/transfer/common/progress_sink.h"
#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::agent {

class DataPath {
 public:
  DataPath(boost::asio::any_io_executor ex, std::shared_ptr<BlockingPool> pool)
      : ex_(std::move(ex)), blocking_pool_(std::move(pool)) {}

  // Loads the device identity of |config_path| (logging its two public keys) and starts the
  // node with the transfer receiver and share serving behind its peer gate. The receiver records
  // files received for sync legs in the leg snapshots of "sync" beside |config_path|.
  // Errors: the identity's; kUnavailable "Failed to start P2P node: ...".
  boost::asio::awaitable<Result<void>> start(const std::filesystem::path& config_path);
  // Detects the public IPv4 address and announces every listen address on it; logs and goes on
  // without one.
  boost::asio::awaitable<void> announce_public_address();
  // The receiver's tuning, transfer counter, completion context (|config|'s URL and token on
  // |api|'s transport) and progress sink.
  void configure_receiver(const DaemonConfig& config, const cloud::ApiClient& api);
  // From the next configure_receiver on, the receiver's progress goes to the cloud through
  // |reporter| as well (throttled, source "receiver"), besides the shared progress.
  void set_progress_reporter(std::shared_ptr<transfer::ProgressReporter> reporter);
  // The key-pinning gate the receiver asks before it admits an initiation.
  void set_key_pinning_gate(std::shared_ptr<transfer::KeyPinningGate> gate);
  void set_tuning(config::TransferTuning tuning) { tuning_ = std::move(tuning); }
  void start_receiver_tasks();
  // The transfer receiver; null before start() succeeded.
  std::shared_ptr<transfer::TransferReceiver> receiver() const { return receiver_; }
  // Installs folder-sync serving on the node: peers' runs of the inbound pairs (which the node
  // checks) are served against the shares it registers, with their snapshots in "sync" beside
  // |config_path| and their activity reported to |reporter|; send-backs leave through the node's
  // commands. The receiver reports the files of sync legs it receives to |reporter| too, and
  // records them as proofs only for the pairs of the node's inbound registry and of |pairs|.
  // REQUIRES: start() succeeded; before start_data_channel().
  void install_folder_sync(const std::filesystem::path& config_path,
                           std::shared_ptr<sync::SyncActivityReporter> reporter,
                           std::shared_ptr<sync::SyncPairList> pairs);
  // Opens the direct data channel: STUN on its UDP socket, the QUIC listener on that socket, the
  // TCP listener, the offer the receiver hands to senders, and the refresh task the receiver
  // asks before each offer (data_channel_refresher.h). Logs and goes on without a channel (or
  // without its TCP side) when a step fails.
  // REQUIRES: start() succeeded; set_tuning() was called.
  boost::asio::awaitable<void> start_data_channel();
  // Asks the node to stop and waits (a bounded time) until its run loop has ended. Nothing
  // when the node never started.
  boost::asio::awaitable<void> stop();

  // The node's listen addresses as text.
  boost::asio::awaitable<std::vector<std::string>> listen_addr_texts() const;

  // REQUIRES: start() succeeded.
  const p2p::TarnNode& node() const { return *node_; }
  // The table of the shares the node serves.
  const std::shared_ptr<p2p::ShareTable>& shares() const { return shares_; }
  const crypto::EndpointKeys& identity() const { return *identity_; }
  const std::string& peer_id_text() const { return peer_id_text_; }
  const std::string& ed25519_text() const { return ed25519_text_; }
  const std::string& x25519_text() const { return x25519_text_; }

  const std::optional<config::TransferTuning>& tuning() const { return tuning_; }
  // The sending side of the data channel, shared by every peer-to-peer send.
  std::shared_ptr<transfer::DataChannelConnector> data_channel_connector() const {
    return data_channel_connector_;
  }
  const std::shared_ptr<transfer::DataChannelLauncher>& data_channel_launcher() const {
    return data_channel_launcher_;
  }
  const std::shared_ptr<BlockingPool>& blocking_pool() const { return blocking_pool_; }
  const std::shared_ptr<transfer::SharedProgress>& shared_progress() const {
    return shared_progress_;
  }
  const std::shared_ptr<std::atomic<std::uint64_t>>& active_transfer_count() const {
    return active_transfer_count_;
  }
  const std::shared_ptr<Channel<p2p::NodeEvent>>& node_events() const { return node_events_; }

 private:
  // Binds the data channel's UDP socket on 0.0.0.0 and sizes its buffers ("listener"); when the
  // system refuses, keeps the error for start_data_channel's warning and goes on without it.
  void open_data_channel_socket();

  boost::asio::any_io_executor ex_;
  std::shared_ptr<BlockingPool> blocking_pool_;
  std::optional<crypto::EndpointKeys> identity_;
  std::string ed25519_text_;
  std::string x25519_text_;
  std::shared_ptr<Channel<p2p::NodeEvent>> node_events_ =
      std::make_shared<Channel<p2p::NodeEvent>>(p2p::kNodeEventQueueCapacity);
  std::optional<p2p::TarnNode> node_;
  // The data channel's UDP listener socket, its buffers sized at start-up.
  std::optional<boost::asio::ip::udp::socket> data_channel_udp_;
  // Why the socket could not be bound, for the data channel's start-up warning.
  std::string data_channel_bind_error_;
  // The receiving side of the data channel while it runs (its accept loops end with it).
  std::shared_ptr<datachannel::DataChannelReceiver> data_channel_receiver_;
  std::optional<datachannel::TcpDataChannelListener> tcp_data_channel_;
  // Owns the UDP listener's generations and re-binds them when the public address changes.
  TaskHandle<void> data_channel_refresh_;
  // Its QUIC side is enabled once the listener's settings exist (start_data_channel).
  std::shared_ptr<datachannel::DataChannelSenderContext> data_channel_connector_ =
      std::make_shared<datachannel::DataChannelSenderContext>();
  std::shared_ptr<transfer::DataChannelLauncher> data_channel_launcher_ =
      std::make_shared<datachannel::DataChannelSenderLauncher>(blocking_pool_);
  std::string peer_id_text_;
  // The shares the node serves, the transfer receiver and what it reports.
  std::shared_ptr<p2p::ShareTable> shares_ = std::make_shared<p2p::ShareTable>();
  std::shared_ptr<transfer::TransferReceiver> receiver_;
  // The node's folder-sync handler, given the data-channel context once the channel starts.
  std::shared_ptr<sync::FolderSyncServing> folder_sync_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_transfer_count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<transfer::SharedProgress> shared_progress_ =
      std::make_shared<transfer::SharedProgress>();
  // The receiver's sink: the shared progress, teed with the cloud's once there is a reporter.
  // One object for the run, so a token swap keeps the throttle's state.
  std::shared_ptr<transfer::ProgressSink> receiver_sink_ = shared_progress_;
  std::optional<boost::asio::ip::address_v4> public_ip_;
  std::optional<config::TransferTuning> tuning_;
};

}  // namespace tarnbeck::agent
