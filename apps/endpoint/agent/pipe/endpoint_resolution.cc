#include "apps/endpoint/agent/pipe/endpoint_resolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/ascii.h"
#include "core/nat/nat_coordinator.h"

namespace tarnbeck::agent::pipe {

std::optional<cloud::Endpoint> find_endpoint_by_name(std::vector<cloud::Endpoint> peers,
                                                     std::string_view name) {
  for (auto& e : peers) {
    if (ascii_iequals(e.name, name)) return std::move(e);
  }
  return std::nullopt;
}

std::optional<cloud::Share> find_share_by_name(const std::vector<cloud::Share>& shares,
                                               std::string_view name) {
  // Byte for byte: of two shares whose names differ only in case, each is found by its own.
  for (const auto& s : shares) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

Expected<cloud::Share, std::string> destination_share(
    const codec::ApiResponse<std::vector<cloud::Share>>& listed, std::string_view share,
    std::string_view endpoint_name) {
  // A refusal the client handed back as an envelope is no empty list.
  if (!listed.success) return std::unexpected(listed.error.value_or("Unknown error"));
  static const std::vector<cloud::Share> kNone;
  const std::vector<cloud::Share>& shares = listed.data ? *listed.data : kNone;
  if (!share.empty()) {
    std::optional<cloud::Share> found = find_share_by_name(shares, share);
    if (!found) {
      return std::unexpected(
          fmt::format("Share '{}' not found on endpoint '{}'", share, endpoint_name));
    }
    return std::move(*found);
  }
  if (shares.empty()) {
    return std::unexpected(fmt::format("Endpoint '{}' has no shares", endpoint_name));
  }
  return shares.front();
}

Result<p2p::PeerId> parse_peer_id(std::string_view text) {
  auto peer = p2p::PeerId::parse(text);
  if (!peer) return Error(Errc::kInvalidInput, "Invalid peer ID: " + peer.error().message);
  return std::move(*peer);
}

std::optional<std::vector<p2p::Multiaddr>> parse_endpoint_addresses(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::vector<p2p::Multiaddr> out;
  nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return out;
  // Only a list of texts is an address list; anything else in it makes the whole text unusable.
  if (!std::all_of(list.begin(), list.end(), [](const auto& item) { return item.is_string(); })) {
    return out;
  }
  std::vector<std::string> texts;
  for (const nlohmann::json& item : list) texts.push_back(item.get<std::string>());
  return nat::parse_address_texts(texts);
}

Error endpoint_not_found_error(std::string_view name) {
  return Error(Errc::kNotFound, "Endpoint '" + std::string(name) + "' not found");
}

Error endpoint_without_peer_id_error(std::string_view name) {
  return Error(Errc::kNotFound,
               "Endpoint '" + std::string(name) + "' has no peer ID (not running P2P)");
}

}  // namespace tarnbeck::agent::pipe
