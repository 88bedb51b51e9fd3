// OVERVIEW: AgentSyncPairs, the folder-sync pairs this endpoint takes part in, as the transfer
// receiver asks before it records a delivered file as a pair's proof. A pair whose target share
// lies here is in the node's inbound registry: its other end is the registered remote peer, its
// folder the local share. A pair whose source share lies here is in the engine's pair list (as
// the last heartbeat gave it): its other end is the target's peer, its folder the source share.
//
// Thread-safe: each table is read under its own lock, one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/node/sync_pairs.h"
#include "core/protocols/local_share.h"
#include "core/sync/engine/sync_pair.h"
#include "core/transfer/receiver/receiver_hooks.h"

namespace tarnbeck::agent {

class AgentSyncPairs final : public transfer::SyncPairDirectory {
 public:
  // REQUIRES: all three are non-null.
  AgentSyncPairs(std::shared_ptr<const p2p::SyncPairTables> inbound,
                 std::shared_ptr<const p2p::ShareTable> shares,
                 std::shared_ptr<sync::SyncPairList> outbound);

  // The inbound end first, then the outbound ones. An end whose share is not registered here, or
  // whose other end has no readable peer id, is left out.
  boost::asio::awaitable<std::vector<transfer::SyncPairEnd>> ends_of(
      std::string pair_id) const override;

 private:
  std::shared_ptr<const p2p::SyncPairTables> inbound_;
  std::shared_ptr<const p2p::ShareTable> shares_;
  std::shared_ptr<sync::SyncPairList> outbound_;
};

}  // namespace tarnbeck::agent
