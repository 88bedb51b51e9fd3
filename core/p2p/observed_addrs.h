// OVERVIEW: ObservedAddrs, the candidates for this node's external address that peers report
// through identify ("this is the address I see you connecting from").
//
// A single peer's report is only a candidate: a peer can state any address, so adopting every
// report would let one remote make the node announce addresses of its choosing to everyone else.
// A candidate is confirmed once kConfirmationsNeeded different peers, connected from different
// IP addresses, have reported it. Reports of addresses that are not usable as a dial target
// (unspecified IP, port 0, a shape no transport of ours takes) are ignored. Memory is bounded:
// at most kMaxCandidates candidates (the least recently reported goes first) and
// kMaxObserversPerCandidate observers each.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/peer/multiaddr.h"

namespace tarnbeck::p2p {

class ObservedAddrs {
 public:
  static constexpr std::size_t kConfirmationsNeeded = 2;
  static constexpr std::size_t kMaxCandidates = 32;
  static constexpr std::size_t kMaxObserversPerCandidate = 8;

  enum class Outcome { kIgnored, kNewCandidate, kStillCandidate, kConfirmed, kAlreadyConfirmed };

  // |usable| says whether an address has a shape one of the node's transports takes.
  explicit ObservedAddrs(std::function<bool(const Multiaddr&)> usable)
      : usable_(std::move(usable)) {}

  // Records that |observer|, connected from |observer_addr|, sees this node at |observed|.
  Outcome record(const PeerId& observer, const Multiaddr& observer_addr, const Multiaddr& observed);

  std::vector<Multiaddr> confirmed() const;
  bool is_confirmed(const Multiaddr& addr) const;

 private:
  struct Candidate {
    Multiaddr addr;
    std::vector<std::pair<PeerId, std::string>> observers;  // peer and its IP as text
    bool confirmed = false;
    std::uint64_t last_seen = 0;
  };
  std::function<bool(const Multiaddr&)> usable_;
  std::vector<Candidate> candidates_;
  std::uint64_t clock_ = 0;
};

}  // namespace tarnbeck::p2p
