// OVERVIEW: the addresses a listener can be reached on. A listener bound to the unspecified
// IPv4 address (0.0.0.0) is reachable on every local interface address, so it is reported as
// one address per interface, each with the listener's port and the rest of its components;
// every other address is reported as it is.
#pragma once

#include <vector>

#include "core/peer/multiaddr.h"
#include "platform/net_interfaces.h"

namespace tarnbeck::p2p {

// |bound| with each unspecified IPv4 address replaced by one copy per entry of |interfaces|
// (in that order). Order is kept; an address already present is not repeated. With no
// interfaces, an unspecified address is kept as it is.
std::vector<Multiaddr> expand_unspecified_ipv4(const std::vector<Multiaddr>& bound,
                                               const std::vector<platform::Ipv4Bytes>& interfaces);

}  // namespace tarnbeck::p2p
