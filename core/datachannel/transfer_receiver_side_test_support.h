// What the tests of the transfer receiver's data-channel side share: a fixture holding a
// receiver, its data-channel side and a listener over it, and helpers that serve the test's
// io_context until a state holds.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datachannel/tcp_receiver.h"
#include "core/datachannel/transfer_receiver_side.h"
#include "core/transfer/receiver/receiver_test_support.h"

namespace tarnbeck::datachannel::side_test {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::uint32_t kChunk = 65536;

inline asio::awaitable<std::vector<asio::ip::address>> ips_of(bool loopback) {
  std::vector<asio::ip::address> ips;
  if (loopback) ips.push_back(asio::ip::make_address("127.0.0.1"));
  co_return ips;
}

// The initiator's node connection is on loopback; no other peer is connected.
inline ConnectionIps loopback_for(std::string initiator) {
  return [initiator = std::move(initiator)](std::string peer) { return ips_of(peer == initiator); };
}

// Serves |io| until |done| holds, for at most two minutes; false when it never did.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline std::vector<asio::ip::address> this_machine() {
  return {asio::ip::make_address("10.77.0.1"), asio::ip::make_address("127.0.0.1")};
}

class TransferReceiverSideTest : public transfer::testing::ReceiverTest {
 protected:
  void SetUp() override {
    transfer::testing::ReceiverTest::SetUp();
    receiver_->set_data_channel_offer(protocols::DataChannelOffer{{"10.0.0.1:4000"}, {}, 3, ""});
    side_ = std::make_shared<TransferReceiverSide>(receiver_, loopback_for(peer_a_.to_base58()),
                                                   &this_machine);
  }

  // The pool's threads post their results to io_ and may still be inside that post when the
  // awaiting test goes on: they end before io_ does (the last owner's reset joins them).
  void TearDown() override {
    listener_.reset();
    side_.reset();
    receiver_.reset();
    pool_.reset();
  }

  // The Initiate of a folder's files "top/a.txt", "top/sub/b" and "top/c" names them, as a
  // sender of a folder does.
  static protocols::TransferInitiate initiate_top_folder() {
    auto request = initiate("dp", "aaabbbbcc", kChunk, "top");
    request.bundle_manifest =
        R"([{"path":"top/a.txt","size":3},{"path":"top/sub/b","size":4},{"path":"top/c","size":2}])";
    return request;
  }

  std::optional<OfferedTransfer> offered(std::string id) {
    return testkit::run_on(io_, side_->offered_transfer(std::move(id)));
  }

  // Starts a data-channel listener over this side (kept until the test ends) and initiates |id|
  // with |c| for the data channel; the listener's address, or none when either step failed.
  std::optional<tcp::endpoint> listen_and_initiate(const std::string& id, const std::string& c) {
    auto server = listen(std::make_shared<DataChannelReceiver>(side_));
    if (!server) return std::nullopt;
    auto request = initiate(id, c, kChunk);
    request.data_channel_supported = true;
    if (!send(request).success) return std::nullopt;
    return server;
  }

  // Starts a data-channel listener for |dc| (kept until the test ends); its loopback address, or
  // none when it could not start.
  std::optional<tcp::endpoint> listen(std::shared_ptr<DataChannelReceiver> dc) {
    auto started = start_tcp_data_channel_listener(io_.get_executor(), std::move(dc));
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return std::nullopt;
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), started->address.port());
    listener_.emplace(std::move(*started));
    return server;
  }

  // A receiver whose streams share a frame budget of 8 MiB (4 MiB a peer) and never idle out.
  static std::shared_ptr<DataChannelReceiver> budgeted(std::shared_ptr<TransferReceiverSide> side) {
    auto dc = std::make_shared<DataChannelReceiver>(std::move(side));
    dc->frame_budget = std::make_shared<FrameBudget>(8 * 1024 * 1024);
    dc->idle_timeout = std::chrono::minutes(10);
    return dc;
  }

  static std::string content() {
    std::string c(3 * kChunk + 100, '\0');
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 % 251);
    return c;
  }

  asio::io_context io_;
  std::shared_ptr<TransferReceiverSide> side_;
  std::optional<TcpDataChannelListener> listener_;
};

// The budget taken now by the streams of |dc|.
inline std::uint64_t held_of(const DataChannelReceiver& dc) {
  return dc.frame_budget->capacity() - dc.frame_budget->available();
}

}  // namespace tarnbeck::datachannel::side_test
