/*
 * Keeps a bounded list of the addresses peers say they see this node at, and settles which of them
 * count as confirmed. record() filters a report, finds or creates its candidate, adds the observer
 * if it is a new voice and confirms the candidate at the threshold; confirmed() and is_confirmed()
 * only read the list. Nothing here takes a lock, so calls must not overlap.
 */
#include "core/p2p/observed_addrs.h"

#include <algorithm>

namespace tarnbeck::p2p {
namespace {

// The IP of an address as text, or empty when it has none.
std::string ip_text(const Multiaddr& a) {
  if (a.components().empty()) return {};
  const auto& c = a.components().front();
  if (c.protocol != Protocol::kIp4 && c.protocol != Protocol::kIp6) return {};
  return to_hex(c.value);
}

bool dialable(const Multiaddr& a) {
  if (auto ep = tcp_endpoint_of(a)) return ep->port() != 0 && !ep->address().is_unspecified();
  if (auto ep = quic_endpoint_of(a)) return ep->port() != 0 && !ep->address().is_unspecified();
  return false;
}

}  // namespace

ObservedAddrs::Outcome ObservedAddrs::record(const PeerId& observer, const Multiaddr& observer_addr,
                                             const Multiaddr& observed_in) {
  const Multiaddr observed = observed_in.without_peer_id();
  if (!dialable(observed) || !usable_(observed)) return Outcome::kIgnored;
  const std::string observer_ip = ip_text(observer_addr);
  // A logical clock that advances once per accepted report, so last_seen values differ between
  // candidates and eviction has a clear oldest.
  ++clock_;
  auto it = std::find_if(candidates_.begin(), candidates_.end(),
                         [&](const Candidate& c) { return c.addr == observed; });
  if (it == candidates_.end()) {
    if (candidates_.size() >= kMaxCandidates) {
      // Forget the least recently reported candidate that is not confirmed; confirmed ones are
      // kept unless every slot is confirmed.
      auto victim = std::min_element(candidates_.begin(), candidates_.end(),
                                     [](const Candidate& a, const Candidate& b) {
                                       if (a.confirmed != b.confirmed) return !a.confirmed;
                                       return a.last_seen < b.last_seen;
                                     });
      candidates_.erase(victim);
    }
    candidates_.push_back(Candidate{observed, {{observer, observer_ip}}, false, clock_});
    return Outcome::kNewCandidate;
  }
  it->last_seen = clock_;
  if (it->confirmed) return Outcome::kAlreadyConfirmed;
  // A second peer id behind an IP already listed adds nothing: A at IP 1, then B at IP 1, stays at
  // one observer; C at IP 2 makes two and confirms. An empty IP is compared by peer id alone.
  const bool known = std::any_of(it->observers.begin(), it->observers.end(), [&](const auto& o) {
    return o.first == observer || (!observer_ip.empty() && o.second == observer_ip);
  });
  if (!known && it->observers.size() < kMaxObserversPerCandidate)
    it->observers.emplace_back(observer, observer_ip);
  if (it->observers.size() >= kConfirmationsNeeded) {
    it->confirmed = true;
    return Outcome::kConfirmed;
  }
  return Outcome::kStillCandidate;
}

std::vector<Multiaddr> ObservedAddrs::confirmed() const {
  std::vector<Multiaddr> out;
  for (const auto& c : candidates_)
    if (c.confirmed) out.push_back(c.addr);
  return out;
}

bool ObservedAddrs::is_confirmed(const Multiaddr& addr) const {
  return std::any_of(candidates_.begin(), candidates_.end(),
                     [&](const Candidate& c) { return c.confirmed && c.addr == addr; });
}

}  // namespace tarnbeck::p2p
