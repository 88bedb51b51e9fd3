/*
 * Resolves the peer a sync pair points at and asks the connector for a link to it. Checks that
 * need no network come first, and a connector failure passes through translate_nat_failure, which
 * uses extract_failure_field to read the code and stage out of the text. No state is kept between
 * calls.
 */
#include "core/sync/direct/peer_link.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/use_awaitable.hpp>

namespace tarnbeck::sync {
namespace {

namespace asio = boost::asio;

// Codes are compared whole. A code that is not listed here leaves the failure text as it came,
// without code or hint.
constexpr std::array<std::string_view, 5> kTranslatedCodes{
    "quic_hole_punch_timeout", "candidate_exchange_timeout", "no_compatible_candidates",
    "stun_unreachable", "no_quic_listener"};

}  // namespace

std::optional<std::string> extract_failure_field(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  // The value is cut at the delimiter before it is trimmed: "code= stun_unreachable )" gives "
  // stun_unreachable " and then "stun_unreachable". Without a delimiter it runs to the end of the
  // text.
  const std::size_t end = rest.find_first_of(",)");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string translate_nat_failure(std::string_view text) {
  const std::optional<std::string> code = extract_failure_field(text, "code=");
  if (!code) return std::string(text);
  bool known = false;
  for (std::string_view c : kTranslatedCodes) known = known || c == *code;
  if (!known) return std::string(text);
  // The stage is looked at only once the code is recognised. A missing stage compares unequal and
  // falls through to the general text below.
  if (extract_failure_field(text, "stage=") == std::optional<std::string>("wait_for_answer")) {
    return fmt::format(
        "[code:peer_no_answer] The other endpoint never answered the request to open a direct "
        "link ({}). Hint: Check that the other endpoint is powered on and its TarnBeck agent is "
        "running. Or switch this sync pair to Shuttle, which relays through the TarnBeck network "
        "and works in any network environment.",
        text);
  }
  return fmt::format(
      "[code:nat_traversal_failed] A direct connection could not be established ({}). Hint: "
      "Switch this sync pair to Shuttle, which relays through the TarnBeck network and works in "
      "any network environment.",
      text);
}

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended
// in connect.
asio::awaitable<std::variant<p2p::PeerId, std::string>> link_peer_for_sync(
    std::shared_ptr<PeerConnector> connector, SyncPairConfig pair) {
  if (!pair.target_peer_id) {
    co_return std::string(
        "[code:peer_offline] The target endpoint has not registered a peer ID yet. It may still "
        "be starting; TarnBeck will retry automatically.");
  }
  Result<p2p::PeerId> peer = p2p::PeerId::parse(*pair.target_peer_id);
  if (!peer) co_return fmt::format("Invalid peer ID: {}", peer.error().message);
  if (!connector) {
    co_return std::string(
        "P2P sync requires a peer connector and none is wired — daemon wiring bug");
  }
  // A pair without addresses still reaches the connector, with an empty list.
  std::vector<std::string> addrs = pair.target_multiaddrs.value_or(std::vector<std::string>{});
  Result<void> linked =
      co_await connector->connect(*peer, pair.target_endpoint_id, std::move(addrs));
  // Only connector failures are translated; the refusals above are returned as they are.
  if (!linked) co_return translate_nat_failure(linked.error().message);
  co_return *peer;
}

}  // namespace tarnbeck::sync
