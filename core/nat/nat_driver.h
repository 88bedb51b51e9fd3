// The NAT session driver: carries out a session's actions for the coordinator. Internal to
// core/nat (nat_coordinator.cc and nat_driver.cc).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/nat/nat_coordinator.h"

namespace tarnbeck::nat {

// The texts that parse as multiaddresses and the texts that do not, both in input order.
std::pair<std::vector<p2p::Multiaddr>, std::vector<std::string>> parse_signaled_addresses(
    std::vector<std::string> texts);

struct NatDriver {
  // Runs |actions| in order, appending the actions of the events it delivers itself; stops when
  // the session is no longer the peer's current one. Returns the failure it stopped with.
  static boost::asio::awaitable<std::optional<NatFailure>> run_nat_session(
      std::shared_ptr<NatCoordinator> self, p2p::PeerId peer, std::string session_id,
      std::vector<NatSessionAction> actions);
  // Runs |actions| in a task of its own and records a failure it returns (nothing for an empty
  // list).
  static void spawn_nat_actions(const std::shared_ptr<NatCoordinator>& self, p2p::PeerId peer,
                                std::string session_id, std::vector<NatSessionAction> actions);
  // The session's deadline watcher: Deadline after 20 s.
  static void spawn_nat_deadline(const std::shared_ptr<NatCoordinator>& self, p2p::PeerId peer,
                                 std::string session_id);
  // Hands RetryTimer to the session, runs its actions and records a failure.
  static boost::asio::awaitable<void> on_nat_retry_timer(std::shared_ptr<NatCoordinator> self,
                                                         p2p::PeerId peer, std::string session_id);
  // Answers a connect-request without a usable offer with plain addresses, then force-dials the
  // requester.
  static void spawn_legacy_connect_request(const std::shared_ptr<NatCoordinator>& self,
                                           signaling::events::ConnectRequest request,
                                           p2p::PeerId peer);
  static boost::asio::awaitable<void> force_dial_signaled_addresses(
      std::shared_ptr<NatCoordinator> self, p2p::PeerId peer, std::vector<std::string> texts);

  // The detached tasks.
  static boost::asio::awaitable<void> nat_actions_task(std::shared_ptr<NatCoordinator> self,
                                                       p2p::PeerId peer, std::string session_id,
                                                       std::vector<NatSessionAction> actions);
  static boost::asio::awaitable<void> nat_deadline_task(std::shared_ptr<NatCoordinator> self,
                                                        p2p::PeerId peer, std::string session_id);
  static boost::asio::awaitable<void> nat_retry_task(std::shared_ptr<NatCoordinator> self,
                                                     p2p::PeerId peer, std::string session_id,
                                                     std::chrono::milliseconds delay);
  // The short retry after an answer that could not be queued.
  static boost::asio::awaitable<void> nat_signaling_retry_task(std::shared_ptr<NatCoordinator> self,
                                                               p2p::PeerId peer,
                                                               std::string session_id);
  static boost::asio::awaitable<void> handle_legacy_connect_request(
      std::shared_ptr<NatCoordinator> self, signaling::events::ConnectRequest request,
      p2p::PeerId peer);
};

}  // namespace tarnbeck::nat
