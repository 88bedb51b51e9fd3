#include "quic-transport/nat_test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/base/async/spawn.h"

namespace tarnbeck::quic::testing {

namespace asio = boost::asio;

std::vector<std::uint8_t> success_response(const StunTransactionId& id,
                                           const udp::endpoint& mapped) {
  std::vector<std::uint8_t> m = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), id.begin(), id.end());
  const auto port = static_cast<std::uint16_t>(mapped.port() ^ 0x2112);
  const auto a = mapped.address().to_v4().to_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  m.insert(m.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(port >> 8),
                     static_cast<std::uint8_t>(port)});
  for (int i = 0; i < 4; ++i) m.push_back(a[i] ^ cookie[i]);
  return m;
}

struct ScriptedStunServer::State {
  explicit State(asio::io_context& io)
      : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  udp::socket socket;
  Responder responder;
  std::vector<Received> received;
};

namespace {
asio::awaitable<void> serve(std::shared_ptr<ScriptedStunServer::State> s) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->socket.async_receive_from(asio::buffer(buf), from,
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !s->socket.is_open()) co_return;
    if (ec) continue;
    std::vector<std::uint8_t> got(buf.begin(), buf.begin() + n);
    s->received.push_back({got, from, std::chrono::steady_clock::now()});
    if (auto answer = s->responder(got, from)) {
      boost::system::error_code ignored;
      s->socket.send_to(asio::buffer(*answer), from, 0, ignored);
    }
  }
}
}  // namespace

ScriptedStunServer::ScriptedStunServer(asio::io_context& io, Responder responder)
    : state_(std::make_shared<State>(io)) {
  state_->responder = std::move(responder);
  spawn_detached(io.get_executor(), serve(state_), "scripted STUN server");
}

ScriptedStunServer::~ScriptedStunServer() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

udp::endpoint ScriptedStunServer::endpoint() const { return state_->socket.local_endpoint(); }

const std::vector<ScriptedStunServer::Received>& ScriptedStunServer::received() const {
  return state_->received;
}

void ScriptedStunServer::send(const std::vector<std::uint8_t>& bytes, const udp::endpoint& to) {
  boost::system::error_code ignored;
  state_->socket.send_to(asio::buffer(bytes), to, 0, ignored);
}

namespace {

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// True once a Binding Request to 127.0.0.1:|port| is answered.
bool answers(std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.non_blocking(true);
  const auto id = new_stun_transaction_id();
  const auto req = encode_binding_request(id);
  boost::system::error_code ec;
  s.send_to(asio::buffer(req), udp::endpoint(asio::ip::make_address("127.0.0.1"), port), 0, ec);
  for (int i = 0; i < 20; ++i) {
    std::uint8_t buf[512];
    udp::endpoint from;
    const auto n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec && parse_binding_response(std::span(buf, n), id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

// Started through the shell so that no process headers are needed here; the server detaches
// from the shell and is stopped by its pid.
Coturn::Coturn(const std::filesystem::path& dir) {
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) return;
  for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
    port_ = free_udp_port();
    const std::string cmd =
        "turnserver -n --stun-only --listening-ip 127.0.0.1 --listening-port " +
        std::to_string(port_) +
        " --no-cli --no-tls --no-dtls --relay-threads 1 --simple-log --userdb '" +
        (dir / "turndb").string() + "' --pidfile '" + (dir / "turnserver.pid").string() +
        "' --log-file '" + (dir / "turnserver.log").string() +
        "' </dev/null >/dev/null 2>&1 & echo $!";
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    if (!read) return;
    const int pid = std::atoi(line);
    if (pid <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (answers(port_)) {
        pid_ = pid;
        break;
      }
    }
    if (pid_ <= 0) std::system(("kill -9 " + std::to_string(pid) + " 2>/dev/null").c_str());
  }
}

Coturn::~Coturn() {
  if (pid_ > 0) std::system(("kill -9 " + std::to_string(pid_) + " 2>/dev/null").c_str());
}

}  // namespace tarnbeck::quic::testing
