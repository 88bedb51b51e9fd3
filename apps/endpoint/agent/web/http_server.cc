#include "apps/endpoint/agent/web/http_server.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "apps/endpoint/agent/web/json_answer.h"
#include "core/base/async/spawn.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, ServerOptions options)
    : acceptor_(std::move(acceptor)), options_(options) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

Result<std::shared_ptr<HttpServer>> HttpServer::bind(const asio::any_io_executor& ex,
                                                     const tcp::endpoint& endpoint,
                                                     ServerOptions options) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(fmt::format("listen on {}", http_url_of(endpoint)), ec);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(acceptor), options));
}

asio::awaitable<Result<void>> HttpServer::serve(Service service) {
  auto self = shared_from_this();
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(asio::make_strand(acceptor_.get_executor()));
    auto [ec] = co_await acceptor_.async_accept(*socket, kTuple);
    if (ec) {
      std::lock_guard lock(mu_);
      if (stopped_ || ec == asio::error::operation_aborted) co_return ok();
      co_return io_error("accept", ec);
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return ok();
      }
      connections_.insert(socket);
    }
    spawn_detached(socket->get_executor(), run_connection(self, socket, service),
                   "http connection");
  }
}

void HttpServer::stop() {
  std::set<std::shared_ptr<tcp::socket>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    open.swap(connections_);
  }
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& socket : open) {
    asio::post(socket->get_executor(), [socket] {
      boost::system::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    });
  }
}

asio::awaitable<void> HttpServer::run_connection(std::shared_ptr<HttpServer> self,
                                                 std::shared_ptr<tcp::socket> socket,
                                                 Service service) {
  beast::flat_buffer buffer;
  boost::system::error_code peer_ec;
  const tcp::endpoint peer = socket->remote_endpoint(peer_ec);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(self->options_.body_limit);
    parser.header_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(*socket, buffer, parser, kTuple);
    RequestContext ctx;
    ctx.peer = peer;
    if (ec == http::error::body_limit) {
      ctx.body_too_large = true;
      ctx.request.base() = parser.get().base();
    } else if (ec) {
      break;
    } else {
      ctx.request = parser.release();
    }
    Response res;
    try {
      res = co_await service(ctx);
    } catch (const std::exception& e) {
      res = text_failure(fmt::format("internal error: {}", e.what()));
    }
    res.version(ctx.request.version());
    bool keep = ctx.request.keep_alive() && !ctx.body_too_large;
    if (auto it = res.find(http::field::connection);
        it != res.end() && beast::iequals(it->value(), "close")) {
      keep = false;
    }
    if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
    if (!keep) res.set(http::field::connection, "close");
    auto [wec, wn] = co_await http::async_write(*socket, res, kTuple);
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  std::lock_guard lock(self->mu_);
  self->connections_.erase(socket);
}

std::string http_url_of(const tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_v6()) return fmt::format("http://[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("http://{}:{}", address.to_string(), endpoint.port());
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace tarnbeck::agent::web
