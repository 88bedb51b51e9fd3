#include "apps/endpoint/agent/web/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/layers.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/config/env.h"
#include "platform/tcp_listener.h"
#include "platform/tcp_peer_account.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kServerLog[] = "tarnbeck_agent::web_server";

// Connections answered 503 at the same time; past this a refused connection is just closed.
constexpr std::size_t kMaxRefusing = 64;
constexpr auto kRefusalTimeout = std::chrono::seconds(2);
// The request line and headers of one request, at most.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Closes a connection's socket when an operation outlives its deadline. Lives on the
// connection's strand; arm() before the operation, disarm() after it. A timer completion that
// was already queued when the deadline was re-armed or disarmed is recognised by its generation
// and does nothing.
class Deadline {
 public:
  explicit Deadline(const std::shared_ptr<tcp::socket>& socket)
      : timer_(socket->get_executor()), socket_(socket) {}
  ~Deadline() { timer_.cancel(); }

  void arm(asio::steady_timer::duration after) {
    const std::uint64_t armed = ++*generation_;
    timer_.expires_after(after);
    timer_.async_wait(
        [socket = socket_, generation = generation_, armed](const boost::system::error_code& ec) {
          if (ec || *generation != armed) return;
          if (auto s = socket.lock()) {
            boost::system::error_code ignored;
            s->close(ignored);
          }
        });
  }
  void disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::weak_ptr<tcp::socket> socket_;
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

// Connections of one lane whose account is being looked up at once; past this a new connection
// of that lane is closed at once. The kernel answers a lookup within the call, so only a stuck
// lookup, or one that waits for the next read of the socket tables, keeps a place for long.
constexpr std::size_t kMaxLookups = 64;

// The threads that look accounts up: a lookup step is a few system calls, and without the
// kernel's socket diagnostics a read of whole socket tables, which no event-loop thread may wait
// for. Connections from a loopback address have their own lane, so that connections from
// elsewhere (other machines, or this machine's other addresses) never hold up the owner's
// browser on 127.0.0.1.
BlockingPool& lookup_pool(HttpServer::Lane lane) {
  static BlockingPool loopback(4, kMaxLookups);
  static BlockingPool elsewhere(4, kMaxLookups);
  return lane == HttpServer::Lane::kLoopback ? loopback : elsewhere;
}

// The ends of a connection as the kernel names them; none when its two ends are of different
// families (the kernel would have no such connection).
std::optional<platform::TcpConnectionEnds> connection_ends(const tcp::endpoint& local,
                                                           const tcp::endpoint& peer) {
  const asio::ip::address local_address = unmapped_address(local.address());
  const asio::ip::address peer_address = unmapped_address(peer.address());
  if (local_address.is_v6() != peer_address.is_v6()) return std::nullopt;
  platform::TcpConnectionEnds ends;
  ends.v6 = local_address.is_v6();
  auto copy = [](const asio::ip::address& a, std::array<std::uint8_t, 16>& out) {
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    } else {
      const auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), out.begin());
    }
  };
  copy(local_address, ends.local_address);
  copy(peer_address, ends.peer_address);
  ends.local_port = local.port();
  ends.peer_port = peer.port();
  return ends;
}

// Who is at the far end of the connection of |socket|, as the kernel's record of its socket
// tells (platform/tcp_peer_account.h): each step on the lane's threads, and the waits for the
// next read of the socket tables (without the kernel's diagnostics) on the connection's own
// executor, which holds no thread.
asio::awaitable<platform::TcpPeer> kernel_peer(HttpServer::Lane lane,
                                               std::shared_ptr<tcp::socket> socket,
                                               tcp::endpoint local, tcp::endpoint peer) {
  const std::optional<platform::TcpConnectionEnds> ends = connection_ends(local, peer);
  if (!ends) co_return platform::TcpPeer{};
  auto lookup = std::make_shared<platform::TcpPeerLookup>(*ends, socket->native_handle());
  asio::steady_timer next(socket->get_executor());
  for (;;) {
    auto step = [lookup] { return lookup->step(); };
    const std::optional<platform::TcpPeer> who = co_await lookup_pool(lane).run(std::move(step));
    if (who) co_return *who;
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      EP_LOG_WARN(kServerLog,
                  "[WebServer] The kernel's TCP socket diagnostics do not answer: the accounts of "
                  "connections from this machine are read from /proc/net/tcp, a few times a "
                  "second at most");
    }
    next.expires_at(lookup->next_step());
    (void)co_await next.async_wait(kTuple);
  }
}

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

Result<std::shared_ptr<HttpServer>> HttpServer::listen(const asio::any_io_executor& ex,
                                                       const tcp::endpoint& endpoint,
                                                       ServerOptions options, bool* adopted) {
  if (adopted != nullptr) *adopted = false;
  const std::optional<int> fd = platform::take_handed_listener(
      config::env_text(config::process_env(), platform::kHandedListenerEnv),
      endpoint.address().to_string(), endpoint.port());
  if (!fd) return bind(ex, endpoint, std::move(options));
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), *fd, ec);
  if (ec) {
    platform::close_handed_copy(*fd);
    return bind(ex, endpoint, std::move(options));
  }
  if (adopted != nullptr) *adopted = true;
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
    // Who connected is learnt off this loop: the next connection is accepted meanwhile. One its
    // client already reset is closed without a lookup; it holds no place.
    const bool reset = platform::tcp_connection_closed(socket->native_handle());
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket->remote_endpoint(peer_ec);
    const Lane lane = !peer_ec && is_loopback_address(unmapped_address(peer.address()))
                          ? Lane::kLoopback
                          : Lane::kElsewhere;
    std::size_t& looking_up = looking_up_[static_cast<std::size_t>(lane)];
    bool look_up = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        boost::system::error_code ignored;
        socket->close(ignored);
        co_return ok();
      }
      if (!reset && !peer_ec && looking_up < kMaxLookups) {
        ++looking_up;
        connections_.insert(socket);
        look_up = true;
      }
    }
    if (look_up) {
      spawn_detached(socket->get_executor(), admit_connection(self, socket, lane, service),
                     "http connection");
    } else {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
}

asio::awaitable<void> HttpServer::admit_connection(std::shared_ptr<HttpServer> self,
                                                   std::shared_ptr<tcp::socket> socket, Lane lane,
                                                   Service service) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket->remote_endpoint(ec);
  const tcp::endpoint local = ec ? tcp::endpoint() : socket->local_endpoint(ec);
  platform::TcpPeer who;
  if (!ec && self->options_.peer_lookup) {
    auto lookup = [finder = self->options_.peer_lookup, local, peer] {
      return finder(local, peer);
    };
    who = co_await lookup_pool(lane).run(std::move(lookup));
  } else if (!ec) {
    who = co_await kernel_peer(lane, socket, local, peer);
  }
  Place place = self->place_of(peer, who);
  bool admitted = false;
  bool refuse = false;
  {
    std::lock_guard lock(self->mu_);
    --self->looking_up_[static_cast<std::size_t>(lane)];
    // A connection already gone is closed at once: it holds neither a place nor a 503.
    if (ec || self->stopped_ || !self->connections_.contains(socket) ||
        who.who == platform::TcpPeer::Who::kGone) {
      self->connections_.erase(socket);
      boost::system::error_code ignored;
      socket->close(ignored);
      co_return;
    }
    // Open connections besides this one: those being answered 503 or looked up hold no place.
    const std::size_t others = self->connections_.size() - 1;
    const std::size_t busy = self->refusing_ + self->looking_up_[0] + self->looking_up_[1];
    const std::size_t open = others > busy ? others - busy : 0;
    const ServerOptions& options = self->options_;
    if (open < options.max_connections) {
      if (place.local) {
        if (self->here_ < options.max_loopback_connections &&
            (!place.other_account || self->here_others_ < options.max_other_account_connections)) {
          ++self->here_;
          if (place.other_account) ++self->here_others_;
          admitted = true;
        }
      } else {
        const asio::ip::address& counted = place.peer;
        const std::size_t elsewhere = open - std::min(open, self->here_);
        const std::size_t kept =
            std::min(options.max_loopback_connections, options.max_connections);
        std::size_t& from_peer = self->per_peer_[counted];
        if (from_peer < options.max_connections_per_peer &&
            elsewhere < options.max_connections - kept) {
          ++from_peer;
          admitted = true;
        } else if (from_peer == 0) {
          self->per_peer_.erase(counted);
        }
      }
    }
    if (!admitted) {
      if (self->refusing_ < kMaxRefusing) {
        ++self->refusing_;
        refuse = true;
      } else {
        self->connections_.erase(socket);
      }
    }
  }
  if (admitted) {
    co_await run_connection(self, socket, std::move(place), service);
  } else if (refuse) {
    co_await refuse_connection(self, socket);
  } else {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

HttpServer::Place HttpServer::place_of(const tcp::endpoint& peer,
                                       const platform::TcpPeer& who) const {
  using Who = platform::TcpPeer::Who;
  Place place;
  const asio::ip::address address = unmapped_address(peer.address());
  place.local = who.who != Who::kOtherMachine;
  if (!place.local) {
    place.peer = counted_peer_address(address);
    place.account = PeerAccount::kRemote;
    return place;
  }
  place.peer = address;
  if (who.who == Who::kAccount) place.uid = static_cast<std::uint32_t>(who.uid);
  place.account = place.uid && options_.accounts.admits(*place.uid) ? PeerAccount::kAdmitted
                                                                    : PeerAccount::kOther;
  place.other_account = !place.uid || !options_.accounts.keeps_places(*place.uid);
  return place;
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

namespace {

// Writes |res| as the connection's last answer and then reads what the client still sends until
// it closes (at most |limit| in all), so that closing does not reset the connection before the
// client has read the answer. The caller closes the socket.
asio::awaitable<void> answer_last(const std::shared_ptr<tcp::socket>& socket, Response res,
                                  asio::steady_timer::duration limit) {
  Deadline deadline(socket);
  deadline.arm(limit);
  res.set(http::field::connection, "close");
  res.prepare_payload();
  auto [wec, wn] = co_await http::async_write(*socket, res, kTuple);
  if (!wec) {
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink{};
    for (;;) {
      auto [rec, rn] = co_await socket->async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
    }
  }
  deadline.disarm();
}

}  // namespace

asio::awaitable<void> HttpServer::refuse_connection(std::shared_ptr<HttpServer> self,
                                                    std::shared_ptr<tcp::socket> socket) {
  co_await answer_last(socket,
                       text_response(http::status::service_unavailable, "Too many connections"),
                       kRefusalTimeout);
  boost::system::error_code ignored;
  socket->close(ignored);
  std::lock_guard lock(self->mu_);
  self->connections_.erase(socket);
  --self->refusing_;
}

asio::awaitable<void> HttpServer::run_connection(std::shared_ptr<HttpServer> self,
                                                 std::shared_ptr<tcp::socket> socket, Place place,
                                                 Service service) {
  beast::flat_buffer buffer;
  boost::system::error_code peer_ec;
  const tcp::endpoint peer = socket->remote_endpoint(peer_ec);
  const tcp::endpoint local = socket->local_endpoint(peer_ec);
  Deadline deadline(socket);
  for (;;) {
    if (buffer.size() == 0) {
      // Nothing of the next request yet: wait for its first byte, at most the idle time.
      deadline.arm(self->options_.idle_timeout);
      auto [wait_ec] = co_await socket->async_wait(tcp::socket::wait_read, kTuple);
      if (wait_ec) break;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(self->options_.body_limit);
    parser.header_limit(kHeaderLimit);
    deadline.arm(self->options_.request_timeout);
    auto [ec, n] = co_await http::async_read(*socket, buffer, parser, kTuple);
    deadline.disarm();
    RequestContext ctx;
    ctx.peer = peer;
    ctx.local = local;
    ctx.account = place.account;
    ctx.peer_uid = place.uid;
    if (ec == http::error::body_limit) {
      ctx.body_too_large = true;
      ctx.request.base() = parser.get().base();
    } else if (ec == http::error::header_limit) {
      // Most often cookies that pages on other ports of the host set, which the browser sends
      // with every request here: it is told to drop them, so that the owner's next sign-in
      // works, and the connection ends.
      Response res = text_response(http::status::request_header_fields_too_large,
                                   "Request headers too large; this address's cookies are "
                                   "cleared, reload the page and sign in again");
      add_clear_site_data(res, kClearCookiesValue);
      co_await answer_last(socket, std::move(res), self->options_.request_timeout);
      break;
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
    deadline.arm(self->options_.request_timeout);
    auto [wec, wn] = co_await http::async_write(*socket, res, kTuple);
    deadline.disarm();
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
  std::lock_guard lock(self->mu_);
  self->connections_.erase(socket);
  if (place.local) {
    if (self->here_ > 0) --self->here_;
    if (place.other_account && self->here_others_ > 0) --self->here_others_;
  } else if (auto it = self->per_peer_.find(place.peer); it != self->per_peer_.end()) {
    if (--it->second == 0) self->per_peer_.erase(it);
  }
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

asio::ip::address unmapped_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// One host may hold a whole IPv6 /64.
asio::ip::address counted_peer_address(const asio::ip::address& address) {
  if (!address.is_v6()) return address;
  asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace tarnbeck::agent::web
