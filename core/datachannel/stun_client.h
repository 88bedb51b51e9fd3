// OVERVIEW: the public (server-reflexive) address of one data-channel UDP socket, learnt by
// STUN, and the interface addresses advertised beside it.
//
// stun_binding asks the configured servers strictly one after another, one Binding Request
// each, no retransmission, no caching; the first answer wins. An answer counts only when it
// comes from the very address the request went to: a datagram from any other address (another
// host, or another port of the same host) is dropped and the wait for the server goes on until
// its time limit. A datagram from the server that is not the awaited answer ends that server's
// attempt.
//
// The server list is the one the node's QUIC candidate gathering uses
// (quic::nat_settings_from_env), so a deployment or a test sets both at once.
//
// Threading: stun_binding runs on the socket's executor and reads from the socket while it
// runs; nothing else may read from it meanwhile. It keeps no state between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace tarnbeck::datachannel {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::size_t kStunReceiveBuffer = 512;

struct StunClientSettings {
  // "host:port" texts, asked in this order.
  std::vector<std::string> servers;
  std::chrono::milliseconds dns_timeout{3000};     // per server
  std::chrono::milliseconds answer_timeout{3000};  // per server, from the request's send
};

// An address and port as text ("1.2.3.4:5", "[::1]:5").
std::string endpoint_text(const udp::endpoint& e);

struct StunBinding {
  udp::endpoint mapped;  // the socket's public address as the server saw it
  std::string server;    // the server text that answered
};

// Asks |settings.servers| in order for |socket|'s public address; none when every server
// failed. Each failure is logged at warn level "[STUN] Failed with {server} (from socket):
// {text}", text one of "STUN DNS timeout", the resolver's error, "STUN server DNS resolution
// failed" (no IPv4 address), the send error, "STUN timeout", "STUN recv: {}", or the STUN
// codec's text; success is logged at debug level "[STUN] Discovered public endpoint (from
// socket): {mapped} (via {server})".
// REQUIRES: |socket| is open and bound, and outlives the operation.
asio::awaitable<std::optional<StunBinding>> stun_binding(udp::socket& socket,
                                                         const StunClientSettings& settings);

// The addresses advertised for a listener on |port|: the IPv4 addresses of |interfaces| less
// 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 224.0.0.0/4 and the documentation networks
// 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24, without repeats (first kept), every address
// outside 169.254.0.0/16 before the link-local ones (order kept within each group), each with
// |port|; then |extra| unless the list already holds it with the same port.
std::vector<udp::endpoint> interface_addrs_from(const std::vector<platform::Ipv4Bytes>& interfaces,
                                                std::uint16_t port,
                                                const std::optional<udp::endpoint>& extra);
// The same over this machine's interfaces. Never fails: an unreadable list counts as empty.
std::vector<udp::endpoint> local_interface_addrs(std::uint16_t port,
                                                 const std::optional<udp::endpoint>& extra);

}  // namespace tarnbeck::datachannel
