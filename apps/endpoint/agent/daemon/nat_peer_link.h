// OVERVIEW: the links to other endpoints that the agent's work asks the NAT coordinator for. A
// cloud send uses NatPeerLink between its attempts to reach its target peer again: the node
// tells whether the peer is connected, and the coordinator re-establishes a dropped link (its
// exchange and a wait of up to 25 s). A direct sync run links its pair's peer through
// NatSyncPeerLink the same way. A peer id that does not parse is never connected and cannot be
// reached.
//
// Thread-safe as the node and the coordinator are.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/nat/nat_coordinator.h"
#include "core/node/tarn_node.h"
#include "core/sync/direct/peer_link.h"
#include "core/tasks/cloud_send.h"

namespace tarnbeck::agent {

class NatPeerLink final : public tasks::PeerLink {
 public:
  NatPeerLink(p2p::TarnNode node, std::shared_ptr<nat::NatCoordinator> coordinator)
      : node_(std::move(node)), coordinator_(std::move(coordinator)) {}

  boost::asio::awaitable<bool> is_connected(std::string peer_id) override;
  // Errors: an unparsable peer id; the coordinator's failure as its text form.
  boost::asio::awaitable<Result<void>> connect_peer(std::string peer_id, std::string endpoint_id,
                                                    std::vector<std::string> addrs) override;

 private:
  p2p::TarnNode node_;
  std::shared_ptr<nat::NatCoordinator> coordinator_;
};

class NatSyncPeerLink final : public sync::PeerLinkConnector {
 public:
  explicit NatSyncPeerLink(std::shared_ptr<nat::NatCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  // Errors: the coordinator's failure as its text form (stage and code included).
  boost::asio::awaitable<Result<void>> connect(p2p::PeerId peer, std::string target_endpoint_id,
                                               std::vector<std::string> addrs) override;

 private:
  std::shared_ptr<nat::NatCoordinator> coordinator_;
};

}  // namespace tarnbeck::agent
