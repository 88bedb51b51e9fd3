// OVERVIEW: how a send to another endpoint finds its target in the cloud's lists: the endpoint
// by name, its peer id and known addresses, the destination share, and the error texts the pipe
// writes when one of them is missing. The one implementation of these steps; the pipe's send
// (pipe_transfer.cc) uses it, and the source side is source_paths.h.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/expected.h"
#include "core/base/result.h"
#include "core/cloud/records/peer.h"
#include "core/cloud/records/share.h"
#include "core/codec/api_response.h"
#include "core/peer/multiaddr.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::agent::pipe {

// The first endpoint whose name equals |name| ignoring ASCII case.
std::optional<cloud::Endpoint> find_endpoint_by_name(std::vector<cloud::Endpoint> peers,
                                                     std::string_view name);

// The first share whose name equals |name| byte for byte (letter case counts).
std::optional<cloud::Share> find_share_by_name(const std::vector<cloud::Share>& shares,
                                               std::string_view name);

// The destination share of a send, from the cloud's answer to the target endpoint's share
// list: the share named |share| (find_share_by_name), or the list's first share when |share| is
// empty. An answer without a list counts as an empty list; a refusal fails with the cloud's
// reason. Errors (the texts the pipe writes): the cloud's reason (else "Unknown error"),
// "Share '{}' not found on endpoint '{}'", "Endpoint '{}' has no shares".
Expected<cloud::Share, std::string> destination_share(
    const codec::ApiResponse<std::vector<cloud::Share>>& listed, std::string_view share,
    std::string_view endpoint_name);

// Errors (kInvalidInput): "Invalid peer ID: {parser's text}".
Result<p2p::PeerId> parse_peer_id(std::string_view text);

// None without a text; otherwise the strings of a JSON array (only white space may follow it)
// that parse as multiaddresses, in order. A text that is no such array gives an empty list.
std::optional<std::vector<p2p::Multiaddr>> parse_endpoint_addresses(
    const std::optional<std::string>& text);

// "Endpoint '{}' not found" / "Endpoint '{}' has no peer ID (not running P2P)".
Error endpoint_not_found_error(std::string_view name);
Error endpoint_without_peer_id_error(std::string_view name);

}  // namespace tarnbeck::agent::pipe
