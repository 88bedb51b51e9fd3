// OVERVIEW: the sending side of the data channel as the backend and the send routine use it.
//
// - transfer::DataChannelSender: one transfer's established channel (its TCP connections or its
//   pool of QUIC connections, the headers written), held by the backend until the send takes it.
// - DataChannelSenderContext: the backend's data-channel context (DataChannelConnector): opens
//   TCP channels to a receiver's offered addresses, prepares the QUIC sender sockets and opens
//   QUIC pools (once the agent has set its QUIC identity), reads this machine's subnets.
// - DataChannelSenderLauncher: the send routine's launcher: one writer per connection of a
//   taken channel (tcp_sender.h, quic_sender.h), each opening its connection again when its
//   stream goes (connection_writer.h).
//
// Threading: both are shared by every send of the agent and may be called from any executor;
// a DataChannelSender is taken by one send only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/datachannel/quic_sender.h"
#include "core/transfer/backends/data_channel_connector.h"
#include "core/transfer/sender/routine/data_channel_plug.h"

namespace tarnbeck::transfer {

class DataChannelSender {
 public:
  // |reopen| opens one of the TCP connections again (none: they are not opened again).
  explicit DataChannelSender(std::vector<boost::asio::ip::tcp::socket> tcp,
                             datachannel::LinkOpener reopen = {})
      : count_(tcp.size()), tcp_(std::move(tcp)), tcp_reopen_(std::move(reopen)) {}
  explicit DataChannelSender(datachannel::QuicDataChannel quic)
      : count_(quic.connections.size()), quic_(std::move(quic)) {}
  std::uint64_t connection_count() const { return count_; }
  bool is_quic() const { return quic_.has_value(); }
  // The connections, once: a second call gets none.
  std::vector<boost::asio::ip::tcp::socket> take_tcp() {
    std::lock_guard lock(mu_);
    return std::move(tcp_);
  }
  const datachannel::LinkOpener& tcp_reopen() const { return tcp_reopen_; }
  datachannel::QuicDataChannel take_quic() {
    std::lock_guard lock(mu_);
    datachannel::QuicDataChannel out;
    if (quic_) out = std::move(*quic_);
    quic_.reset();
    return out;
  }

 private:
  const std::uint64_t count_;
  std::mutex mu_;
  std::vector<boost::asio::ip::tcp::socket> tcp_;
  const datachannel::LinkOpener tcp_reopen_;
  std::optional<datachannel::QuicDataChannel> quic_;
};

}  // namespace tarnbeck::transfer

namespace tarnbeck::datachannel {

class DataChannelSenderContext final : public transfer::DataChannelConnector {
 public:
  // Enables the QUIC side: |settings| present this agent's identity certificate (the client
  // role of new_data_channel_endpoint), |stun| asks for the sender sockets' public addresses.
  // Until called, prepare_quic and connect_quic fail with "no QUIC data channel".
  void set_quic(std::shared_ptr<const quic::EndpointSettings> settings, StunClientSettings stun);

  // prepare_sender_endpoints (TARNBECK_QUIC_PER_CONNECTION_SOCKETS picks the layout).
  boost::asio::awaitable<Result<std::shared_ptr<transfer::PreparedDataChannel>>> prepare_quic(
      p2p::PeerId receiver, std::uint32_t connections) override;
  // connect_data_channel through |prepared|, or one endpoint made on the spot, bounded by
  // kConnectDeadline ("Data channel connect timed out (receiver may be behind NAT)").
  boost::asio::awaitable<Result<transfer::OpenedDataChannel>> connect_quic(
      std::shared_ptr<transfer::PreparedDataChannel> prepared, std::string transfer_id,
      p2p::PeerId receiver, std::vector<std::string> addrs, std::uint32_t connections,
      std::uint32_t offered) override;
  // Logs each failed address at warning level "[TcpDataChannel] connect to {} failed: {}".
  boost::asio::awaitable<Result<transfer::OpenedDataChannel>> connect_tcp(
      std::string transfer_id, std::vector<std::string> tcp_addrs,
      std::uint32_t connections) override;
  std::vector<platform::Ipv4Subnet> local_subnets() override;

 private:
  struct Quic {
    std::shared_ptr<const quic::EndpointSettings> settings;
    StunClientSettings stun;
  };
  std::optional<Quic> quic() const;

  mutable std::mutex mu_;
  std::optional<Quic> quic_;  // guarded by mu_
};

class DataChannelSenderLauncher final : public transfer::DataChannelLauncher {
 public:
  explicit DataChannelSenderLauncher(std::shared_ptr<BlockingPool> pool) : pool_(std::move(pool)) {}
  std::uint64_t connection_count(const transfer::DataChannelSender& channel) const override;
  transfer::DataChannelSenders start_data_channel_senders(
      const boost::asio::any_io_executor& ex, std::shared_ptr<transfer::DataChannelSender> channel,
      std::optional<transfer::ChunkKey> key, std::uint64_t window,
      transfer::ChunkRefetch refetch) override;

 private:
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace tarnbeck::datachannel
