// OVERVIEW: PeerTransport, how senders and folder sync reach a peer without touching the node:
// send a transfer request, send a bulk transfer, send a folder-sync request, dial.
//
// P2pTransport works through a TarnNode handle; CommandTransport through nothing but the node's
// command queue (for code running inside the node, such as folder-sync send-backs) and cannot
// dial. Each request becomes one command on the queue and waits, without a time limit of its
// own, for the single answer (the protocol's exchange time-out bounds it on the network side).
// Failures are returned as texts (the error's message) and nothing is logged here:
//
//   situation                     P2pTransport                           CommandTransport
//   queue closed, transfer        "Failed to send transfer command"      "node command channel
//   closed" queue closed, bulk            "Failed to send bulk transfer command" "node command
//   channel closed" queue closed, folder sync     "Failed to send folder sync command"   "node
//   command channel closed" queue closed, dial            "Failed to send dial command"          -
//   no answer, transfer           "No response received"                 "transfer response channel
//   closed" no answer, bulk               "No response received"                 "bulk transfer
//   response channel closed" no answer, folder sync        "No response received" "folder sync
//   response channel closed" any dial                      - "dial is not available from command
//   transport"
//
// plus the outbound failure texts of the node ("Transfer request failed: Timeout", ...).
//
// Thread-safe: every operation may run on several coroutines at once, on any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "core/base/result.h"
#include "core/node/node_command.h"
#include "core/node/tarn_node.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"
#include "core/protocols/bulk.h"
#include "core/protocols/folder_sync.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::p2p {

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  virtual boost::asio::awaitable<Result<protocols::TransferResponse>> send_transfer_request(
      PeerId peer, protocols::TransferRequest request) = 0;
  virtual boost::asio::awaitable<Result<protocols::BulkResponse>> send_bulk_transfer(
      PeerId peer, protocols::BulkRequest request) = 0;
  virtual boost::asio::awaitable<Result<protocols::FolderSyncResponse>> send_folder_sync_request(
      PeerId peer, protocols::FolderSyncRequest request) = 0;
  // Queues a dial of |peer| at |addr|; success means only that the dial was queued.
  virtual boost::asio::awaitable<Result<void>> dial(PeerId peer, Multiaddr addr) = 0;
};

class P2pTransport final : public PeerTransport {
 public:
  explicit P2pTransport(TarnNode node) : node_(std::move(node)) {}
  boost::asio::awaitable<Result<protocols::TransferResponse>> send_transfer_request(
      PeerId peer, protocols::TransferRequest request) override;
  boost::asio::awaitable<Result<protocols::BulkResponse>> send_bulk_transfer(
      PeerId peer, protocols::BulkRequest request) override;
  boost::asio::awaitable<Result<protocols::FolderSyncResponse>> send_folder_sync_request(
      PeerId peer, protocols::FolderSyncRequest request) override;
  boost::asio::awaitable<Result<void>> dial(PeerId peer, Multiaddr addr) override;

 private:
  TarnNode node_;
};

class CommandTransport final : public PeerTransport {
 public:
  explicit CommandTransport(std::shared_ptr<CommandQueue> commands)
      : commands_(std::move(commands)) {}
  boost::asio::awaitable<Result<protocols::TransferResponse>> send_transfer_request(
      PeerId peer, protocols::TransferRequest request) override;
  boost::asio::awaitable<Result<protocols::BulkResponse>> send_bulk_transfer(
      PeerId peer, protocols::BulkRequest request) override;
  boost::asio::awaitable<Result<protocols::FolderSyncResponse>> send_folder_sync_request(
      PeerId peer, protocols::FolderSyncRequest request) override;
  // Always "dial is not available from command transport"; nothing is queued.
  boost::asio::awaitable<Result<void>> dial(PeerId peer, Multiaddr addr) override;

 private:
  std::shared_ptr<CommandQueue> commands_;
};

}  // namespace tarnbeck::p2p
