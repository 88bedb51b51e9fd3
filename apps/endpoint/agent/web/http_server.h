// OVERVIEW: the agent's local HTTP/1.1 server on Boost.Beast: one listening socket, one
// coroutine per connection on its own strand, keep-alive, and a stop that drops every
// connection.
//
//   auto server = HttpServer::bind(ex, endpoint);            // Result<shared_ptr<HttpServer>>
//   spawn_detached(ex, serve_and_log(*server, service, "[SetupServer]"), "setup server");
//   ...
//   (*server)->stop();
//
// Each request is read whole (bodies over |body_limit| are cut: the context says so and the
// connection closes after the answer) and handed to the service with the peer's address; the
// answer goes back with the request's HTTP version; the connection stays open while both sides
// keep it alive. An exception escaping a service is answered with a 500 plain-text answer.
// Thread-safe: stop() and local_endpoint() may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "core/base/result.h"

namespace tarnbeck::agent::web {

struct ServerOptions {
  // Bodies up to this size are read whole, so a handler can answer a body over its own limit
  // (413) before the connection closes; longer ones are cut.
  std::size_t body_limit = 4 * kJsonBodyLimit;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Opens, binds and listens. Errors: kIo (address in use, address not local, ...).
  static Result<std::shared_ptr<HttpServer>> bind(const boost::asio::any_io_executor& ex,
                                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                                  ServerOptions options = {});

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Accepts connections and serves |service| until stop() or an accept failure. Success after
  // stop(); kIo when accepting failed.
  boost::asio::awaitable<Result<void>> serve(Service service);

  // Closes the listener and drops every open connection; requests in progress are abandoned.
  void stop();

 private:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, ServerOptions options);
  static boost::asio::awaitable<void> run_connection(
      std::shared_ptr<HttpServer> self, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
      Service service);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  ServerOptions options_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::shared_ptr<boost::asio::ip::tcp::socket>> connections_;
};

// "http://" plus the address (IPv6 in brackets) and the port.
std::string http_url_of(const boost::asio::ip::tcp::endpoint& endpoint);

// Parses an IP address literal (v4 dotted or v6, nothing else).
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

// True for IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& address);

}  // namespace tarnbeck::agent::web
