// OVERVIEW: the sending side of the data channel as the backend and the send routine use it.
//
// - transfer::DataChannelSender: one transfer's established channel (its TCP connections, the
//   headers written), held by the backend until the send takes it.
// - DataChannelSenderContext: the backend's data-channel context (DataChannelConnector): opens
//   TCP channels to a receiver's offered addresses, reads this machine's subnets.
// - DataChannelSenderLauncher: the send routine's launcher: one writer per connection of a
//   taken channel (tcp_sender.h).
//
// Threading: both are shared by every send of the agent and may be called from any executor;
// a DataChannelSender is taken by one send only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/transfer/backends/data_channel_connector.h"
#include "core/transfer/sender/routine/data_channel_plug.h"

namespace tarnbeck::transfer {

class DataChannelSender {
 public:
  explicit DataChannelSender(std::vector<boost::asio::ip::tcp::socket> tcp)
      : count_(tcp.size()), tcp_(std::move(tcp)) {}
  std::uint64_t connection_count() const { return count_; }
  // The connections, once: a second call gets none.
  std::vector<boost::asio::ip::tcp::socket> take_tcp() {
    std::lock_guard lock(mu_);
    return std::move(tcp_);
  }

 private:
  const std::uint64_t count_;
  std::mutex mu_;
  std::vector<boost::asio::ip::tcp::socket> tcp_;
};

}  // namespace tarnbeck::transfer

namespace tarnbeck::datachannel {

class DataChannelSenderContext final : public transfer::DataChannelConnector {
 public:
  // Logs each failed address at warning level "[TcpDataChannel] connect to {} failed: {}".
  boost::asio::awaitable<Result<transfer::OpenedDataChannel>> connect_tcp(
      std::string transfer_id, std::vector<std::string> tcp_addrs,
      std::uint32_t connections) override;
  std::vector<platform::Ipv4Subnet> local_subnets() override;
};

class DataChannelSenderLauncher final : public transfer::DataChannelLauncher {
 public:
  explicit DataChannelSenderLauncher(std::shared_ptr<BlockingPool> pool) : pool_(std::move(pool)) {}
  std::uint64_t connection_count(const transfer::DataChannelSender& channel) const override;
  transfer::DataChannelSenders start_senders(const boost::asio::any_io_executor& ex,
                                             std::shared_ptr<transfer::DataChannelSender> channel,
                                             std::optional<transfer::ChunkKey> key,
                                             std::uint64_t window) override;

 private:
  std::shared_ptr<BlockingPool> pool_;
};

}  // namespace tarnbeck::datachannel
