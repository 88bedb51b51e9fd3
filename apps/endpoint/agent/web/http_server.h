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
// connection closes after the answer; a request line and headers over 64 KiB are answered 431
// with "Clear-Site-Data: "cookies"", which a browser sending too many cookies of the host
// drops, and the connection closes) and handed to the service with the peer's address and the
// local address the connection reached; the answer goes back with the request's HTTP version;
// the connection stays open while both sides keep it alive. An exception escaping a service is
// answered with a 500 plain-text answer.
//
// Accounts: when it accepts a connection the server looks up, once and off the accepting loop
// (on threads of its own; the next connection is accepted meanwhile), who is at the other end
// (|peer_lookup|, else platform::TcpPeerLookup: the kernel's record of the far socket, whatever
// its addresses or the device it is bound to) and only acts on the answer. A connection whose far
// end is on this machine is a local account's, and every request of it gets its PeerAccount:
// kAdmitted for an account of |accounts|, else kOther, which is also the answer when the account
// cannot be told. Only a connection from another machine is kRemote. A connection already gone
// (its client reset it, before or during its lookup) is closed unanswered at once. Connections
// from a loopback address are looked up apart from all others (their own threads and places):
// connections from elsewhere never delay them. At most 64 connections of each are looked up at
// once; past that a new connection is closed at once.
//
// Limits: at most |max_connections| open connections. Connections from this machine (any
// account, from any of its addresses) hold at most |max_loopback_connections| together; of
// those, accounts that do not keep places (|accounts|: the admitted accounts and root keep
// them) and local peers whose account is unknown hold at most |max_other_account_connections|,
// so the rest stays for the owner's browser and the desktop window. Any other peer may hold
// |max_connections_per_peer| (IPv6 peers counted by their /64, which one host can fill), and those
// peers together never take the places kept for loopback (they hold at most |max_connections| minus
// |max_loopback_connections|). A connection past a limit is answered 503 "Too many connections" and
// closed. A connection that sends nothing for |idle_timeout| is closed, and so is one whose request
// does not arrive whole within |request_timeout| once it has begun, or whose answer cannot be
// written within |request_timeout|. The service's own work has no deadline here. Thread-safe:
// stop() and local_endpoint() may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/local_accounts.h"
#include "core/base/result.h"
#include "platform/tcp_peer_account.h"

namespace tarnbeck::agent::web {

struct ServerOptions {
  // Bodies up to this size are read whole, so a handler can answer a body over its own limit
  // (413) before the connection closes; longer ones are cut.
  std::size_t body_limit = 4 * kJsonBodyLimit;
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 32;
  std::size_t max_loopback_connections = 128;
  std::size_t max_other_account_connections = 64;
  LocalAccounts accounts = own_account_only();
  // Who is at the other end of a connection (local end, peer end): a local account, one that
  // cannot be told, another machine, or nobody any more. Runs on a lookup thread, never on the
  // server's executor. Empty: the kernel's answer (platform::tcp_peer).
  using PeerLookup = std::function<platform::TcpPeer(const boost::asio::ip::tcp::endpoint&,
                                                     const boost::asio::ip::tcp::endpoint&)>;
  PeerLookup peer_lookup;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Where a connection's account is looked up: connections from a loopback address, and all
  // others, each with threads and places of their own.
  enum class Lane : std::uint8_t { kLoopback, kElsewhere };

  // Opens, binds and listens. Errors: kIo (address in use, address not local, ...).
  static Result<std::shared_ptr<HttpServer>> bind(const boost::asio::any_io_executor& ex,
                                                  const boost::asio::ip::tcp::endpoint& endpoint,
                                                  ServerOptions options = {});

  // The listening socket the supervisor handed over (named by TARNBECK_WEB_LISTENER_FD of this
  // process; platform/tcp_listener.h) when it listens on exactly |endpoint|, else
  // bind(ex, endpoint, options). |adopted| (when given) tells which it was.
  static Result<std::shared_ptr<HttpServer>> listen(const boost::asio::any_io_executor& ex,
                                                    const boost::asio::ip::tcp::endpoint& endpoint,
                                                    ServerOptions options = {},
                                                    bool* adopted = nullptr);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Accepts connections and serves |service| until stop() or an accept failure. Success after
  // stop(); kIo when accepting failed.
  boost::asio::awaitable<Result<void>> serve(Service service);

  // Closes the listener and drops every open connection; requests in progress are abandoned.
  void stop();

 private:
  HttpServer(boost::asio::ip::tcp::acceptor acceptor, ServerOptions options);
  // Where a connection was counted, and who holds its other end.
  struct Place {
    boost::asio::ip::address peer;  // the counted address (an IPv6 peer's /64)
    bool local = false;             // the far end is on this machine
    bool other_account = false;     // counted among |max_other_account_connections|
    PeerAccount account = PeerAccount::kOther;
    std::optional<std::uint32_t> uid;
  };
  Place place_of(const boost::asio::ip::tcp::endpoint& peer, const platform::TcpPeer& who) const;
  static boost::asio::awaitable<void> admit_connection(
      std::shared_ptr<HttpServer> self, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
      Lane lane, Service service);
  static boost::asio::awaitable<void> run_connection(
      std::shared_ptr<HttpServer> self, std::shared_ptr<boost::asio::ip::tcp::socket> socket,
      Place place, Service service);
  static boost::asio::awaitable<void> refuse_connection(
      std::shared_ptr<HttpServer> self, std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  ServerOptions options_;
  std::mutex mu_;
  bool stopped_ = false;
  std::set<std::shared_ptr<boost::asio::ip::tcp::socket>> connections_;  // guarded by mu_
  std::map<boost::asio::ip::address, std::size_t> per_peer_;             // guarded by mu_
  std::size_t here_ = 0;         // admitted connections from this machine; guarded by mu_
  std::size_t here_others_ = 0;  // those of accounts that keep no places; guarded by mu_
  std::size_t refusing_ = 0;     // connections being answered 503; guarded by mu_
  // Connections whose account is being looked up, by Lane; guarded by mu_.
  std::size_t looking_up_[2] = {0, 0};
};

// "http://" plus the address (IPv6 in brackets) and the port.
std::string http_url_of(const boost::asio::ip::tcp::endpoint& endpoint);

// Parses an IP address literal (v4 dotted or v6, nothing else).
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

// The address a peer from another machine is counted under for |max_connections_per_peer|: an
// IPv4 address itself, an IPv6 address's /64 (the rest zero).
boost::asio::ip::address counted_peer_address(const boost::asio::ip::address& address);

// True for IPv4 127.0.0.0/8 and IPv6 ::1.
bool is_loopback_address(const boost::asio::ip::address& address);

// An IPv4-mapped IPv6 address as the IPv4 address; any other unchanged.
boost::asio::ip::address unmapped_address(const boost::asio::ip::address& address);

}  // namespace tarnbeck::agent::web
