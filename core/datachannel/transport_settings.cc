#include "core/datachannel/transport_settings.h"

#include <algorithm>

#include "core/base/log.h"

namespace tarnbeck::datachannel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTransportSettingsLogTarget = "tarnbeck::datachannel";

quic::ConnectionSettings::Congestion congestion_of(config::CongestionAlgo algo) {
  switch (algo) {
    case config::CongestionAlgo::kCubic:
      return quic::ConnectionSettings::Congestion::kCubic;
    case config::CongestionAlgo::kNewReno:
      return quic::ConnectionSettings::Congestion::kNewReno;
    case config::CongestionAlgo::kBbr:
      break;
  }
  return quic::ConnectionSettings::Congestion::kBbr;
}

}  // namespace

std::shared_ptr<const quic::ConnectionSettings> data_channel_connection_settings(
    const config::TransferTuning& tuning) {
  auto s = std::make_shared<quic::ConnectionSettings>();
  s->congestion = congestion_of(tuning.congestion);
  // BBR's starting window; the other controllers start from their own defaults.
  s->initial_congestion_window = tuning.congestion == config::CongestionAlgo::kBbr ? 240'000 : 0;
  s->stream_receive_window = std::min(tuning.recv_window, kMaxQuicReceiveWindow);
  s->connection_receive_window = s->stream_receive_window;
  s->send_window = tuning.send_window;
  s->max_bidi_streams = kDataChannelBidiStreams;
  s->max_uni_streams = 0;
  s->datagrams = false;
  s->keep_alive = std::chrono::seconds(15);
  s->max_idle_timeout_ms = kDataChannelIdleTimeoutMs;
  s->spin_bit = false;
  s->mtu_discovery = quic::MtuDiscovery{};
  return s;
}

Result<std::shared_ptr<const quic::EndpointSettings>> new_data_channel_endpoint(
    const p2p::Ed25519KeyPair& identity, const config::TransferTuning& tuning) {
  auto config = quic::QuicTransportConfig::create(identity);
  if (!config) {
    return Error(Errc::kInternal, "TLS client config: " + config.error().to_string());
  }
  config->with_connection_settings(data_channel_connection_settings(tuning));
  return quic::new_quic_config(std::move(*config));
}

Result<asio::ip::tcp::socket> tune_tcp_socket(asio::any_io_executor ex,
                                              const asio::ip::tcp::endpoint& address) {
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(address.protocol(), ec);
  if (ec) return Error(Errc::kIo, ec.message(), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kTcpSocketBufferBytes), ec);
  if (ec)
    EP_LOG_DEBUG(kTransportSettingsLogTarget, "[TcpDataChannel] set_send_buffer_size failed: {}",
                 ec.message());
  ec.clear();
  socket.set_option(asio::socket_base::receive_buffer_size(kTcpSocketBufferBytes), ec);
  if (ec)
    EP_LOG_DEBUG(kTransportSettingsLogTarget, "[TcpDataChannel] set_recv_buffer_size failed: {}",
                 ec.message());
  return socket;
}

std::uint32_t max_data_frame_len(std::uint32_t chunk_size) {
  constexpr std::uint32_t k128MiB = 134'217'728;
  if (chunk_size < k128MiB) return chunk_size + 65'536;
  return 134'283'264;
}

std::uint64_t per_connection_budget(std::uint64_t inflight_budget, std::uint32_t connection_count,
                                    std::uint32_t max_frame_len) {
  const std::uint64_t share = inflight_budget / std::max<std::uint32_t>(connection_count, 1);
  return std::min(std::max<std::uint64_t>(share, max_frame_len), kMaxStreamBudget);
}

bool per_connection_sender_sockets(const config::EnvLookup& env) {
  auto value = env ? env("TARNBECK_QUIC_PER_CONNECTION_SOCKETS") : std::nullopt;
  return !(value && *value == "0");
}

}  // namespace tarnbeck::datachannel
