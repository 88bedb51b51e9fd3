/*
 * Both links reach a peer in the same way: look up its current addresses, merge them with the
 * given ones and hand the result to the coordinator. Addresses travel as text and are parsed only
 * for the merge, which then writes them back as text. A lookup that finds nothing does not fail
 * the attempt; the given addresses are then used alone.
 */
#include "apps/endpoint/agent/daemon/nat_peer_link.h"

#include <optional>
#include <utility>

#include "apps/endpoint/agent/pipe/endpoint_resolution.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/env.h"
#include "core/transfer/backends/peer_addresses.h"

namespace tarnbeck::agent {

namespace {

// Keeps the order of the texts; one that does not parse costs only itself, not the rest of the
// list.
std::vector<p2p::Multiaddr> parse_all(const std::vector<std::string>& texts) {
  std::vector<p2p::Multiaddr> out;
  for (const std::string& t : texts) {
    if (auto a = p2p::Multiaddr::parse(t)) out.push_back(std::move(*a));
  }
  return out;
}

// The given addresses with the lookup's current ones in front.
boost::asio::awaitable<std::optional<std::vector<std::string>>> refreshed(
    const PeerAddressLookup& lookup, std::string endpoint_id, std::vector<std::string> given) {
  // Stays empty when the link was built without a lookup, which leaves the merge with the given
  // addresses alone.
  std::vector<std::string> fresh;
  if (lookup) fresh = co_await lookup(std::move(endpoint_id));
  co_return link_addresses(fresh, given);
}

}  // namespace

// Each failure ends in an empty list and not in an error, so a caller cannot tell an unreadable
// list from an unknown endpoint. As a lookup for the links, that just means there is nothing fresh
// to put in front.
boost::asio::awaitable<std::vector<std::string>> listed_peer_addresses(
    std::optional<cloud::ApiClient> client, std::string endpoint_id) {
  std::vector<std::string> out;
  if (!client) co_return out;
  auto peers = co_await cloud::list_peers(*client);
  if (!peers) co_return out;
  const std::vector<cloud::Endpoint>* list = peers->payload();
  if (!list) co_return out;
  for (const cloud::Endpoint& e : *list) {
    if (e.id != endpoint_id) continue;
    // An entry whose addresses cannot be parsed counts as having none. value_or returns a vector
    // of its own, which the loop keeps alive while it runs.
    for (const p2p::Multiaddr& a :
         pipe::parse_endpoint_addresses(e.multiaddrs).value_or(std::vector<p2p::Multiaddr>{})) {
      out.push_back(a.to_string());
    }
    // The first entry with the id decides, even if it yielded no address.
    break;
  }
  co_return out;
}

std::optional<std::vector<std::string>> link_addresses(const std::vector<std::string>& fresh,
                                                       const std::vector<std::string>& given) {
  std::vector<p2p::Multiaddr> merged =
      transfer::refreshed_peer_addresses(parse_all(fresh), parse_all(given), config::process_env());
  // Having no address is passed on as an absent list, never as an empty one: if neither |fresh|
  // nor |given| holds a text that parses, the result is nullopt.
  if (merged.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const p2p::Multiaddr& a : merged) out.push_back(a.to_string());
  return out;
}

boost::asio::awaitable<bool> NatPeerLink::is_connected(std::string peer_id) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return false;
  // The coordinator's answer is preferred; the node is asked directly only when the link has no
  // coordinator.
  if (coordinator_) co_return co_await coordinator_->is_peer_connected(std::move(*peer));
  co_return co_await node_.is_connected(std::move(*peer));
}

// Goes straight to the node, with or without a coordinator; an id that does not parse names no
// connection, so nothing happens.
boost::asio::awaitable<void> NatPeerLink::close_connections(std::string peer_id) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return;
  co_await node_.close_peer(std::move(*peer));
}

boost::asio::awaitable<Result<void>> NatPeerLink::connect_peer(std::string peer_id,
                                                               std::string endpoint_id,
                                                               std::vector<std::string> addrs) {
  auto peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return std::move(peer).error().wrap("peer id " + peer_id);
  // The id is needed twice: the lookup consumes this copy, and the original goes to the
  // coordinator.
  std::string id = endpoint_id;
  std::optional<std::vector<std::string>> known =
      co_await refreshed(lookup_, std::move(id), std::move(addrs));
  co_return co_await coordinator_->connect_peer(std::move(*peer), std::move(endpoint_id),
                                                std::move(known));
}

// The peer id arrives already parsed, so the coordinator's own result is the only one returned.
boost::asio::awaitable<Result<void>> NatSyncPeerLink::connect(p2p::PeerId peer,
                                                              std::string target_endpoint_id,
                                                              std::vector<std::string> addrs) {
  std::string id = target_endpoint_id;
  std::optional<std::vector<std::string>> known =
      co_await refreshed(lookup_, std::move(id), std::move(addrs));
  co_return co_await coordinator_->connect_peer(std::move(peer), std::move(target_endpoint_id),
                                                std::move(known));
}

}  // namespace tarnbeck::agent
