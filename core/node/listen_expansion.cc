#include "core/node/listen_expansion.h"

#include <algorithm>

namespace tarnbeck::p2p {

namespace {

bool is_unspecified_ipv4(const Component& c) {
  return c.protocol == Protocol::kIp4 && c.value.size() == 4 &&
         std::all_of(c.value.begin(), c.value.end(), [](std::uint8_t b) { return b == 0; });
}

void add_once(std::vector<Multiaddr>& out, Multiaddr addr) {
  if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
}

}  // namespace

std::vector<Multiaddr> expand_unspecified_ipv4(const std::vector<Multiaddr>& bound,
                                               const std::vector<platform::Ipv4Bytes>& interfaces) {
  std::vector<Multiaddr> out;
  for (const Multiaddr& addr : bound) {
    const std::vector<Component>& components = addr.components();
    const auto at = std::find_if(components.begin(), components.end(), is_unspecified_ipv4);
    if (at == components.end() || interfaces.empty()) {
      add_once(out, addr);
      continue;
    }
    const auto index = static_cast<std::size_t>(at - components.begin());
    for (const platform::Ipv4Bytes& ip : interfaces) {
      std::vector<Component> copy = components;
      copy[index].value.assign(ip.begin(), ip.end());
      add_once(out, Multiaddr(std::move(copy)));
    }
  }
  return out;
}

}  // namespace tarnbeck::p2p
