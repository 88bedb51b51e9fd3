// The state a TarnNode handle shares with the node's run loop (internal to the node).
#pragma once

#include <memory>
#include <mutex>

#include "core/base/async/channel.h"
#include "core/base/async/rw_lock.h"
#include "core/node/tarn_node.h"

namespace tarnbeck::p2p {

struct TarnNode::Shared {
  PeerId local_peer;
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>(kCommandQueueCapacity);

  mutable RwLock status_lock;
  NodeStatus status;

  std::shared_ptr<ShareTable> shares;
  std::shared_ptr<PeerGate> gate;
  std::shared_ptr<SyncPairTables> sync_pairs;
  std::shared_ptr<protocols::BulkReceiverSlot> bulk_slot;
  std::shared_ptr<protocols::TransferHooks> transfer_codec_state;
  std::shared_ptr<const std::array<std::uint8_t, 32>> e2e_secret;

  // The installed handlers; copied out under the mutex for each request.
  mutable std::mutex handlers_mu;
  std::shared_ptr<protocols::TransferRequestHandler> transfer_handler;
  std::shared_ptr<ShareRequestHandler> share_handler;
  std::shared_ptr<FolderSyncRequestHandler> folder_sync_handler;

  mutable std::mutex registry_mu;
  std::shared_ptr<quic::NatListenerRegistry> nat_registry;

  // Closed (and drained) when the run loop has ended.
  std::shared_ptr<Channel<int>> stopped = std::make_shared<Channel<int>>(1);

  std::shared_ptr<protocols::TransferRequestHandler> transfer() const {
    std::lock_guard lock(handlers_mu);
    return transfer_handler;
  }
  std::shared_ptr<ShareRequestHandler> share() const {
    std::lock_guard lock(handlers_mu);
    return share_handler;
  }
  std::shared_ptr<FolderSyncRequestHandler> folder_sync() const {
    std::lock_guard lock(handlers_mu);
    return folder_sync_handler;
  }
};

}  // namespace tarnbeck::p2p
