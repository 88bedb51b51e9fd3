#include "apps/endpoint/agent/daemon/data_channel_listeners.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/datachannel/udp_buffers.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr char kDataChannelListenersLog[] = "tarnbeck_agent::daemon";

std::string endpoint_text(const udp::endpoint& e) {
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

DataChannelListeners::DataChannelListeners(
    std::shared_ptr<DataChannelListenerSource> source, DataChannelListener first,
    std::shared_ptr<std::atomic<std::uint64_t>> active_transfers)
    : source_(std::move(source)),
      advertised_(first.stun),
      active_transfers_(std::move(active_transfers)) {
  generations_.push_back(std::move(first));
}

asio::awaitable<Result<void>> DataChannelListeners::refresh_data_channel_listener(
    std::optional<asio::ip::address_v4> observed) {
  if (!observed || !source_->asks_stun() ||
      (advertised_ && advertised_->address().is_v4() &&
       advertised_->address().to_v4() == *observed)) {
    retire_old_listeners();
    co_return ok();
  }
  EP_LOG_INFO(kDataChannelListenersLog,
              "Data channel public IP changed before transfer: advertised={}, observed={}; "
              "refreshing listener",
              advertised_ ? endpoint_text(*advertised_) : std::string("None"),
              observed->to_string());
  auto started = co_await source_->start_data_channel_listener();
  if (!started) {
    co_return Error(started.error().code,
                    fmt::format("failed to refresh data channel listener after public IP "
                                "change: {}",
                                started.error().to_string()));
  }
  if (!started->stun) {
    // Dropping it stops it (the receive loop ends, the socket closes); the current listener
    // keeps serving.
    co_return Error(Errc::kUnavailable,
                    "refreshed data channel listener has no STUN candidate; keeping current "
                    "listener");
  }
  advertised_ = started->stun;
  const std::uint16_t port = started->local.port();
  generations_.push_back(std::move(*started));
  source_->offer(generations_.back());
  EP_LOG_INFO(kDataChannelListenersLog,
              "Data channel listener refreshed before transfer on port {} with STUN address {}",
              port, endpoint_text(*advertised_));
  retire_old_listeners();
  co_return ok();
}

void DataChannelListeners::retire_old_listeners() {
  if (generations_.size() <= 1) return;
  if (active_transfers_ && active_transfers_->load() != 0) return;
  generations_.erase(generations_.begin(), generations_.end() - 1);
}

Result<udp::socket> bind_data_channel_socket(const asio::any_io_executor& ex) {
  udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    return Error(Errc::kIo, fmt::format("Failed to bind data channel socket: {}", ec.message()));
  }
  datachannel::optimize_udp_buffers(socket, "listener");
  return socket;
}

asio::awaitable<Result<DataChannelListener>> QuicListenerSource::start_data_channel_listener() {
  auto socket = bind_data_channel_socket(ex_);
  if (!socket) co_return std::move(socket).error();
  udp::socket bound = std::move(*socket);
  co_return co_await start_on(std::move(bound));
}

asio::awaitable<Result<DataChannelListener>> QuicListenerSource::start_on(udp::socket socket) {
  const std::optional<datachannel::StunBinding> mapped =
      co_await datachannel::stun_binding(socket, stun_);
  DataChannelListener listener;
  if (mapped) listener.stun = mapped->mapped;
  auto quic =
      datachannel::start_quic_data_channel_listener(std::move(socket), settings_, receiver_);
  if (!quic) co_return std::move(quic).error();
  listener.local = quic->local;
  EP_LOG_INFO(kDataChannelListenersLog, "[DataChannel] Listener started on {}, STUN addr: {}",
              endpoint_text(listener.local),
              listener.stun ? endpoint_text(*listener.stun) : std::string("None"));
  listener.endpoint = quic->endpoint;
  listener.running = std::make_shared<datachannel::QuicDataChannelListener>(std::move(*quic));
  co_return listener;
}

void OfferedQuicEndpoint::set(const std::shared_ptr<quic::QuicEndpoint>& endpoint) {
  std::lock_guard lock(mu_);
  endpoint_ = endpoint;
}

std::shared_ptr<quic::QuicEndpoint> OfferedQuicEndpoint::get() const {
  std::lock_guard lock(mu_);
  return endpoint_.lock();
}

void QuicListenerSource::offer(const DataChannelListener& listener) {
  offered_endpoint_->set(listener.endpoint);
  protocols::DataChannelOffer offer;
  for (const auto& addr :
       datachannel::local_interface_addrs(listener.local.port(), listener.stun)) {
    offer.addrs.push_back(endpoint_text(addr));
  }
  offer.tcp_addrs = tcp_addrs_;
  offer.num_connections = num_connections_;
  // Nothing to offer where no address may be advertised (every interface address is one the
  // channel never advertises): transfers then use the peer-to-peer connection alone.
  if (!offer.addrs.empty() || !offer.tcp_addrs.empty()) {
    offers_->set_data_channel_offer(std::move(offer));
  }
}

}  // namespace tarnbeck::agent
