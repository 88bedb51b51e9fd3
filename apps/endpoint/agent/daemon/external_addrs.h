// OVERVIEW: the addresses the daemon announces for its node once it knows its public IPv4
// address: each listen address with every private, loopback or unspecified IPv4 component
// replaced by the public address; other addresses unchanged.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include "core/peer/multiaddr.h"

namespace tarnbeck::agent {

// 0.0.0.0, 10/8, 127/8, 172.16/12 and 192.168/16. Link-local and shared address space are not.
bool is_private_loopback_or_unspecified(const boost::asio::ip::address_v4& addr);

// |listen| with each such IPv4 component replaced by |public_ip|; IPv6 and DNS components and
// every other component are kept.
p2p::Multiaddr external_address_for(const p2p::Multiaddr& listen,
                                    const boost::asio::ip::address_v4& public_ip);

}  // namespace tarnbeck::agent
