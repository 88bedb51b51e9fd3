/*
 * Answers admission checks from a list held under one lock and lets coroutines wait for a newer
 * list through a counter held under another. A replacement publishes the list first and moves the
 * counter second; check_peer_with_wait relies on that order, reading the counter before it reads
 * the list. The row functions below touch no gate state: they build the sets and maps that the
 * replace methods take.
 */
#include "core/node/peer_gate.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::p2p {
namespace {
namespace asio = boost::asio;
constexpr std::string_view kPeerGateLogTarget = "tarnbeck::p2p::gate";
}  // namespace

// The loaded flag is tested first, so an empty list gives a different refusal before the first
// load than after it.
std::optional<std::string> PeerGate::check_peer(const PeerId& peer) const {
  std::shared_lock lock(mu_);
  if (!loaded_) return std::string(kGateNotLoadedText);
  if (allowed_.contains(peer)) return std::nullopt;
  return std::string(kGateNotPairedText);
}

bool PeerGate::is_loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

// The inner block releases mu_ before gen_mu_ is taken, so the two locks are not held together
// here. Whoever sees the new count therefore finds this list or a later one; counting first could
// wake a waiter that still reads the old list.
void PeerGate::replace_paired_peers(std::unordered_set<PeerId> peers) {
  {
    std::unique_lock lock(mu_);
    allowed_ = std::move(peers);
    loaded_ = true;
  }
  std::lock_guard lock(gen_mu_);
  ++generation_;
  changed_.notify_all();
}

// Leaves loaded_ and the counter alone, so it admits nobody and wakes no waiter.
void PeerGate::replace_endpoint_peers(std::unordered_map<std::string, PeerId> endpoint_peers) {
  std::unique_lock lock(mu_);
  endpoint_peers_ = std::move(endpoint_peers);
}

std::optional<PeerId> PeerGate::registered_peer_of(std::string_view endpoint_id) const {
  std::shared_lock lock(mu_);
  auto it = endpoint_peers_.find(std::string(endpoint_id));
  if (it == endpoint_peers_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t PeerGate::generation() const {
  std::lock_guard lock(gen_mu_);
  return generation_;
}

asio::awaitable<void> PeerGate::wait_changed(std::uint64_t seen, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  detail::WaitQueue<void>::Attempt attempt =
      [this, seen](detail::WaitCall call) -> std::optional<detail::WaitOutcome<void>> {
    if (call != detail::WaitCall::kTry) return std::nullopt;
    // The condition is the counter, not the wake-up itself: with |seen| 3 and a counter of 4 the
    // attempt completes, even if several replacements came together.
    if (generation_ > seen) return detail::WaitOutcome<void>{};
    return std::nullopt;
  };
  auto changed = changed_.async_wait(std::move(attempt), asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Which of the two ended first is not reported, so the caller compares generation() with its own
  // value.
  co_await select(std::move(changed), std::move(expired));
}

asio::awaitable<std::optional<std::string>> PeerGate::check_peer_with_wait(
    PeerId peer, std::chrono::milliseconds limit) {
  auto answer = check_peer(peer);
  if (!answer) co_return answer;
  // Read before the second check. A replacement that this check misses moves the counter later,
  // past |seen|, and so ends the wait; read afterwards, the count could already include it and the
  // wait would run on to the limit.
  std::uint64_t seen = generation();
  request_peer_list_refresh();
  answer = check_peer(peer);
  if (!answer) co_return answer;
  // The deadline is fixed once, so lists that still lack the peer do not extend it: with a limit
  // of 100 ms, a replacement after 40 ms leaves 60 ms. A limit of zero still asks for the refresh
  // but does not wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    co_await wait_changed(seen, left);
    const std::uint64_t current = generation();
    if (current == seen) continue;  // the timer ended; the loop condition stops us
    // Moved on before the check, so the next wait does not end at once for the same replacement,
    // while one arriving during the check still counts as new.
    seen = current;
    if (!check_peer(peer)) co_return std::nullopt;
  }
  // Checked afresh because the reason may have changed: a list loaded meanwhile without the peer
  // turns "not loaded" into "not paired".
  co_return check_peer(peer);
}

void PeerGate::request_peer_list_refresh() { refresh_.notify_one(); }

asio::awaitable<void> PeerGate::wait_for_refresh_request() { co_await refresh_.wait(); }

std::unordered_set<PeerId> parse_peer_rows(const std::vector<PeerRow>& rows) {
  std::unordered_set<PeerId> out;
  for (const auto& row : rows) {
    if (!row.peer_id) continue;
    auto id = PeerId::parse(*row.peer_id);
    if (!id) {
      EP_LOG_WARN(kPeerGateLogTarget, "[PeerGate] Ignoring unparsable peerId {} on endpoint {}",
                  *row.peer_id, row.endpoint_id);
      continue;
    }
    out.insert(std::move(*id));
  }
  return out;
}

std::unordered_map<std::string, PeerId> endpoint_peer_rows(const std::vector<PeerRow>& rows) {
  std::unordered_map<std::string, PeerId> out;
  for (const auto& row : rows) {
    if (!row.peer_id) continue;
    auto id = PeerId::parse(*row.peer_id);
    // When an endpoint appears twice, the last row with a readable peer id wins; a later
    // unreadable one leaves the earlier entry in place.
    if (id) out.insert_or_assign(row.endpoint_id, std::move(*id));
  }
  return out;
}

// Signatures cover these exact bytes, so a changed order, separator or label makes existing
// bindings fail to verify. The 4 in the reservation is for the line feeds between the five fields.
std::string peer_binding_text(std::string_view label, std::string_view challenge,
                              std::string_view org_id, std::string_view endpoint_id,
                              std::string_view peer_id_text) {
  std::string text;
  text.reserve(label.size() + challenge.size() + org_id.size() + endpoint_id.size() +
               peer_id_text.size() + 4);
  text.append(label).append("\n").append(challenge).append("\n").append(org_id).append("\n");
  text.append(endpoint_id).append("\n").append(peer_id_text);
  return text;
}

std::unordered_set<PeerId> verify_peer_rows(const std::vector<PeerRow>& rows,
                                            std::string_view org_public_key_b64,
                                            std::string_view org_id,
                                            std::string_view binding_label) {
  std::unordered_set<PeerId> out;
  for (const auto& row : rows) {
    if (!row.peer_id || !row.binding_challenge || !row.binding_signature) continue;
    auto id = PeerId::parse(*row.peer_id);
    if (!id) {
      EP_LOG_WARN(kPeerGateLogTarget, "[PeerGate] Ignoring invalid peerId {} on endpoint {}",
                  *row.peer_id, row.endpoint_id);
      continue;
    }
    // Uses the peer id text as the row gives it, not a re-encoded form of the parsed id. The
    // organisation id and label come from the caller, so a row cannot choose them.
    const std::string text = peer_binding_text(binding_label, *row.binding_challenge, org_id,
                                               row.endpoint_id, *row.peer_id);
    std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size());
    if (!crypto::verify_peer_binding(org_public_key_b64, message, *row.binding_signature)) {
      EP_LOG_WARN(kPeerGateLogTarget,
                  "[PeerGate] Ignoring endpoint {} with invalid EPK peer binding", row.endpoint_id);
      continue;
    }
    out.insert(std::move(*id));
  }
  return out;
}

}  // namespace tarnbeck::p2p
