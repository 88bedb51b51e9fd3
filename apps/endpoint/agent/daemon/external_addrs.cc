#include "apps/endpoint/agent/daemon/external_addrs.h"

namespace tarnbeck::agent {

bool is_private_loopback_or_unspecified(const boost::asio::ip::address_v4& addr) {
  const auto b = addr.to_bytes();
  if (addr.is_unspecified()) return true;
  if (b[0] == 10 || b[0] == 127) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  return b[0] == 192 && b[1] == 168;
}

p2p::Multiaddr external_address_for(const p2p::Multiaddr& listen,
                                    const boost::asio::ip::address_v4& public_ip) {
  std::vector<p2p::Component> components = listen.components();
  const auto replacement = public_ip.to_bytes();
  for (auto& c : components) {
    if (c.protocol != p2p::Protocol::kIp4 || c.value.size() != 4) continue;
    boost::asio::ip::address_v4::bytes_type bytes{};
    std::copy(c.value.begin(), c.value.end(), bytes.begin());
    if (!is_private_loopback_or_unspecified(boost::asio::ip::address_v4(bytes))) continue;
    c.value.assign(replacement.begin(), replacement.end());
  }
  return p2p::Multiaddr(std::move(components));
}

}  // namespace tarnbeck::agent
