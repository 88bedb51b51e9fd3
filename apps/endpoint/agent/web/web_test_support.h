// What the tests of the agent's HTTP server share: a server on a loopback port serving a
// service on a thread of its own, a sample router behind the connection and CORS layers, a raw
// client connecting from a chosen local address, and an answer naming the account a request
// came from.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/router.h"
#include "core/base/async/spawn.h"
#include "platform/net_interfaces.h"

namespace tarnbeck::agent::web::testsupport {

namespace asio = boost::asio;

struct Echo {
  std::string device_code;
};
EP_RECORD(Echo, EP_FIELD(device_code, "device_code"));

inline asio::awaitable<Response> answer_text(std::string text, RequestContext& ctx) {
  Response res = text_response(http::status::ok,
                               text + (ctx.params.count("id") ? ":" + ctx.params["id"] : ""));
  co_return res;
}

inline asio::awaitable<Response> answer_body(RequestContext& ctx) {
  auto body = read_json_body<Echo>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  co_return text_response(http::status::ok, std::get<Echo>(body).device_code);
}

inline Service text_service(std::string text) {
  return [text](RequestContext& ctx) { return answer_text(text, ctx); };
}

// A server on a loopback port serving |service| on a background thread.
class TestServer {
 public:
  explicit TestServer(Service service, ServerOptions options = {},
                      const char* bind_address = "127.0.0.1") {
    auto server =
        HttpServer::bind(ioc_.get_executor(),
                         asio::ip::tcp::endpoint(asio::ip::make_address(bind_address), 0), options);
    EXPECT_TRUE(server.has_value());
    server_ = *server;
    spawn_detached(ioc_.get_executor(), serve(server_, std::move(service)), "test http server");
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->local_endpoint().port(); }
  // Returns once the server's loop ran what was queued on it when this was called and what
  // that queued in turn: a connection accepted before the call has begun its lookup.
  void drain() {
    std::promise<void> ran;
    asio::post(ioc_, [this, &ran] { asio::post(ioc_, [&ran] { ran.set_value(); }); });
    ran.get_future().wait();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->local_endpoint().port()) +
           std::string(path);
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<HttpServer> server, Service service) {
    (void)co_await server->serve(std::move(service));
  }
  asio::io_context ioc_;
  std::shared_ptr<HttpServer> server_;
  std::thread thread_;
};

inline Service sample_router() {
  Router router;
  router.get("/api/status", text_service("status"));
  router.get("/api/transfers/live", text_service("live"));
  router.route(http::verb::delete_, "/api/transfers/:id", text_service("cancel"));
  router.post("/api/poll", [](RequestContext& ctx) { return answer_body(ctx); });
  router.fallback(text_service("ui"));
  CorsPolicy policy{{"GET", "POST"}, {"content-type", "x-session-id"}, {"https://app.example"}, {}};
  return apply_layers(router.service(), {connection_close(), cors_layer(policy)});
}

// A raw client connection to a TestServer, from the local address |source| (to |source| too
// when it is not a loopback address: the server then listens on every address).
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& source) : socket_(ioc_) {
    const asio::ip::address from = asio::ip::make_address(source);
    connect(from, is_loopback_address(from) ? asio::ip::make_address("127.0.0.1") : from, port);
  }
  // From |source| to |target|, from |source_port| (any when 0).
  RawClient(std::uint16_t port, const std::string& source, const std::string& target,
            std::uint16_t source_port = 0)
      : socket_(ioc_) {
    connect(asio::ip::make_address(source), asio::ip::make_address(target), port, source_port);
  }
  void send(std::string_view text) { asio::write(socket_, asio::buffer(text)); }
  // Sends nothing more (the server reads the end of the stream).
  void finish() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
  std::uint16_t local_port() const { return socket_.local_endpoint().port(); }
  // Resets the connection (an abortive close).
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  // Everything the server sends until it closes the connection or |needle| has arrived; none
  // when neither happened within |limit|.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit,
                                          std::string_view needle = {}) {
    std::string got;
    bool done = false;
    std::array<char, 1024> chunk{};
    std::function<void()> next = [&] {
      socket_.async_read_some(
          asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
            got.append(chunk.data(), n);
            if (ec || (!needle.empty() && got.find(needle) != std::string::npos)) {
              done = true;
              return;
            }
            next();
          });
    };
    next();
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    return got;
  }

 private:
  void connect(const asio::ip::address& from, const asio::ip::address& to, std::uint16_t port,
               std::uint16_t source_port = 0) {
    using asio::ip::tcp;
    socket_.open(tcp::v4());
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(tcp::endpoint(from, source_port));
    socket_.connect(tcp::endpoint(to, port));
  }
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
};

// A local IPv4 address of this machine that is not loopback; none when it has no such address.
inline std::optional<std::string> non_loopback_ipv4() {
  for (const platform::Ipv4Bytes& bytes : platform::local_ipv4_addresses()) {
    const asio::ip::address_v4 address(bytes);
    if (!is_loopback_address(address)) return address.to_string();
  }
  return std::nullopt;
}

// Answers with the account the request came from and its uid: "admitted 1000", "other none".
inline asio::awaitable<Response> answer_account(RequestContext& ctx) {
  const char* names[] = {"remote", "admitted", "other"};
  co_return text_response(
      http::status::ok,
      fmt::format("{} {}", names[static_cast<int>(ctx.account)],
                  ctx.peer_uid ? std::to_string(*ctx.peer_uid) : std::string("none")));
}

}  // namespace tarnbeck::agent::web::testsupport
