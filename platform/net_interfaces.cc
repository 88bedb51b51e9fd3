/*
 * Walks the linked list that getifaddrs builds and copies out the addresses of interfaces that are
 * up, as raw bytes in network order. Each function skips entries that do not fit, drops repeats by
 * a linear search and frees the list at the end. The results hold copies, so nothing points into
 * the freed list.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tarnbeck::platform {

std::vector<Ipv4Bytes> local_ipv4_addresses() {
  std::vector<Ipv4Bytes> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may have no address, so the null check must come before sa_family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in in{};
    std::memcpy(&in, it->ifa_addr, sizeof(in));
    Ipv4Bytes bytes{};
    std::memcpy(bytes.data(), &in.sin_addr.s_addr, bytes.size());
    if (std::find(out.begin(), out.end(), bytes) == out.end()) out.push_back(bytes);
  }
  freeifaddrs(list);
  return out;
}

std::vector<Ipv4Subnet> local_ipv4_subnets() {
  std::vector<Ipv4Subnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (it->ifa_netmask == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in in{};
    std::memcpy(&in, it->ifa_addr, sizeof(in));
    sockaddr_in mask{};
    std::memcpy(&mask, it->ifa_netmask, sizeof(mask));
    Ipv4Subnet subnet;
    std::memcpy(subnet.address.data(), &in.sin_addr.s_addr, subnet.address.size());
    std::memcpy(subnet.mask.data(), &mask.sin_addr.s_addr, subnet.mask.size());
    if (std::find(out.begin(), out.end(), subnet) == out.end()) out.push_back(subnet);
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::vector<std::uint8_t>> local_ip_addresses() {
  std::vector<std::vector<std::uint8_t>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    std::vector<std::uint8_t> bytes;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, it->ifa_addr, sizeof(in));
      bytes.resize(4);
      std::memcpy(bytes.data(), &in.sin_addr.s_addr, 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, it->ifa_addr, sizeof(in6));
      bytes.resize(16);
      // Without the scope, the same link-local address on two interfaces appears once.
      std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, 16);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), bytes) == out.end()) out.push_back(std::move(bytes));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarnbeck::platform
