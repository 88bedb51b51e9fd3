// OVERVIEW: PeerGate, the allow-list of the peers paired to this endpoint's account.
//
// Nobody is admitted until the daemon has loaded the paired list once (replace_paired_peers);
// afterwards exactly the listed peer ids are. Each replacement is whole and advances a change
// counter that waiters can wait on; request_peer_list_refresh() asks the refresh task (which
// waits in wait_for_refresh_request) to fetch the list again, merging requests made while one
// is pending. The row readers turn the cloud's endpoint records into peer ids; the verifying
// reader admits only endpoints whose peer binding the pinned organisation key has signed.
//
// Thread-safe; shared by std::shared_ptr between the node, the transfer receiver and the daemon.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/async/notify.h"
#include "core/base/async/wait_queue.h"
#include "core/peer/peer_id.h"

namespace tarnbeck::p2p {

inline constexpr std::string_view kGateNotLoadedText =
    "this endpoint has not yet loaded its paired-endpoint list from the cloud";
inline constexpr std::string_view kGateNotPairedText =
    "peer is not paired to this endpoint's account";

// The fixed label in front of the fields of a signed peer binding.
inline constexpr std::string_view kDefaultPeerBindingLabel = "tarnbeck-epk-peer-binding-v1";

// The fields of one cloud endpoint record that the row readers use.
struct PeerRow {
  std::string endpoint_id;
  std::optional<std::string> peer_id;
  std::optional<std::string> binding_challenge;
  std::optional<std::string> binding_signature;
};

class PeerGate {
 public:
  PeerGate() = default;
  PeerGate(const PeerGate&) = delete;
  PeerGate& operator=(const PeerGate&) = delete;

  // Nothing when |peer| is admitted, else kGateNotLoadedText or kGateNotPairedText. Never waits.
  std::optional<std::string> check_peer(const PeerId& peer) const;
  // As check_peer; on a refusal asks for a refresh and waits up to |limit| for a replacement of
  // the list that admits the peer. Returns the answer of a last check.
  boost::asio::awaitable<std::optional<std::string>> check_peer_with_wait(
      PeerId peer, std::chrono::milliseconds limit);

  bool is_loaded() const;
  // Replaces the allow-list, marks the gate loaded, advances the change counter and wakes every
  // waiter of wait_changed.
  void replace_paired_peers(std::unordered_set<PeerId> peers);
  // Replaces the peer ids that the peer list registers for its endpoints (endpoint id -> peer
  // id), so that a message naming its sending endpoint can be checked against it.
  void replace_endpoint_peers(std::unordered_map<std::string, PeerId> endpoint_peers);
  // The peer id the peer list registers for |endpoint_id|; none when the list does not name the
  // endpoint or gives it no readable peer id.
  std::optional<PeerId> registered_peer_of(std::string_view endpoint_id) const;
  // The change counter: how many replacements have happened.
  std::uint64_t generation() const;
  // Returns once the counter has moved past |seen|, or after |limit|.
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen, std::chrono::milliseconds limit);

  // Wakes the refresh task, or leaves one pending request for its next wait.
  void request_peer_list_refresh();
  // The same under the name the dispatch uses.
  void request_gate_refresh() { request_peer_list_refresh(); }
  // Completes once a refresh has been requested (taking the pending request).
  boost::asio::awaitable<void> wait_for_refresh_request();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<PeerId> allowed_;
  std::unordered_map<std::string, PeerId> endpoint_peers_;
  bool loaded_ = false;
  Notify refresh_;
  // The change counter and its waiters.
  mutable std::mutex gen_mu_;
  std::uint64_t generation_ = 0;
  detail::WaitQueue<void> changed_{gen_mu_};
};

// The peer ids of the records: records without a peer id are skipped silently; an unparsable one
// is logged at warn level ("[PeerGate] Ignoring unparsable peerId {} on endpoint {}") and
// skipped; duplicates count once.
std::unordered_set<PeerId> parse_peer_rows(const std::vector<PeerRow>& rows);

// Endpoint id -> peer id of the records whose peer id reads, silently skipping the others.
std::unordered_map<std::string, PeerId> endpoint_peer_rows(const std::vector<PeerRow>& rows);

// The peer ids of the records whose binding the organisation key signed. A record without a
// peer id, challenge or signature is skipped silently; an undecodable peer id logs
// "[PeerGate] Ignoring invalid peerId {} on endpoint {}", a binding that does not verify logs
// "[PeerGate] Ignoring endpoint {} with invalid EPK peer binding"; both are skipped.
std::unordered_set<PeerId> verify_peer_rows(
    const std::vector<PeerRow>& rows, std::string_view org_public_key_b64, std::string_view org_id,
    std::string_view binding_label = kDefaultPeerBindingLabel);

// The signed text: label, challenge, organisation id, endpoint id and peer id text, joined by
// line feeds (none at the end).
std::string peer_binding_text(std::string_view label, std::string_view challenge,
                              std::string_view org_id, std::string_view endpoint_id,
                              std::string_view peer_id_text);

}  // namespace tarnbeck::p2p
