// The data channel's transport presets: QUIC settings from the tuning, the stream limits and
// the environment switch.
#include "core/datachannel/transport_settings.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "core/peer/peer_id.h"

namespace tarnbeck::datachannel {
namespace {

using Congestion = quic::ConnectionSettings::Congestion;

TEST(DataChannelSettingsTest, QuicSettingsFollowTheTuning) {
  struct Case {
    const char* name;
    std::uint64_t recv_window;
    std::uint64_t send_window;
    config::CongestionAlgo algo;
    std::uint64_t want_window;
    Congestion want_cc;
    std::uint64_t want_initial_cwnd;
  };
  const std::vector<Case> cases = {
      {"plain", 33'554'432, 16'777'216, config::CongestionAlgo::kCubic, 33'554'432,
       Congestion::kCubic, 0},
      {"window at 2^32-1", 4'294'967'295, 1, config::CongestionAlgo::kNewReno, 4'294'967'295,
       Congestion::kNewReno, 0},
      {"window above 2^32-1", 4'294'967'296, 1, config::CongestionAlgo::kBbr, 4'294'967'295,
       Congestion::kBbr, 240'000},
      {"huge window", UINT64_MAX, 7, config::CongestionAlgo::kBbr, 4'294'967'295, Congestion::kBbr,
       240'000},
  };
  for (const auto& c : cases) {
    config::TransferTuning tuning;
    tuning.recv_window = c.recv_window;
    tuning.send_window = c.send_window;
    tuning.congestion = c.algo;
    auto s = data_channel_connection_settings(tuning);
    EXPECT_EQ(s->stream_receive_window, c.want_window) << c.name;
    EXPECT_EQ(s->connection_receive_window, c.want_window) << c.name;
    EXPECT_EQ(s->send_window, c.send_window) << c.name;
    EXPECT_EQ(s->congestion, c.want_cc) << c.name;
    EXPECT_EQ(s->initial_congestion_window, c.want_initial_cwnd) << c.name;
    EXPECT_EQ(s->max_bidi_streams, 4u) << c.name;
    EXPECT_EQ(s->max_uni_streams, 0u) << c.name;
    EXPECT_EQ(s->max_idle_timeout_ms, 300'000u) << c.name;
    EXPECT_EQ(s->keep_alive, std::chrono::seconds(15)) << c.name;
    ASSERT_TRUE(s->mtu_discovery) << c.name;
    EXPECT_EQ(s->mtu_discovery->upper_bound, 1452) << c.name;
    EXPECT_EQ(s->mtu_discovery->probe_interval, std::chrono::seconds(600)) << c.name;
  }
}

TEST(DataChannelSettingsTest, EndpointCarriesTheIdentityAndTheDataChannelSettings) {
  auto identity = p2p::Ed25519KeyPair::generate();
  ASSERT_TRUE(identity);
  config::TransferTuning tuning;
  tuning.recv_window = 1'000'000;
  auto endpoint = new_data_channel_endpoint(*identity, tuning);
  ASSERT_TRUE(endpoint) << endpoint.error().to_string();
  const auto& es = **endpoint;
  ASSERT_TRUE(es.client_tls && es.server_tls);
  EXPECT_EQ(es.server_tls->peer_id(), p2p::PeerId::from_public_key(identity->public_key()));
  EXPECT_EQ(es.client_tls->peer_id(), p2p::PeerId::from_public_key(identity->public_key()));
  EXPECT_EQ(es.connection->stream_receive_window, 1'000'000u);
  EXPECT_EQ(es.connection->max_bidi_streams, 4u);
}

TEST(DataChannelSettingsTest, FrameLimitAndStreamBudget) {
  struct FrameCase {
    std::uint32_t chunk_size;
    std::uint32_t want;
  };
  for (const auto& c : std::vector<FrameCase>{{0, 65'536},
                                              {65'536, 131'072},
                                              {8'388'608, 8'454'144},
                                              {134'217'727, 134'283'263},
                                              {134'217'728, 134'283'264},
                                              {UINT32_MAX, 134'283'264}}) {
    EXPECT_EQ(max_data_frame_len(c.chunk_size), c.want) << c.chunk_size;
  }

  struct BudgetCase {
    const char* name;
    std::uint64_t budget;
    std::uint32_t count;
    std::uint32_t max_frame;
    std::uint64_t want;
  };
  const std::uint64_t mib = 1'048'576;
  for (const auto& c : std::vector<BudgetCase>{
           {"split four ways", 256 * mib, 4, 8 * mib, 64 * mib},
           {"count 0 is the whole budget", 256 * mib, 0, 8 * mib, 256 * mib},
           {"count 1", 256 * mib, 1, 8 * mib, 256 * mib},
           {"share below one frame is raised", 256 * mib, 64, 8 * mib, 8 * mib},
           {"share equal to one frame", 32 * mib, 4, 8 * mib, 8 * mib},
           {"no budget", 0, 3, 65'536, 65'536},
           {"capped at 2^61-1", UINT64_MAX, 1, 1, 2'305'843'009'213'693'951},
       }) {
    EXPECT_EQ(per_connection_budget(c.budget, c.count, c.max_frame), c.want) << c.name;
  }
}

TEST(DataChannelSettingsTest, PerConnectionSocketsSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"0", false},
                                         {"1", true},
                                         {"", true},
                                         {" 0", true},
                                         {"00", true},
                                         {"false", true}}) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["TARNBECK_QUIC_PER_CONNECTION_SOCKETS"] = *c.value;
    EXPECT_EQ(per_connection_sender_sockets(config::env_from_map(vars)), c.want)
        << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

TEST(DataChannelSettingsTest, TunedTcpSocketIsOpenInTheAddressFamily) {
  boost::asio::io_context io;
  namespace ip = boost::asio::ip;
  for (const auto& address : {ip::tcp::endpoint(ip::address_v4::loopback(), 0),
                              ip::tcp::endpoint(ip::address_v6::loopback(), 0)}) {
    auto socket = tune_tcp_socket(io.get_executor(), address);
    if (!socket && address.address().is_v6()) GTEST_SKIP() << "no IPv6 on this machine";
    ASSERT_TRUE(socket) << socket.error().to_string();
    EXPECT_TRUE(socket->is_open());
    EXPECT_EQ(socket->local_endpoint().protocol(), address.protocol());
    // The system may keep less than 4 MiB (it clamps to its own ceiling), but more than a
    // fresh socket's default.
    ip::tcp::socket plain(io);
    plain.open(address.protocol());
    boost::asio::socket_base::receive_buffer_size tuned_size;
    boost::asio::socket_base::receive_buffer_size plain_size;
    socket->get_option(tuned_size);
    plain.get_option(plain_size);
    EXPECT_GT(tuned_size.value(), plain_size.value());
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
