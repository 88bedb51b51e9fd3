/*
 * Bridges the send routine to the two transports: opens a channel to a receiver over QUIC or TCP,
 * wraps it as one transfer::DataChannelSender, and later starts that channel's writers. A QUIC
 * send may first prepare sockets, whose addresses can be read from the handle, and then pass the
 * same handle to the connect step, which runs against a deadline. TCP needs no preparation and
 * tries the receiver's addresses in order until one opens. The launcher empties the channel it is
 * given, so a channel serves one start. The QUIC settings are the context's only mutable state;
 * each call copies them under the lock before it first suspends.
 */
#include "core/datachannel/sender_context.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/config/env.h"
#include "core/datachannel/tcp_sender.h"
#include "core/datachannel/transport_settings.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr std::string_view kSenderContextLogTarget = "tarnbeck::datachannel";

// Carries the prepared sockets through the opaque handle between the two QUIC steps: prepare_quic
// returns it as the base type and connect_quic casts it back to reach the endpoints.
class PreparedQuic final : public transfer::PreparedDataChannel {
 public:
  explicit PreparedQuic(PreparedSenders prepared) : prepared_(std::move(prepared)) {}
  std::vector<std::string> addrs() const override {
    std::vector<std::string> out;
    for (const udp::endpoint& a : prepared_.addrs) {
      out.push_back(fmt::format("{}:{}", a.address().to_string(), a.port()));
    }
    return out;
  }
  std::shared_ptr<SenderEndpoints> endpoints() const { return prepared_.endpoints; }

 private:
  PreparedSenders prepared_;
};

// as_tuple turns a cancelled wait into an error code instead of an exception, so the loser of a
// race can end quietly.
asio::awaitable<void> wait_timer_sender_context(asio::steady_timer* timer) {
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;  // expired or cancelled: either ends the wait
}

// Connects through |owner|, or through an endpoint made here when it is null. Making the endpoint
// inside this coroutine puts that work under the caller's deadline too.
asio::awaitable<Result<QuicDataChannel>> connect_through(
    std::shared_ptr<const quic::EndpointSettings> settings, std::shared_ptr<SenderEndpoints> owner,
    std::vector<udp::endpoint> targets, std::uint32_t connections, std::uint32_t offered,
    std::string transfer_id, p2p::PeerId receiver) {
  if (!owner) {
    auto fresh = co_await fresh_sender_endpoint(std::move(settings));
    if (!fresh) co_return std::move(fresh).error();
    owner = std::move(fresh->endpoints);
  }
  auto op = connect_data_channel(std::move(targets), std::move(owner), connections, offered,
                                 std::move(transfer_id), std::move(receiver));
  co_return co_await std::move(op);
}

}  // namespace

void DataChannelSenderContext::set_quic(std::shared_ptr<const quic::EndpointSettings> settings,
                                        StunClientSettings stun) {
  std::lock_guard lock(mu_);
  quic_ = Quic{std::move(settings), std::move(stun)};
}

// Returns a copy so that callers hold no lock while they are suspended; a later set_quic affects
// only calls that have not yet taken theirs.
std::optional<DataChannelSenderContext::Quic> DataChannelSenderContext::quic() const {
  std::lock_guard lock(mu_);
  return quic_;
}

asio::awaitable<Result<std::shared_ptr<transfer::PreparedDataChannel>>>
DataChannelSenderContext::prepare_quic(p2p::PeerId receiver, std::uint32_t connections) {
  (void)receiver;  // the connect names the receiver; the sockets serve any
  std::optional<Quic> q = quic();
  if (!q) co_return Error(Errc::kUnavailable, "no QUIC data channel");
  const bool per_connection = per_connection_sender_sockets(config::process_env());
  auto op = prepare_sender_endpoints(q->settings, q->stun, per_connection, connections);
  auto prepared = co_await std::move(op);
  if (!prepared) co_return std::move(prepared).error();
  co_return std::make_shared<PreparedQuic>(std::move(*prepared));
}

asio::awaitable<Result<transfer::OpenedDataChannel>> DataChannelSenderContext::connect_quic(
    std::shared_ptr<transfer::PreparedDataChannel> prepared, std::string transfer_id,
    p2p::PeerId receiver, std::vector<std::string> addrs, std::uint32_t connections,
    std::uint32_t offered) {
  std::optional<Quic> q = quic();
  if (!q) co_return Error(Errc::kUnavailable, "no QUIC data channel");
  std::vector<udp::endpoint> targets;
  for (const std::string& text : addrs) {
    auto address = protocols::parse_socket_address(text);
    // An address that does not parse is skipped without an error, so |targets| may be shorter than
    // |addrs|, or empty.
    if (address) targets.emplace_back(address->address(), address->port());
  }
  std::shared_ptr<SenderEndpoints> owner;
  // A null handle, or one of another type, leaves |owner| null, and connect_through then makes its
  // own endpoint.
  if (auto* mine = dynamic_cast<PreparedQuic*>(prepared.get())) owner = mine->endpoints();
  prepared.reset();

  // The timer starts before the connect and lives in this coroutine's frame; the wait below holds
  // a bare pointer to it, so the timer has to outlive the select.
  asio::steady_timer limit(co_await asio::this_coro::executor, kConnectDeadline);
  auto connect = connect_through(q->settings, std::move(owner), std::move(targets), connections,
                                 offered, std::move(transfer_id), std::move(receiver));
  auto expired = wait_timer_sender_context(&limit);
  auto first = co_await select(std::move(connect), std::move(expired));
  // Index 1 is the timer, the second operand of the select; index 0 holds the connect's own
  // result, which may still be an error.
  if (first.index() == 1) {
    co_return Error(Errc::kTimeout, "Data channel connect timed out (receiver may be behind NAT)");
  }
  auto channel = std::move(std::get<0>(first));
  if (!channel) co_return std::move(channel).error();
  auto sender = std::make_shared<transfer::DataChannelSender>(std::move(*channel));
  // Read before the return: the braced list is evaluated left to right, so |sender| would already
  // be moved from when its count was asked for.
  const std::uint64_t count = sender->connection_count();
  co_return transfer::OpenedDataChannel{std::move(sender), count};
}

asio::awaitable<Result<transfer::OpenedDataChannel>> DataChannelSenderContext::connect_tcp(
    std::string transfer_id, std::vector<std::string> tcp_addrs, std::uint32_t connections) {
  // Keeps only the latest failure. With three addresses where the first does not parse and the
  // other two fail to connect, the caller gets the third one's error; if none parses, it gets the
  // "no tcp data-channel addresses" error below.
  std::optional<Error> last;
  for (const std::string& text : tcp_addrs) {
    auto address = protocols::parse_socket_address(text);
    if (!address) continue;
    // Copied on each pass, since the next address and the reopener still need the id.
    std::string id = transfer_id;
    auto op = connect_tcp_data_channel(*address, std::move(id), connections);
    auto opened = co_await std::move(op);
    if (opened) {
      // Taken before the sockets are moved out, because the order in which the arguments below are
      // evaluated is not fixed. The reopener gets the number that opened, not the number asked
      // for.
      const auto opened_count = static_cast<std::uint32_t>(opened->size());
      auto channel = std::make_shared<transfer::DataChannelSender>(
          std::move(*opened), tcp_reopener(*address, transfer_id, opened_count));
      const std::uint64_t count = channel->connection_count();
      co_return transfer::OpenedDataChannel{std::move(channel), count};
    }
    EP_LOG_WARN(kSenderContextLogTarget, "[TcpDataChannel] connect to {} failed: {}", text,
                opened.error().message);
    last = std::move(opened).error();
  }
  if (last) co_return std::move(*last);
  co_return Error(Errc::kUnavailable, "no tcp data-channel addresses");
}

std::vector<platform::Ipv4Subnet> DataChannelSenderContext::local_subnets() {
  return platform::local_ipv4_subnets();
}

// The count is fixed when the channel is built, so it stays the same after the connections have
// been taken.
std::uint64_t DataChannelSenderLauncher::connection_count(
    const transfer::DataChannelSender& channel) const {
  return channel.connection_count();
}

transfer::DataChannelSenders DataChannelSenderLauncher::start_data_channel_senders(
    const asio::any_io_executor& ex, std::shared_ptr<transfer::DataChannelSender> channel,
    std::optional<transfer::ChunkKey> key, std::uint64_t window, transfer::ChunkRefetch refetch) {
  // No channel gives an empty set of senders, not an error.
  if (!channel) return transfer::DataChannelSenders{};
  // Has to be asked before the take: take_quic clears the pool, after which is_quic answers false.
  if (channel->is_quic()) {
    return spawn_quic_sender_tasks(ex, channel->take_quic(), key, window, pool_,
                                   std::move(refetch));
  }
  return spawn_tcp_sender_tasks(ex, channel->take_tcp(), key, window, pool_, channel->tcp_reopen(),
                                std::move(refetch));
}

}  // namespace tarnbeck::datachannel
