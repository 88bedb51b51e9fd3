#include "core/nat/local_offer.h"

#include <algorithm>
#include <set>

#include "platform/net_interfaces.h"

namespace tarnbeck::nat {
namespace {

namespace ip = boost::asio::ip;

bool address_less(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

bool interface_usable(const ip::address& a, bool include_loopback) {
  if (include_loopback && a.is_loopback()) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    if (b == ip::address_v4::bytes_type{0, 0, 0, 0}) return false;
    if (b == ip::address_v4::bytes_type{255, 255, 255, 255}) return false;
    if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return false;
    if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    return true;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return false;
  if (b[0] == 0xff) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

struct HostEntry {
  std::uint16_t port = 0;
  bool v4 = true;
  std::string text;
};

// The listener's IP and port when |addr| is /ip4|ip6/<ip>/udp/<port>/quic-v1 with an optional
// trailing /p2p/<local peer>, port not 0.
std::optional<ip::udp::endpoint> quic_listen_endpoint(const p2p::Multiaddr& addr,
                                                      const p2p::PeerId& local) {
  const auto& cs = addr.components();
  if (cs.size() != 3 && cs.size() != 4) return std::nullopt;
  if (cs.size() == 4) {
    if (cs[3].protocol != p2p::Protocol::kP2p) return std::nullopt;
    auto peer = p2p::PeerId::from_bytes(cs[3].value);
    if (!peer || *peer != local) return std::nullopt;
  }
  auto ep = p2p::quic_endpoint_of(addr);
  if (!ep || ep->port() == 0) return std::nullopt;
  return ep;
}

std::string candidate_text(const ip::udp::endpoint& ep, const p2p::PeerId& local) {
  return p2p::quic_multiaddr_of(ep).with_peer_id(local).to_string();
}

}  // namespace

std::vector<ip::address> local_interface_addresses() {
  std::vector<ip::address> out;
  for (const auto& b : platform::local_ip_addresses()) {
    if (b.size() == 4) {
      ip::address_v4::bytes_type v4;
      std::copy(b.begin(), b.end(), v4.begin());
      out.emplace_back(ip::make_address_v4(v4));
    } else if (b.size() == 16) {
      ip::address_v6::bytes_type v6;
      std::copy(b.begin(), b.end(), v6.begin());
      out.emplace_back(ip::make_address_v6(v6));
    }
  }
  return out;
}

std::vector<ip::address> usable_interface_addresses(std::vector<ip::address> addrs,
                                                    bool include_loopback) {
  std::erase_if(addrs,
                [&](const ip::address& a) { return !interface_usable(a, include_loopback); });
  std::sort(addrs.begin(), addrs.end(), address_less);
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  return addrs;
}

Expected<NatTraversalOffer, NatOfferError> build_local_offer(LocalOfferInputs in) {
  auto local_ips = usable_interface_addresses(std::move(in.interface_addrs), in.include_loopback);
  if (in.session_id.empty() || in.session_id.size() > kMaxSessionIdBytes) {
    return std::unexpected(NatOfferError::kInvalidSessionId);
  }

  std::set<std::string> seen;
  std::vector<HostEntry> hosts;
  std::vector<NatCandidate> candidates;
  for (const auto& listen : in.listen_addrs) {
    auto ep = quic_listen_endpoint(listen, in.local_peer);
    if (!ep) continue;
    std::vector<ip::address> ips;
    if (ep->address().is_unspecified()) {
      for (const auto& a : local_ips) {
        if (a.is_v4() == ep->address().is_v4()) ips.push_back(a);
      }
    } else {
      ips.push_back(ep->address());
    }
    for (const auto& a : ips) {
      if (is_forbidden_candidate_ip(a)) continue;
      auto text = candidate_text(ip::udp::endpoint(a, ep->port()), in.local_peer);
      if (!seen.insert(text).second) continue;
      hosts.push_back(HostEntry{ep->port(), a.is_v4(), text});
      candidates.push_back(NatCandidate{NatCandidateKind::kHost, text, kHostPriority, {}});
    }
  }

  if (!hosts.empty()) {
    for (const auto& obs : in.snapshot.observations) {
      auto host = std::find_if(hosts.begin(), hosts.end(), [&](const HostEntry& h) {
        return h.v4 == obs.base.address().is_v4() && h.port == obs.base.port();
      });
      if (host == hosts.end()) continue;
      auto text = candidate_text(obs.mapped, in.local_peer);
      if (!parse_candidate_address(text, in.local_peer)) continue;
      if (!seen.insert(text).second) continue;
      candidates.push_back(
          NatCandidate{NatCandidateKind::kServerReflexive, text, kReflexivePriority, host->text});
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const NatCandidate& a, const NatCandidate& b) {
                     if (a.priority != b.priority) return a.priority > b.priority;
                     return a.multiaddr < b.multiaddr;
                   });
  if (candidates.size() > kMaxNatCandidates) candidates.resize(kMaxNatCandidates);
  if (candidates.empty()) return std::unexpected(NatOfferError::kNoCandidates);

  NatTraversalOffer offer;
  offer.version = kNatOfferVersion;
  offer.session_id = std::move(in.session_id);
  offer.generation = in.snapshot.generation;
  offer.gathered_at_ms = in.gathered_at_ms;
  offer.candidates = std::move(candidates);
  return offer;
}

}  // namespace tarnbeck::nat
