/*
 * Decides whether a receiver's TCP offer lies on a network this machine is attached to: each
 * offered address is parsed, kept if it is private IPv4, and compared with the subnets of the
 * local interfaces until one matches.
 */
#include "core/transfer/backends/data_channel_connector.h"

#include "core/protocols/transfer_records.h"

namespace tarnbeck::transfer {
namespace {

// The mask keeps the high four bits of the second byte, so 172.20.x.x passes (20 & 0xf0 is 16) and
// 172.32.x.x does not.
bool is_private(const platform::Ipv4Bytes& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Interface addresses that say nothing about a LAN.
bool counts_as_lan_interface(const platform::Ipv4Bytes& a) {
  const bool unspecified = a == platform::Ipv4Bytes{0, 0, 0, 0};
  const bool broadcast = a == platform::Ipv4Bytes{255, 255, 255, 255};
  const bool loopback = a[0] == 127;
  const bool multicast = (a[0] & 0xf0) == 224;
  const bool documentation = (a[0] == 192 && a[1] == 0 && a[2] == 2) ||
                             (a[0] == 198 && a[1] == 51 && a[2] == 100) ||
                             (a[0] == 203 && a[1] == 0 && a[2] == 113);
  return !(unspecified || broadcast || loopback || multicast || documentation);
}

bool in_subnet(const platform::Ipv4Bytes& a, const platform::Ipv4Subnet& s) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & s.mask[i]) != (s.address[i] & s.mask[i])) return false;
  }
  return true;
}

}  // namespace

bool offer_on_same_lan(const std::vector<std::string>& tcp_addrs,
                       const std::vector<platform::Ipv4Subnet>& subnets) {
  for (const std::string& text : tcp_addrs) {
    auto ep = protocols::parse_socket_address(text);
    // An entry that does not parse or is IPv6 is passed over, and the later ones still get their
    // turn.
    if (!ep || !ep->address().is_v4()) continue;
    const platform::Ipv4Bytes a = ep->address().to_v4().to_bytes();
    if (!is_private(a)) continue;
    for (const platform::Ipv4Subnet& s : subnets) {
      if (counts_as_lan_interface(s.address) && in_subnet(a, s)) return true;
    }
  }
  return false;
}

}  // namespace tarnbeck::transfer
