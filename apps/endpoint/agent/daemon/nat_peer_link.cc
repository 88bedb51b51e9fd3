#include "apps/endpoint/agent/daemon/nat_peer_link.h"

#include <optional>
#include <utility>

namespace tarnbeck::agent {

boost::asio::awaitable<bool> NatPeerLink::is_connected(std::string peer_id) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return false;
  co_return co_await node_.is_connected(std::move(*peer));
}

boost::asio::awaitable<Result<void>> NatPeerLink::connect_peer(std::string peer_id,
                                                               std::string endpoint_id,
                                                               std::vector<std::string> addrs) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return std::move(peer).error().wrap("peer id " + peer_id);
  std::optional<std::vector<std::string>> known;
  if (!addrs.empty()) known = std::move(addrs);
  co_return co_await coordinator_->connect_peer(std::move(*peer), std::move(endpoint_id),
                                                std::move(known));
}

boost::asio::awaitable<Result<void>> NatSyncPeerLink::connect(p2p::PeerId peer,
                                                              std::string target_endpoint_id,
                                                              std::vector<std::string> addrs) {
  std::optional<std::vector<std::string>> known;
  if (!addrs.empty()) known = std::move(addrs);
  co_return co_await coordinator_->connect_peer(std::move(peer), std::move(target_endpoint_id),
                                                std::move(known));
}

}  // namespace tarnbeck::agent
