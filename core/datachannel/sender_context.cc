#include "core/datachannel/sender_context.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/datachannel/tcp_sender.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "tarnbeck::datachannel";

}  // namespace

asio::awaitable<Result<transfer::OpenedDataChannel>> DataChannelSenderContext::connect_tcp(
    std::string transfer_id, std::vector<std::string> tcp_addrs, std::uint32_t connections) {
  std::optional<Error> last;
  for (const std::string& text : tcp_addrs) {
    auto address = protocols::parse_socket_address(text);
    if (!address) continue;
    std::string id = transfer_id;
    auto opened = co_await connect_tcp_data_channel(*address, std::move(id), connections);
    if (opened) {
      auto channel = std::make_shared<transfer::DataChannelSender>(std::move(*opened));
      const std::uint64_t count = channel->connection_count();
      co_return transfer::OpenedDataChannel{std::move(channel), count};
    }
    EP_LOG_WARN(kLogTarget, "[TcpDataChannel] connect to {} failed: {}", text,
                opened.error().message);
    last = std::move(opened).error();
  }
  if (last) co_return std::move(*last);
  co_return Error(Errc::kUnavailable, "no tcp data-channel addresses");
}

std::vector<platform::Ipv4Subnet> DataChannelSenderContext::local_subnets() {
  return platform::local_ipv4_subnets();
}

std::uint64_t DataChannelSenderLauncher::connection_count(
    const transfer::DataChannelSender& channel) const {
  return channel.connection_count();
}

transfer::DataChannelSenders DataChannelSenderLauncher::start_senders(
    const asio::any_io_executor& ex, std::shared_ptr<transfer::DataChannelSender> channel,
    std::optional<transfer::ChunkKey> key, std::uint64_t window) {
  if (!channel) return transfer::DataChannelSenders{};
  return spawn_tcp_sender_tasks(ex, channel->take_tcp(), key, window, pool_);
}

}  // namespace tarnbeck::datachannel
