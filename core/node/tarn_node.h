// OVERVIEW: TarnNode, the handle through which the agent's components reach the peer-to-peer
// node, and start_node, which builds the node and starts its run loop.
//
// The node's run loop alone touches the networking stack (the swarm with TCP+Noise+Yamux and
// QUIC, identify and the seven request-response protocols). A handle reads the shared node
// status and the registered shares, and sends NodeCommands on the bounded command queue,
// waiting on a reply channel for the commands that expect an answer. Handles are cheap copies
// of shared references; dropping them does not stop the node: only shutdown() does.
//
// Inbound requests are gated by the PeerGate before any of their body is read (transfers: the
// gate, then the transfer's initiator before a payload; inbound_admission.h). Browse, command,
// download and file operations go to the installed ShareRequestHandler in tasks of their own, at
// most kSharePerPeerLimit per peer and kShareRequestCapacity in all; a request over either bound
// is answered at once with its protocol's error response carrying kShareBusyText. Transfer
// requests go to the installed TransferRequestHandler in tasks of their own; bulk streams feed
// the BulkReceiverSlot; folder-sync requests are pair-checked and handed to the installed
// FolderSyncRequestHandler. A missing handler answers with its protocol's error response.
//
// Thread-safe: every operation may be called from any coroutine on any executor.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/rw_lock.h"
#include "core/base/result.h"
#include "core/node/node_command.h"
#include "core/node/peer_gate.h"
#include "core/node/sync_pairs.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "core/protocols/codecs.h"
#include "core/protocols/folder_sync_request_handler.h"
#include "core/protocols/local_share.h"
#include "core/protocols/share_request_handler.h"
#include "core/protocols/transfer_handler.h"
#include "quic-transport/nat_listener_registry.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kBrowseProtocol = "/tarnbeck/browse/1.0.0";
inline constexpr std::string_view kCommandProtocol = "/tarnbeck/command/1.0.0";
inline constexpr std::string_view kDownloadProtocol = "/tarnbeck/download/1.0.0";
inline constexpr std::string_view kFileOpsProtocol = "/tarnbeck/fileops/1.0.0";
inline constexpr std::string_view kTransferProtocol = "/tarnbeck/transfer/1.0.0";
inline constexpr std::string_view kBulkProtocol = "/tarnbeck/bulk/1.0.0";
inline constexpr std::string_view kFolderSyncProtocol = "/tarnbeck/folder-sync/2.0.0";

inline constexpr std::size_t kDeferredQueueCapacity = 64;
// Share requests (browse, command, download, file operations) served at once, in all and per
// peer. The handler runs them on the daemon's blocking pool (four threads, shared with the
// transfer receiver), so one peer never holds more than half of it.
inline constexpr std::size_t kShareRequestCapacity = 256;
inline constexpr std::size_t kSharePerPeerLimit = 2;
inline constexpr std::string_view kShareBusyText =
    "endpoint is busy: too many requests in progress, try again later";
inline constexpr std::size_t kNodeEventQueueCapacity = 100;

// The node status: what the run loop writes and handles read.
struct NodeStatus {
  std::vector<Multiaddr> listen_addrs;
  // Each connected peer with the remote addresses of its connections, in order of first sight.
  std::map<PeerId, std::vector<Multiaddr>> connected_peers;
  bool running = true;
};

// What the run loop tells the daemon.
struct NodeEvent {
  struct PeerConnected {
    PeerId peer;
  };
  struct PeerDisconnected {
    PeerId peer;
  };
  struct ConnectionError {
    std::string peer;  // peer id text, "unknown", or the send-back address of an inbound attempt
    std::string error;
  };
  struct ListenAddress {
    std::string addr;
  };
  // A listen address that went away (its listener stopped answering on it).
  struct ListenAddressExpired {
    std::string addr;
  };
  std::variant<PeerConnected, PeerDisconnected, ConnectionError, ListenAddress,
               ListenAddressExpired>
      event;
};

// Each protocol's exchange time-out (the requester's or the responder's whole exchange).
struct ProtocolTimeouts {
  std::chrono::milliseconds browse{std::chrono::seconds(30)};
  std::chrono::milliseconds command{std::chrono::seconds(60)};
  std::chrono::milliseconds download{std::chrono::seconds(60)};
  std::chrono::milliseconds file_ops{std::chrono::seconds(30)};
  std::chrono::milliseconds transfer{std::chrono::seconds(1800)};
  std::chrono::milliseconds bulk{std::chrono::seconds(3600)};
  std::chrono::milliseconds folder_sync{std::chrono::seconds(1800)};
};

// Everything start_node is built from. Shared pieces left empty are created by start_node.
struct NodeConfig {
  // The endpoint's Ed25519 identity seed; a fresh identity when absent.
  std::optional<std::array<std::uint8_t, 32>> identity_seed;
  // Listened on in order, e.g. "/ip4/0.0.0.0/tcp/0" then "/ip4/0.0.0.0/udp/0/quic-v1".
  std::vector<Multiaddr> listen_addrs;
  std::chrono::milliseconds connection_timeout{std::chrono::seconds(10)};
  // A connection with no open stream is closed after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds identify_interval{std::chrono::seconds(300)};
  ProtocolTimeouts protocol_timeouts;
  // Empty: "tarnbeck-agent/" with the build id.
  std::string agent_version;
  // QUIC ("/udp/<port>/quic-v1" addresses) beside TCP.
  bool enable_quic = true;
  quic::NatSettings nat = quic::default_stun_servers();

  std::shared_ptr<ShareTable> shares;
  std::shared_ptr<PeerGate> gate;
  std::shared_ptr<SyncPairTables> sync_pairs;
  std::shared_ptr<protocols::BulkReceiverSlot> bulk_slot;
  std::shared_ptr<protocols::TransferHooks> transfer_codec_state;
  std::shared_ptr<protocols::TransferRequestHandler> transfer_handler;
  std::shared_ptr<ShareRequestHandler> share_handler;
  std::shared_ptr<FolderSyncRequestHandler> folder_sync_handler;
  // The end-to-end X25519 static secret, kept for the receiver.
  std::shared_ptr<const std::array<std::uint8_t, 32>> e2e_secret;
  // Where peer and listener events go (the daemon keeps the receiving end); none when null.
  std::shared_ptr<Channel<NodeEvent>> events;
};

class TarnNode {
 public:
  struct Shared;

  // Builds the node on |io| (its own strand on that executor): identity, TCP and QUIC
  // transports, identify and the seven protocols; asks to listen on each address (a refused
  // address logs "Failed to listen on {}: {}" and is skipped); starts the run loop. Errors: the
  // security layer cannot be built from the identity, or the identity seed is unusable.
  static boost::asio::awaitable<Result<TarnNode>> start(boost::asio::any_io_executor io,
                                                        NodeConfig config);

  TarnNode() = default;
  explicit TarnNode(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  const PeerId& peer_id() const;
  // The addresses peers can dial: a listener bound to 0.0.0.0 counts once per local interface
  // address (status() keeps the bound forms).
  boost::asio::awaitable<std::vector<Multiaddr>> listen_addrs() const;
  boost::asio::awaitable<bool> is_connected(PeerId peer) const;
  boost::asio::awaitable<NodeStatus> status() const;

  boost::asio::awaitable<std::vector<LocalShare>> registered_shares() const;
  boost::asio::awaitable<std::vector<std::string>> registered_share_ids() const;
  boost::asio::awaitable<std::optional<std::string>> share_path(std::string id) const;
  boost::asio::awaitable<void> register_share(LocalShare share) const;
  boost::asio::awaitable<void> unregister_share(std::string id) const;

  // Queue a dial; success means only that it was queued ("Failed to send dial command" once the
  // node has stopped). dial keeps the default condition (skip a connected or dialling peer);
  // dial_peer dials regardless.
  boost::asio::awaitable<Result<void>> dial(PeerId peer, Multiaddr addr) const;
  boost::asio::awaitable<Result<void>> dial_peer(PeerId peer, std::vector<Multiaddr> addrs) const;
  // Dials regardless of the condition and answers whether the swarm accepted the dial.
  boost::asio::awaitable<Result<void>> hole_punch_dial(PeerId peer,
                                                       std::vector<Multiaddr> addrs) const;
  // "Failed to send add_external_address command" once the node has stopped.
  boost::asio::awaitable<Result<void>> add_external_address(Multiaddr addr) const;
  // Closes every connection to |peer|; is_connected turns false once they are gone. Nothing
  // once the node has stopped.
  boost::asio::awaitable<void> close_peer(PeerId peer) const;

  // Requests to a peer; each waits for the single answer. Errors: "Failed to send ... command"
  // when the node has stopped, "No response received" when it stopped before answering, or the
  // outbound failure ("Transfer request failed: Timeout", ...).
  boost::asio::awaitable<Result<protocols::TransferResponse>> send_transfer_request(
      PeerId peer, protocols::TransferRequest request) const;
  boost::asio::awaitable<Result<protocols::BulkResponse>> send_bulk_transfer(
      PeerId peer, protocols::BulkRequest request) const;
  boost::asio::awaitable<Result<protocols::FolderSyncResponse>> send_folder_sync_request(
      PeerId peer, protocols::FolderSyncRequest request) const;
  boost::asio::awaitable<Result<protocols::BrowseResponse>> send_browse_request(
      PeerId peer, protocols::BrowseRequest request) const;
  boost::asio::awaitable<Result<protocols::CommandResponse>> send_command_request(
      PeerId peer, protocols::CommandRequest request) const;
  boost::asio::awaitable<Result<protocols::DownloadResponse>> send_download_request(
      PeerId peer, protocols::DownloadRequest request) const;
  boost::asio::awaitable<Result<protocols::FileOpsResponse>> send_file_ops_request(
      PeerId peer, protocols::FileOpsRequest request) const;

  // Shuts the NAT listener registry down, then queues the shutdown. Never fails, never waits
  // for the loop to end.
  boost::asio::awaitable<void> shutdown() const;
  // Completes once the run loop has ended.
  boost::asio::awaitable<void> wait_stopped() const;

  // Handlers can be installed (or replaced) at any time; requests already dispatched keep the
  // handler they started with.
  void set_transfer_handler(std::shared_ptr<protocols::TransferRequestHandler> handler) const;
  void set_share_handler(std::shared_ptr<ShareRequestHandler> handler) const;
  void set_folder_sync_handler(std::shared_ptr<FolderSyncRequestHandler> handler) const;

  const std::shared_ptr<ShareTable>& shares() const;
  const std::shared_ptr<PeerGate>& gate() const;
  const std::shared_ptr<SyncPairTables>& sync_pairs() const;
  const std::shared_ptr<protocols::BulkReceiverSlot>& bulk_slot() const;
  const std::shared_ptr<protocols::TransferHooks>& transfer_codec_state() const;
  const std::shared_ptr<const std::array<std::uint8_t, 32>>& e2e_secret() const;
  // The QUIC listener registry (null without QUIC, and after shutdown).
  std::shared_ptr<quic::NatListenerRegistry> nat_registry() const;

  // This node's QUIC candidates for a NAT traversal offer: the local addresses of its live QUIC
  // listeners and, when STUN answers, the server-reflexive addresses seen for them. When STUN
  // fails the debug line "STUN gathering failed; continuing with host-only QUIC candidates" is
  // logged and only host candidates are returned. Errors: kUnavailable "no active QUIC listener
  // is available" without a QUIC listener (or after shutdown).
  struct QuicCandidates {
    std::vector<boost::asio::ip::udp::endpoint> host;
    std::vector<quic::ReflexiveObservation> reflexive;
  };
  boost::asio::awaitable<Result<QuicCandidates>> gather_quic_candidates() const;
  // The command queue, for a CommandTransport.
  const std::shared_ptr<CommandQueue>& commands() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Removes from a sync plan's "filesToSend" and "filesToSendSizes" every path in |skip| and
// returns how many left "filesToSend"; 0 and no change when |skip| is empty or the data is no
// sync plan.
std::size_t remove_in_flight_send_backs(protocols::FolderSyncResponseData& plan,
                                        const std::set<std::string>& skip);

}  // namespace tarnbeck::p2p
