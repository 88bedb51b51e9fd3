#include "apps/endpoint/agent/pipe/nat_peer_connector.h"

namespace tarnbeck::agent::pipe {

boost::asio::awaitable<Result<void>> NatPeerConnector::connect_peer(
    cloud::Endpoint target, p2p::PeerId peer, std::vector<p2p::Multiaddr> /*addrs*/,
    std::chrono::milliseconds /*limit*/) {
  auto linked = co_await coordinator_->connect_and_wait(std::move(target.id), std::move(peer));
  if (!linked) co_return Error(Errc::kUnavailable, linked.error().to_text());
  co_return ok();
}

}  // namespace tarnbeck::agent::pipe
