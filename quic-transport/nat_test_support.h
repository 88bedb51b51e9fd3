// Test helpers for the NAT traversal code: a scripted STUN server on loopback and a coturn process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic-transport/stun_codec.h"

namespace tarnbeck::quic::testing {

using udp = boost::asio::ip::udp;

// A Binding Success Response to |request| carrying |mapped| as XOR-MAPPED-ADDRESS.
std::vector<std::uint8_t> success_response(const StunTransactionId& id,
                                           const udp::endpoint& mapped);

// A UDP socket on 127.0.0.1 that records what it receives and answers through |responder|
// (nullopt: stay silent). Runs on the given io_context.
class ScriptedStunServer {
 public:
  using Responder = std::function<std::optional<std::vector<std::uint8_t>>(
      const std::vector<std::uint8_t>& request, const udp::endpoint& from)>;
  ScriptedStunServer(boost::asio::io_context& io, Responder responder);
  ~ScriptedStunServer();
  udp::endpoint endpoint() const;
  // Every datagram received, with its arrival time.
  struct Received {
    std::vector<std::uint8_t> bytes;
    udp::endpoint from;
    std::chrono::steady_clock::time_point at;
  };
  const std::vector<Received>& received() const;
  // Sends raw bytes from this server's socket.
  void send(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A real STUN server: coturn's turnserver in STUN-only mode on a free loopback port, with its
// database, pid and log files in |dir|. Stopped at destruction.
class Coturn {
 public:
  explicit Coturn(const std::filesystem::path& dir);
  ~Coturn();
  bool started() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnbeck::quic::testing
