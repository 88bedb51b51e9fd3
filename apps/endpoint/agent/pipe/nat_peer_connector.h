// OVERVIEW: the pipe's PeerConnector over the NAT coordinator: a send to another endpoint whose
// peer the node is not connected to asks the coordinator for a direct link and waits up to 20 s
// (connect_and_wait). A failure comes back as the failure's text form, so the pipe's error line
// carries its stage and code ("... (stage=punch_quic, code=quic_hole_punch_timeout)").
#pragma once

#include <memory>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "core/nat/nat_coordinator.h"

namespace tarnbeck::agent::pipe {

class NatPeerConnector final : public PeerConnector {
 public:
  explicit NatPeerConnector(std::shared_ptr<nat::NatCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  // |addrs| and |limit| are not used: the coordinator runs its own exchange and 20 s wait.
  boost::asio::awaitable<Result<void>> connect_peer(cloud::Endpoint target, p2p::PeerId peer,
                                                    std::vector<p2p::Multiaddr> addrs,
                                                    std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<nat::NatCoordinator> coordinator_;
};

}  // namespace tarnbeck::agent::pipe
