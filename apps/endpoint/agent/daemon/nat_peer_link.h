// OVERVIEW: the links to other endpoints that the agent's work asks the NAT coordinator for. A
// cloud send uses NatPeerLink between its attempts to reach its target peer again: the node
// tells whether the peer is connected, and the coordinator re-establishes a dropped link (its
// exchange and a wait of up to 25 s). A direct sync run links its pair's peer through
// NatSyncPeerLink the same way. A peer id that does not parse is never connected and cannot be
// reached.
//
// Both first refresh the peer's addresses through their PeerAddressLookup (the cloud's peer
// list, which the peer's heartbeat keeps current): a peer that restarted listens on new ports,
// and the addresses the work started with are stale. The refreshed addresses come first, the
// given ones after them.
//
// Thread-safe as the node, the coordinator and the lookup are.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/nat/nat_coordinator.h"
#include "core/node/tarn_node.h"
#include "core/sync/direct/peer_link.h"
#include "core/tasks/cloud_send.h"

namespace tarnbeck::agent {

// The current address texts of the endpoint with this id; empty when unknown.
using PeerAddressLookup =
    std::function<boost::asio::awaitable<std::vector<std::string>>(std::string endpoint_id)>;

// The endpoint's addresses in the cloud's peer list read with |client|; empty without a client,
// when the list cannot be read, or when it does not hold the endpoint.
boost::asio::awaitable<std::vector<std::string>> listed_peer_addresses(
    std::optional<cloud::ApiClient> client, std::string endpoint_id);

// The addresses a link attempt dials: the dialable ones of |fresh|, then those of |given| not
// among them (texts that do not parse are dropped); none when that leaves nothing.
std::optional<std::vector<std::string>> link_addresses(const std::vector<std::string>& fresh,
                                                       const std::vector<std::string>& given);

class NatPeerLink final : public tasks::PeerLink {
 public:
  NatPeerLink(p2p::TarnNode node, std::shared_ptr<nat::NatCoordinator> coordinator,
              PeerAddressLookup lookup = {})
      : node_(std::move(node)), coordinator_(std::move(coordinator)), lookup_(std::move(lookup)) {}

  boost::asio::awaitable<bool> is_connected(std::string peer_id) override;
  boost::asio::awaitable<void> close_connections(std::string peer_id) override;
  // Errors: an unparsable peer id; the coordinator's failure as its text form.
  boost::asio::awaitable<Result<void>> connect_peer(std::string peer_id, std::string endpoint_id,
                                                    std::vector<std::string> addrs) override;

 private:
  p2p::TarnNode node_;
  std::shared_ptr<nat::NatCoordinator> coordinator_;
  PeerAddressLookup lookup_;
};

class NatSyncPeerLink final : public sync::PeerConnector {
 public:
  explicit NatSyncPeerLink(std::shared_ptr<nat::NatCoordinator> coordinator,
                           PeerAddressLookup lookup = {})
      : coordinator_(std::move(coordinator)), lookup_(std::move(lookup)) {}

  // Errors: the coordinator's failure as its text form (stage and code included).
  boost::asio::awaitable<Result<void>> connect(p2p::PeerId peer, std::string target_endpoint_id,
                                               std::vector<std::string> addrs) override;

 private:
  std::shared_ptr<nat::NatCoordinator> coordinator_;
  PeerAddressLookup lookup_;
};

}  // namespace tarnbeck::agent
