// OVERVIEW: the two checks before a direct pair run sends anything: a bounded availability probe
// of the source folder (sync/files/path_probe.h), and the link to the other endpoint through the
// peer connector the daemon installs. A failed NAT traversal is turned into a text with a code
// and a hint the user can act on. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/base/result.h"
#include "core/peer/peer_id.h"
#include "core/sync/engine/sync_pair.h"
#include "core/sync/files/path_probe.h"

namespace tarnbeck::sync {

// Opens a link to another endpoint. Success: the node can address |peer| now. Failure: the
// reason text; a failed NAT traversal carries " (stage=<stage>, code=<code>)".
class PeerConnector {
 public:
  virtual ~PeerConnector() = default;
  virtual boost::asio::awaitable<Result<void>> connect(p2p::PeerId peer,
                                                       std::string target_endpoint_id,
                                                       std::vector<std::string> addrs) = 0;
};

// The peer the run addresses once linked. Errors (texts): "[code:peer_offline] …" without a
// target peer id, "Invalid peer ID: <why>", the connector-missing text, or the connector's
// failure after translate_nat_failure.
boost::asio::awaitable<std::variant<p2p::PeerId, std::string>> link_peer_for_sync(
    std::shared_ptr<PeerConnector> connector, SyncPairConfig pair);

// The text after the first |key| up to the next "," or ")" or the end, trimmed; none when the
// key is missing or the value empty.
std::optional<std::string> extract_failure_field(std::string_view text, std::string_view key);

// A NAT traversal failure of a recognised code as "[code:peer_no_answer] …" (stage
// wait_for_answer) or "[code:nat_traversal_failed] …"; any other text unchanged.
std::string translate_nat_failure(std::string_view text);

}  // namespace tarnbeck::sync
