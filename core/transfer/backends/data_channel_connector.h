// OVERVIEW: the data-channel context of the peer-to-peer backend: what it needs of the agent's
// direct data channel to take up a receiver's offer, and the same-LAN rule that picks TCP.
//
// The channel itself (DataChannelSender) is the data channel's own type; the backend holds it
// until the send takes it (take_data_channel).
//
// Threading: implementations are shared by every backend of the agent and are called from any
// executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/peer/peer_id.h"
#include "core/transfer/backends/transfer_backend.h"
#include "platform/net_interfaces.h"

namespace tarnbeck::transfer {

struct OpenedDataChannel {
  std::shared_ptr<DataChannelSender> channel;
  std::uint64_t connections = 0;
};

// The sender's QUIC sockets, prepared before the Initiate; closed when the last holder lets go.
class PreparedDataChannel {
 public:
  virtual ~PreparedDataChannel() = default;
  // The addresses the receiver may reach them under ("ip:port"), for the Initiate.
  virtual std::vector<std::string> addrs() const = 0;
};

class DataChannelConnector {
 public:
  virtual ~DataChannelConnector() = default;
  // Prepares the sender's QUIC sockets for |connections| connections to |receiver|. Errors:
  // kUnavailable when this agent has no QUIC data channel, the preparation's error.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PreparedDataChannel>>> prepare_quic(
      p2p::PeerId receiver, std::uint32_t connections) = 0;
  // Opens a QUIC data channel for |transfer_id| to |receiver| at one of |addrs| ("ip:port")
  // through |prepared| (none: a socket made on the spot): min(|connections|, |offered|)
  // connections. Bounded in time. Errors: kUnavailable when this agent has no QUIC data
  // channel, the connect's error.
  virtual boost::asio::awaitable<Result<OpenedDataChannel>> connect_quic(
      std::shared_ptr<PreparedDataChannel> prepared, std::string transfer_id, p2p::PeerId receiver,
      std::vector<std::string> addrs, std::uint32_t connections, std::uint32_t offered) = 0;
  // Opens a TCP data channel of |connections| connections for |transfer_id| to the first of
  // |tcp_addrs| ("ip:port") that accepts. Errors: "no tcp data-channel addresses", the last
  // address's connect error.
  virtual boost::asio::awaitable<Result<OpenedDataChannel>> connect_tcp(
      std::string transfer_id, std::vector<std::string> tcp_addrs, std::uint32_t connections) = 0;
  // This machine's interface subnets, for the same-LAN rule.
  virtual std::vector<platform::Ipv4Subnet> local_subnets() = 0;
};

// True when one of |tcp_addrs| ("ip:port") is a private IPv4 address (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16) inside the subnet of one of |subnets|; subnets of loopback,
// multicast, 0.0.0.0, 255.255.255.255 and the documentation networks do not count.
bool offer_on_same_lan(const std::vector<std::string>& tcp_addrs,
                       const std::vector<platform::Ipv4Subnet>& subnets);

}  // namespace tarnbeck::transfer
