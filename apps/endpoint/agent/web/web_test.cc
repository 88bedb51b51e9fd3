#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/local_accounts.h"
#include "apps/endpoint/agent/web/router.h"
#include "apps/endpoint/agent/web/setup_gates.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/async/spawn.h"
#include "platform/machine_facts.h"
#include "platform/net_interfaces.h"
#include "testing/cloud_stand_in.h"
#include "testing/temp_dir.h"

namespace tarnbeck::agent::web {
namespace {

namespace asio = boost::asio;

struct Echo {
  std::string device_code;
};
EP_RECORD(Echo, EP_FIELD(device_code, "device_code"));

asio::awaitable<Response> answer_text(std::string text, RequestContext& ctx) {
  Response res = text_response(http::status::ok,
                               text + (ctx.params.count("id") ? ":" + ctx.params["id"] : ""));
  co_return res;
}

asio::awaitable<Response> answer_body(RequestContext& ctx) {
  auto body = read_json_body<Echo>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  co_return text_response(http::status::ok, std::get<Echo>(body).device_code);
}

Service text_service(std::string text) {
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

Service sample_router() {
  Router router;
  router.get("/api/status", text_service("status"));
  router.get("/api/transfers/live", text_service("live"));
  router.route(http::verb::delete_, "/api/transfers/:id", text_service("cancel"));
  router.post("/api/poll", [](RequestContext& ctx) { return answer_body(ctx); });
  router.fallback(text_service("ui"));
  CorsPolicy policy{{"GET", "POST"}, {"content-type", "x-session-id"}, {"https://app.example"}, {}};
  return apply_layers(router.service(), {connection_close_layer(), cors_layer(policy)});
}

TEST(WebRouterTest, RoutesMethodsAndFallback) {
  TestServer server(sample_router());
  auto get = [&](std::string method, std::string path, std::string body = {},
                 testkit::HttpHeaders headers = {}) {
    auto r = testkit::http_request(method, server.url(path), body, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(testkit::HttpResponse{});
  };
  EXPECT_EQ(get("GET", "/api/status").body, "status");
  auto post_status = get("POST", "/api/status", "{}");
  EXPECT_EQ(post_status.status, 405);
  EXPECT_EQ(post_status.header("allow"), "GET,HEAD");
  auto head = get("HEAD", "/api/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // Unknown paths, trailing slashes and "/api" alone reach the fallback; other methods get 405.
  EXPECT_EQ(get("GET", "/api/status/").body, "ui");
  EXPECT_EQ(get("GET", "/api").body, "ui");
  EXPECT_EQ(get("GET", "/settings/profile").body, "ui");
  EXPECT_EQ(get("DELETE", "/api/nothing").status, 405);
  // A literal segment wins over a capture whatever the method.
  EXPECT_EQ(get("DELETE", "/api/transfers/live").status, 405);
  EXPECT_EQ(get("DELETE", "/api/transfers/abc").body, "cancel:abc");
  // Every answer closes the connection; OPTIONS is a preflight answered by the CORS layer.
  EXPECT_EQ(get("GET", "/api/status").header("connection"), "close");
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  auto preflight = get("OPTIONS", "/api/status", "",
                       {{"Origin", own}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "GET,POST");
  EXPECT_EQ(preflight.header("access-control-allow-origin"), own);
  EXPECT_NE(preflight.header("connection"), "close");
  // Another local port is another origin: no allow-origin for it.
  EXPECT_EQ(get("OPTIONS", "/api/status", "", {{"Origin", "http://localhost:5173"}})
                .header("access-control-allow-origin"),
            "");
  auto foreign = get("GET", "/api/status", "", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
  EXPECT_EQ(foreign.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(get("GET", "/api/status", "", {{"Origin", "https://app.example"}})
                .header("access-control-allow-origin"),
            "https://app.example");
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

TEST(WebServerLimitsTest, ConnectionCapsAnswer503AndIdleOrSlowConnectionsAreClosed) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_connections_per_peer = 2;
  options.max_loopback_connections = 2;
  options.idle_timeout = std::chrono::milliseconds(1000);
  options.request_timeout = std::chrono::milliseconds(1000);
  Router router;  // keeps connections alive, unlike sample_router()
  router.get("/api/status", text_service("status"));
  TestServer server(router.service(), options);
  using std::chrono::milliseconds;
  auto busy = [](RawClient& c) {
    std::optional<std::string> got = c.until_closed(milliseconds(5000), "Too many connections");
    return got && got->starts_with("HTTP/1.1 503");
  };
  auto served = [&](const char* source) {
    RawClient c(server.port(), source);
    c.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::optional<std::string> got = c.until_closed(milliseconds(5000));
    return got && got->starts_with("HTTP/1.1 200");
  };
  {
    // Every loopback address is one peer: two connections from two of them use up its places,
    // and a third loopback address has none of its own.
    RawClient a(server.port(), "127.0.0.1");
    RawClient c(server.port(), "127.0.0.2");
    c.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::optional<std::string> answer = c.until_closed(milliseconds(5000), "status");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
    RawClient third(server.port(), "127.0.0.3");
    EXPECT_TRUE(busy(third));
    RawClient fourth(server.port(), "127.0.0.1");
    EXPECT_TRUE(busy(fourth));
    // Idle connections are closed without an answer; a request that never ends is cut.
    a.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    for (RawClient* idle : {&a, &c}) {
      std::optional<std::string> got = idle->until_closed(milliseconds(5000));
      ASSERT_TRUE(got) << "still open";
      EXPECT_EQ(*got, "");
    }
  }
  // Closed connections give their places back (the server frees them as they end).
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    again = served("127.0.0.1");
    if (!again) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(again);
  // A keep-alive client that sends its next request in time is not cut.
  RawClient steady(server.port(), "127.0.0.1");
  for (int i = 0; i < 3; ++i) {
    steady.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::this_thread::sleep_for(milliseconds(300));
  }
  steady.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::optional<std::string> answers = steady.until_closed(milliseconds(5000));
  ASSERT_TRUE(answers);
  std::size_t count = 0;
  for (auto at = answers->find("HTTP/1.1 200"); at != std::string::npos;
       at = answers->find("HTTP/1.1 200", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

// A local IPv4 address of this machine that is not loopback; none when it has no such address.
std::optional<std::string> non_loopback_ipv4() {
  for (const platform::Ipv4Bytes& bytes : platform::local_ipv4_addresses()) {
    const asio::ip::address_v4 address(bytes);
    if (!is_loopback_address(address)) return address.to_string();
  }
  return std::nullopt;
}

// This machine's account for every loopback peer, and another machine for |elsewhere| (a real
// connection from one of the machine's own addresses is a local account's: the kernel finds its
// socket).
ServerOptions::PeerLookup loopback_here_and(std::string elsewhere) {
  return [elsewhere](const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint& peer) {
    using Who = platform::TcpPeer::Who;
    if (unmapped_address(peer.address()).to_string() == elsewhere) {
      return platform::TcpPeer{Who::kOtherMachine, 0};
    }
    return platform::TcpPeer{Who::kAccount, platform::effective_uid()};
  };
}

// Loopback and the other hosts share the total: neither can take the other's places, and another
// host keeps its own per-address cap.
TEST(WebServerLimitsTest, LoopbackAndOtherHostsKeepTheirOwnShares) {
  const std::optional<std::string> elsewhere = non_loopback_ipv4();
  if (!elsewhere) GTEST_SKIP() << "needs a network interface with an IPv4 address outside loopback";
  using std::chrono::milliseconds;
  auto busy = [](RawClient& c) {
    std::optional<std::string> got = c.until_closed(milliseconds(5000), "Too many connections");
    return got && got->starts_with("HTTP/1.1 503");
  };
  auto open = [](RawClient& c) {
    c.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::optional<std::string> got = c.until_closed(milliseconds(5000), "status");
    return got && got->starts_with("HTTP/1.1 200");
  };
  Router router;
  router.get("/api/status", text_service("status"));
  struct Case {
    std::size_t per_peer;
    int other_admitted;  // connections from the other address before the next one is refused
  };
  // With a per-address cap of 1 the address's own cap stops it; with 8, the share of the other
  // hosts (4 - 2) does.
  for (const Case& c : {Case{1, 1}, Case{8, 2}}) {
    SCOPED_TRACE(c.per_peer);
    ServerOptions options;
    options.max_connections = 4;
    options.max_connections_per_peer = c.per_peer;
    options.max_loopback_connections = 2;
    options.peer_lookup = loopback_here_and(*elsewhere);
    TestServer server(router.service(), options, "0.0.0.0");
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < c.other_admitted; ++i) {
      held.push_back(std::make_unique<RawClient>(server.port(), *elsewhere));
      EXPECT_TRUE(open(*held.back()));
    }
    RawClient refused(server.port(), *elsewhere);
    EXPECT_TRUE(busy(refused));
    // Loopback still has both of its places, and no more.
    for (const char* source : {"127.0.0.1", "127.0.0.5"}) {
      held.push_back(std::make_unique<RawClient>(server.port(), source));
      EXPECT_TRUE(open(*held.back())) << source;
    }
    RawClient past(server.port(), "127.0.0.9");
    EXPECT_TRUE(busy(past));
  }
}

// Which account a loopback client is, by the address it connects from (the kernel's answer
// for real connections is tested in platform/): 127.0.0.1 the owner (uid 1000), 127.0.0.4 root,
// 127.0.0.5 an account that cannot be learnt, any other another account (uid 65534).
platform::TcpPeer uid_by_source(const asio::ip::tcp::endpoint&,
                                const asio::ip::tcp::endpoint& peer) {
  using Who = platform::TcpPeer::Who;
  const std::string from = unmapped_address(peer.address()).to_string();
  if (from == "127.0.0.1") return {Who::kAccount, 1000};
  if (from == "127.0.0.4") return {Who::kAccount, 0};
  if (from == "127.0.0.5") return {Who::kUnknownAccount, 0};
  return {Who::kAccount, 65534};
}

asio::awaitable<Response> answer_account(RequestContext& ctx) {
  const char* names[] = {"remote", "admitted", "other"};
  co_return text_response(
      http::status::ok,
      fmt::format("{} {}", names[static_cast<int>(ctx.account)],
                  ctx.peer_uid ? std::to_string(*ctx.peer_uid) : std::string("none")));
}

// Another local account holding every loopback place it can get locks out neither the owner's
// browser nor root; each request learns who sent it.
TEST(WebServerLimitsTest, AnotherAccountCannotTakeTheOwnersLoopbackPlaces) {
  using std::chrono::milliseconds;
  ServerOptions options;
  options.max_connections = 16;
  options.max_loopback_connections = 6;
  options.max_other_account_connections = 3;
  options.accounts = local_accounts_for(1000, false, std::nullopt);
  options.peer_lookup = &uid_by_source;
  Router router;
  router.get("/api/status", [](RequestContext& ctx) { return answer_account(ctx); });
  TestServer server(router.service(), options);
  auto busy = [](RawClient& c) {
    std::optional<std::string> got = c.until_closed(milliseconds(5000), "Too many connections");
    return got && got->starts_with("HTTP/1.1 503");
  };
  // Served, and the request learnt |who| of the connection.
  auto answers = [](RawClient& c, const std::string& who) {
    c.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::optional<std::string> got = c.until_closed(milliseconds(5000), who);
    return got && got->starts_with("HTTP/1.1 200") && got->ends_with("\r\n\r\n" + who);
  };
  std::vector<std::unique_ptr<RawClient>> held;
  // The other account (from two addresses) and an unknown one share their three places.
  for (auto [from, who] : {std::pair{"127.0.0.2", "other 65534"},
                           {"127.0.0.3", "other 65534"},
                           {"127.0.0.5", "other none"}}) {
    held.push_back(std::make_unique<RawClient>(server.port(), from));
    EXPECT_TRUE(answers(*held.back(), who)) << from;
  }
  for (const char* from : {"127.0.0.2", "127.0.0.7", "127.0.0.5"}) {
    RawClient more(server.port(), from);
    EXPECT_TRUE(busy(more)) << from;
  }
  // The owner and root still get the rest.
  held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1"));
  EXPECT_TRUE(answers(*held.back(), "admitted 1000"));
  // Root keeps places, though a user's agent admits only its own account to sessions.
  held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.4"));
  EXPECT_TRUE(answers(*held.back(), "other 0"));
  held.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.1"));
  EXPECT_TRUE(answers(*held.back(), "admitted 1000"));
  // The loopback total still holds for everyone.
  RawClient past(server.port(), "127.0.0.1");
  EXPECT_TRUE(busy(past));
}

// A connection from one of this machine's own addresses is a local account's, on a loopback
// bind and on one that takes every address: the kernel finds the socket at its far end. The
// server acts on the lookup's answer alone, whatever the addresses: another machine is kRemote
// even on loopback, and a connection already gone is closed unanswered.
TEST(WebServerAccountsTest, PeersOnTheMachinesOwnAddressesAreJudgedByTheirAccount) {
  const std::optional<std::string> lan = non_loopback_ipv4();
  if (!lan) GTEST_SKIP() << "needs a network interface with an IPv4 address outside loopback";
  using Who = platform::TcpPeer::Who;
  const std::string own = "admitted " + std::to_string(platform::effective_uid());
  struct Case {
    const char* bind;
    std::optional<platform::TcpPeer> told;  // none: the kernel's own answer
    std::string want;                       // the answer's body; empty: closed unanswered
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, own},
      {"0.0.0.0", std::nullopt, own},
      {"0.0.0.0", platform::TcpPeer{Who::kAccount, 65534}, "other 65534"},
      {"0.0.0.0", platform::TcpPeer{Who::kUnknownAccount, 0}, "other none"},
      {"127.0.0.1", platform::TcpPeer{Who::kOtherMachine, 0}, "remote none"},
      {"0.0.0.0", platform::TcpPeer{Who::kGone, 0}, ""},
  };
  Router router;
  router.get("/api/status", [](RequestContext& ctx) { return answer_account(ctx); });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.want);
    ServerOptions options;
    if (c.told) {
      options.peer_lookup = [who = *c.told](const asio::ip::tcp::endpoint&,
                                            const asio::ip::tcp::endpoint&) { return who; };
    }
    TestServer server(router.service(), options, c.bind);
    // To the loopback address from the machine's own other address, as any account can.
    RawClient client(server.port(), *lan, "127.0.0.1");
    client.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::optional<std::string> got = client.until_closed(std::chrono::milliseconds(10000));
    ASSERT_TRUE(got);
    if (c.want.empty()) {
      EXPECT_EQ(*got, "");
    } else {
      EXPECT_TRUE(got->ends_with("\r\n\r\n" + c.want)) << *got;
    }
  }
}

// Learning who connected never holds up the accepting loop: while one connection's lookup is
// stuck, another is accepted, looked up and served; the stuck one is served once its lookup
// ends.
TEST(WebServerAccountsTest, AStuckAccountLookupHoldsUpOnlyItsOwnConnection) {
  using std::chrono::milliseconds;
  using Who = platform::TcpPeer::Who;
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    int stuck = 0;
  };
  auto gate = std::make_shared<Gate>();
  ServerOptions options;
  options.accounts = local_accounts_for(1000, false, std::nullopt);
  options.peer_lookup = [gate](const asio::ip::tcp::endpoint&,
                               const asio::ip::tcp::endpoint& peer) {
    if (unmapped_address(peer.address()).to_string() == "127.0.0.2") {
      std::unique_lock lock(gate->mu);
      ++gate->stuck;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      return platform::TcpPeer{Who::kAccount, 65534};
    }
    return platform::TcpPeer{Who::kAccount, 1000};
  };
  Router router;
  router.get("/api/status", [](RequestContext& ctx) { return answer_account(ctx); });
  TestServer server(router.service(), options);
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->changed.notify_all();
  };
  RawClient stuck(server.port(), "127.0.0.2");
  stuck.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  {
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->stuck == 1; });
  }
  RawClient owner(server.port(), "127.0.0.1");
  owner.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::optional<std::string> served = owner.until_closed(milliseconds(20000));
  const bool still_stuck = [&] {
    std::lock_guard lock(gate->mu);
    return !gate->open;
  }();
  release();
  ASSERT_TRUE(served) << "the owner's connection waited for another connection's lookup";
  EXPECT_TRUE(still_stuck);
  EXPECT_TRUE(served->ends_with("\r\n\r\nadmitted 1000")) << *served;
  std::optional<std::string> later = stuck.until_closed(milliseconds(20000));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->ends_with("\r\n\r\nother 65534")) << *later;
}

// Connections from elsewhere whose lookups are stuck fill their own lookup places and threads
// only: one more from elsewhere is closed unanswered at once, and the owner on 127.0.0.1 is
// looked up and served beside them.
TEST(WebServerAccountsTest, LookupsOfConnectionsFromElsewhereNeverHoldUpLoopback) {
  const std::optional<std::string> lan = non_loopback_ipv4();
  if (!lan) GTEST_SKIP() << "needs a network interface with an IPv4 address outside loopback";
  using std::chrono::milliseconds;
  using Who = platform::TcpPeer::Who;
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    int stuck = 0;
  };
  auto gate = std::make_shared<Gate>();
  // As many connections from elsewhere as may be looked up at once; each is made (and so
  // accepted) before the next. Their host may hold that many.
  constexpr int kPlaces = 64;
  ServerOptions options;
  options.max_connections_per_peer = kPlaces;
  options.accounts = local_accounts_for(1000, false, std::nullopt);
  options.peer_lookup = [gate, lan = *lan](const asio::ip::tcp::endpoint&,
                                           const asio::ip::tcp::endpoint& peer) {
    if (unmapped_address(peer.address()).to_string() == lan) {
      std::unique_lock lock(gate->mu);
      ++gate->stuck;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      return platform::TcpPeer{Who::kOtherMachine, 0};
    }
    return platform::TcpPeer{Who::kAccount, 1000};
  };
  Router router;
  router.get("/api/status", [](RequestContext& ctx) { return answer_account(ctx); });
  TestServer server(router.service(), options, "0.0.0.0");
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->changed.notify_all();
  };
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < kPlaces; ++i) {
    stuck.push_back(std::make_unique<RawClient>(server.port(), *lan));
  }
  {
    // Every lookup thread of theirs is taken.
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->stuck == 4; });
  }
  RawClient one_more(server.port(), *lan);
  std::optional<std::string> closed = one_more.until_closed(milliseconds(20000));
  RawClient owner(server.port(), "127.0.0.1");
  owner.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::optional<std::string> served = owner.until_closed(milliseconds(20000));
  release();
  ASSERT_TRUE(closed) << "a connection past the places of its lane was kept";
  EXPECT_EQ(*closed, "");
  ASSERT_TRUE(served) << "the owner's connection waited for lookups of connections from elsewhere";
  EXPECT_TRUE(served->ends_with("\r\n\r\nadmitted 1000")) << *served;
  // Once their lookups end, the stuck connections are served as another machine's.
  stuck.front()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::optional<std::string> later = stuck.front()->until_closed(milliseconds(20000));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->ends_with("\r\n\r\nremote none")) << *later;
}

// The words of the rows of /proc/net/tcp: local and remote ends as "0100007F:1F90", the state,
// "tx_queue:rx_queue", ..., the inode.
std::vector<std::vector<std::string>> tcp_table_rows() {
  std::ifstream in("/proc/net/tcp");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (row.size() >= 10) rows.push_back(std::move(row));
  }
  return rows;
}

// 127.0.0.1 and |port| as the table writes them (each 32-bit word in host order).
std::string loopback_table_end(std::uint16_t port) {
  const std::array<std::uint8_t, 4> bytes = {127, 0, 0, 1};
  std::uint32_t word = 0;
  std::memcpy(&word, bytes.data(), 4);
  return fmt::format("{:08X}:{:04X}", word, port);
}

// Waits (a bounded while) until |done| holds; false when it never did.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A client sends a request and resets its connection while its lookup waits, and another client
// connects at once from the same port: the new connection has the old one's addresses and ports,
// so by those the old one's lookup would find the new socket. The server closes the reset
// connection without acting on its request, and serves the new one.
TEST(WebServerAccountsTest, AConnectionResetWhileItsLookupWaitsIsNotServedAsTheNextOnItsPorts) {
  using std::chrono::milliseconds;
  using Who = platform::TcpPeer::Who;
  // Another server whose lookups are stuck takes every lookup thread of loopback connections.
  struct Gate {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    int stuck = 0;
  };
  auto gate = std::make_shared<Gate>();
  ServerOptions stuck_options;
  stuck_options.peer_lookup = [gate](const asio::ip::tcp::endpoint&,
                                     const asio::ip::tcp::endpoint&) {
    std::unique_lock lock(gate->mu);
    ++gate->stuck;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    return platform::TcpPeer{Who::kGone, 0};
  };
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->changed.notify_all();
  };
  TestServer stuck_server(text_service("stuck"), stuck_options);
  std::vector<std::unique_ptr<RawClient>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(std::make_unique<RawClient>(stuck_server.port(), "127.0.0.1"));
  }
  {
    std::unique_lock lock(gate->mu);
    gate->changed.wait(lock, [&] { return gate->stuck == 4; });
  }

  // The server under test looks accounts up itself.
  struct Acted {
    std::mutex mu;
    std::vector<std::string> requests;
  };
  auto acted = std::make_shared<Acted>();
  ServerOptions options;
  options.accounts = local_accounts_for(platform::effective_uid(), false, std::nullopt);
  Router router;
  router.get("/api/status", [](RequestContext& ctx) { return answer_account(ctx); });
  router.post("/api/act", [acted](RequestContext& ctx) {
    std::lock_guard lock(acted->mu);
    acted->requests.push_back(ctx.account == PeerAccount::kAdmitted ? "acted on as admitted"
                                                                    : "acted on");
    return answer_account(ctx);
  });
  TestServer server(router.service(), options);
  const std::string listener_end = loopback_table_end(server.port());

  auto first = std::make_unique<RawClient>(server.port(), "127.0.0.1");
  const std::uint16_t from_port = first->local_port();
  const std::string first_end = loopback_table_end(from_port);
  first->send("POST /api/act HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Accepted (the listener's queue is empty), and its lookup begun.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& row : tcp_table_rows()) {
      if (row[1] == listener_end && row[3] == "0A") return row[4].ends_with(":00000000");
    }
    return false;
  }));
  server.drain();
  std::string inode;
  for (const auto& row : tcp_table_rows()) {
    if (row[1] == listener_end && row[2] == first_end) inode = row[9];
  }
  ASSERT_FALSE(inode.empty());
  first->reset();
  // The reset has reached the server's end once the table no longer has it.
  ASSERT_TRUE(wait_until([&] {
    for (const auto& row : tcp_table_rows()) {
      if (row[1] == listener_end && row[2] == first_end) return false;
    }
    return true;
  }));
  RawClient next(server.port(), "127.0.0.1", "127.0.0.1", from_port);
  next.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  release();
  // The server is done with the reset connection once no descriptor of this process is its
  // socket.
  const std::string socket_link = "socket:[" + inode + "]";
  EXPECT_TRUE(wait_until([&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec).string() == socket_link) {
        return false;
      }
    }
    return !ec;
  }));
  std::optional<std::string> served = next.until_closed(milliseconds(20000));
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ends_with("\r\n\r\nadmitted " + std::to_string(platform::effective_uid())))
      << *served;
  std::lock_guard lock(acted->mu);
  EXPECT_TRUE(acted->requests.empty()) << acted->requests.front();
}

TEST(WebServerLimitsTest, PeersOfOtherMachinesAreCountedByAddressOrIpv6Slash64) {
  struct Case {
    const char* address;
    const char* counted;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counted_peer_address(asio::ip::make_address(c.address)).to_string(), c.counted)
        << c.address;
  }
}

TEST(WebServerLimitsTest, TheAccountsAUserOrTheMachinesAgentAdmits) {
  const LocalAccounts user = local_accounts_for(1000, false, 1001);
  EXPECT_TRUE(user.admits(1000));
  EXPECT_FALSE(user.admits(0));
  EXPECT_FALSE(user.admits(1001));
  EXPECT_TRUE(user.keeps_places(0));
  EXPECT_FALSE(user.keeps_places(65534));
  const LocalAccounts machine = local_accounts_for(0, true, 1001);
  for (std::uint32_t uid : {0u, 1001u}) {
    EXPECT_TRUE(machine.admits(uid)) << uid;
    EXPECT_TRUE(machine.keeps_places(uid)) << uid;
  }
  EXPECT_FALSE(machine.admits(1000));
  EXPECT_FALSE(machine.keeps_places(65534));
}

TEST(WebRouterTest, JsonBodyRefusals) {
  TestServer server(sample_router());
  const testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
  auto post = [&](std::string body, testkit::HttpHeaders headers) {
    auto r = testkit::http_request("POST", server.url("/api/poll"), body, headers);
    EXPECT_TRUE(r.has_value());
    return r.value_or(testkit::HttpResponse{});
  };
  auto accepted = post(R"({"device_code":"dc","extra":[1,{"x":2}]})", json);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "dc");
  EXPECT_EQ(post(R"({"device_code":"dc"})", {{"Content-Type", "text/plain"}}).status, 415);
  EXPECT_EQ(post(R"({"device_code":"dc"})", {{"Content-Type", "application/vnd.x+json"}}).status,
            200);
  EXPECT_EQ(post("{not json", json).status, 400);
  auto missing = post(R"({"Device_Code":"dc"})", json);
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("Failed to deserialize the JSON body into the target type: "),
            std::string::npos);
  EXPECT_EQ(post(R"({"device_code":"a","device_code":"b"})", json).status, 422);
  // A value of the wrong type is named by its key.
  auto typed = post(R"({"device_code":5})", json);
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.body,
            "Failed to deserialize the JSON body into the target type: device_code: invalid type: "
            "integer `5`, expected a string at line 1 column 16");
  // A body is an object: the record's fields given as an array are not a body.
  for (const char* not_object : {R"(["dc"])", R"( [ "dc" ] )", R"("dc")", "null"}) {
    auto refused = post(not_object, json);
    EXPECT_EQ(refused.status, 422) << not_object;
    EXPECT_NE(refused.body.find("invalid type: "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("expected struct Echo"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(post("[\"dc\"", json).status, 400);
  // Text that is not UTF-8 is not JSON.
  auto not_utf8 = post("{\"device_code\":\"d\xff\"}", json);
  EXPECT_EQ(not_utf8.status, 400) << not_utf8.body;
  EXPECT_TRUE(not_utf8.body.starts_with("Failed to parse the request body as JSON: "))
      << not_utf8.body;
  std::string huge = R"({"device_code":")" + std::string(kJsonBodyLimit, 'a') + R"("})";
  auto too_large = post(huge, json);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
}

// A browser sends every cookie of the host with every request, whichever port set it: headers
// past the limit are answered, with the request to drop those cookies, so that the browser can
// reach the interface again.
TEST(WebServerLimitsTest, HeadersPastTheLimitAreAnswered431AndTheCookiesCleared) {
  Router router;
  router.get("/api/status", text_service("status"));
  TestServer server(router.service());
  using std::chrono::milliseconds;
  // "c<i>=" and |size| letters, joined by "; ".
  auto cookies = [](int count, std::size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (!text.empty()) text += "; ";
      text += "c" + std::to_string(i) + "=" + std::string(size, 'v');
    }
    return text;
  };
  struct Case {
    const char* what;
    std::string cookie;
    bool too_large;
  };
  const Case cases[] = {
      {"60 cookies of 3.5 KB", cookies(60, 3500), true},
      {"one cookie just past 64 KiB", cookies(1, 64 * 1024), true},
      // The limit's edge: the whole request stays just under 64 KiB.
      {"15 cookies of 4 KB", cookies(15, 4000), false},
      {"one cookie of 65,000 bytes", cookies(1, 65000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(server.port(), "127.0.0.1");
    client.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + c.cookie + "\r\n\r\n");
    std::optional<std::string> got =
        client.until_closed(milliseconds(20000), c.too_large ? "sign in again" : "status");
    ASSERT_TRUE(got) << "no answer";
    if (!c.too_large) {
      EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << got->substr(0, 200);
      EXPECT_EQ(got->find("Clear-Site-Data"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(got->starts_with("HTTP/1.1 431")) << got->substr(0, 200);
    EXPECT_NE(got->find("\r\nClear-Site-Data: \"cookies\"\r\n"), std::string::npos) << *got;
    EXPECT_NE(got->find("\r\nConnection: close\r\n"), std::string::npos) << *got;
    // The server closes once the client is done sending.
    client.finish();
    std::optional<std::string> rest = client.until_closed(milliseconds(20000));
    ASSERT_TRUE(rest) << "still open";
    EXPECT_EQ(*rest, "");
  }
  // The next request, without those cookies, is served.
  RawClient after(server.port(), "127.0.0.1");
  after.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::optional<std::string> served = after.until_closed(milliseconds(20000));
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->starts_with("HTTP/1.1 200")) << *served;
}

TEST(WebAnswerTest, EnvelopesAndFreeJson) {
  EXPECT_EQ(envelope_ok().body(), R"({"success":true})");
  EXPECT_EQ(envelope_error("E").body(), R"({"success":false,"error":"E"})");
  codec::ApiAnswer<codec::Unit> deleted;
  deleted.success = true;
  deleted.data = codec::Unit{};
  EXPECT_EQ(envelope_response(deleted).body(), R"({"success":true,"data":null})");
  nlohmann::json free = {{"success", true}, {"data", 1}, {"code", "X"}};
  EXPECT_EQ(json_response(free).body(), R"({"code":"X","data":1,"success":true})");
  auto gate = local_session_expired();
  EXPECT_EQ(gate.result_int(), 401);
  EXPECT_EQ(
      gate.body(),
      R"({"code":"LOCAL_SESSION_EXPIRED","error":"Local session expired. Please sign in again.","success":false})");
  EXPECT_EQ(gate[http::field::content_type], "application/json");
  // Not UTF-8: plain-text 500, and a paired status stays.
  nlohmann::json bad = std::string("\xff\xfe");
  auto failed = with_status(json_response(bad), http::status::forbidden);
  EXPECT_EQ(failed.result_int(), 403);
  EXPECT_EQ(failed[http::field::content_type], "text/plain; charset=utf-8");
  auto cookie = json_with_cookie(http::status::ok, "a=b\r\nx", nlohmann::json::object());
  EXPECT_EQ(cookie.result_int(), 500);
  EXPECT_EQ(json_with_cookie(http::status::ok, "a=b", {{"k", 1}})[http::field::set_cookie], "a=b");
}

TEST(WebGuardTest, HostGuardAndOrigins) {
  const std::vector<std::string> none;
  for (const char* ok : {"localhost:9090", "127.0.0.1:9090", "[::1]:9090", "[::1]", "localhost"}) {
    EXPECT_TRUE(host_admitted(std::string_view(ok), none)) << ok;
  }
  for (const char* bad : {"LOCALHOST:9090", "localhost:", "localhost:90a", "::1", "evil.example"}) {
    EXPECT_FALSE(host_admitted(std::string_view(bad), none)) << bad;
  }
  EXPECT_FALSE(host_admitted(std::nullopt, none));
  EXPECT_TRUE(host_admitted(std::string_view("LOCALHOST:9090"), {"localhost"}));
  EXPECT_TRUE(host_admitted(std::string_view("NAS.lan:9090"), {"nas.lan"}));
  EXPECT_FALSE(host_admitted(std::string_view("nas.lan:9090"), {"nas.lan:8443"}));
  EXPECT_TRUE(host_admitted(std::string_view("nas.lan:8443"), {"nas.lan:8443"}));

  auto env = config::env_from_map({{"TARNBECK_WEB_ALLOWED_HOSTS", " a.lan , ,b.lan "}});
  EXPECT_EQ(web_allowed_hosts(env, "/nonexistent/config.toml"),
            (std::vector<std::string>{"a.lan", "b.lan"}));
  EXPECT_TRUE(web_allowed_hosts(config::env_from_map({{"TARNBECK_WEB_ALLOWED_HOSTS", ""}}),
                                "/nonexistent/config.toml")
                  .empty());
}

TEST(WebGuardTest, OwnOriginIsTheAddressAndPortTheConnectionReached) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  const tcp::endpoint v4_loopback(make_address("127.0.0.1"), 9090);
  const tcp::endpoint v6_loopback(make_address("::1"), 9090);
  const tcp::endpoint mapped(make_address("::ffff:127.0.0.1"), 9090);
  const tcp::endpoint lan(make_address("192.168.1.5"), 9090);
  const tcp::endpoint lan6(make_address("fd00::5"), 9090);
  const tcp::endpoint port80(make_address("192.168.1.5"), 80);
  const tcp::endpoint any(make_address("0.0.0.0"), 9090);
  struct Case {
    const char* origin;
    tcp::endpoint local;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090", v4_loopback, true},
      {"http://[::1]:9090", v6_loopback, true},
      {"http://127.0.0.1:9090", mapped, true},
      {"http://192.168.1.5:9090", lan, true},
      {"http://[fd00::5]:9090", lan6, true},
      {"http://192.168.1.5", port80, true},
      // Another port, scheme, spelling or address is another origin. "localhost" may be served
      // by another user on the other loopback address, so it is never the agent's.
      {"http://localhost:9090", v4_loopback, false},
      {"http://localhost:9090", v6_loopback, false},
      {"http://[::1]:9090", v4_loopback, false},
      {"http://127.0.0.1:9090", v6_loopback, false},
      {"http://localhost:8000", v4_loopback, false},
      {"http://localhost", v4_loopback, false},
      {"https://localhost:9090", v4_loopback, false},
      {"HTTP://LOCALHOST:9090", v4_loopback, false},
      {"http://localhost:9090/", v4_loopback, false},
      {"http://localhost.evil.example:9090", v4_loopback, false},
      {"http://127.0.0.2:9090", v4_loopback, false},
      {"http://localhost:9090", lan, false},
      {"http://127.0.0.1:9090", lan, false},
      {"http://192.168.1.5:80", port80, false},
      {"http://0.0.0.0:9090", any, false},
      {"null", v4_loopback, false},
      {"", v4_loopback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " at " + c.local.address().to_string());
    EXPECT_EQ(is_own_origin(c.origin, c.local), c.own);
  }
  // Cloud origins byte for byte; a reverse proxy's origin only when it is the Host it sends and
  // that Host is one of the proxy's names.
  CorsPolicy policy;
  policy.cloud_origins = {"https://app.example"};
  EXPECT_TRUE(cors_origin_allowed("https://app.example", v4_loopback, std::nullopt, policy));
  EXPECT_FALSE(cors_origin_allowed("https://app.example.evil", v4_loopback, std::nullopt, policy));
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, "nas.lan", policy));
  policy.proxy_hosts = {"nas.lan"};
  EXPECT_TRUE(cors_origin_allowed("https://nas.lan", v4_loopback, "nas.lan", policy));
  EXPECT_TRUE(cors_origin_allowed("http://NAS.lan:8443", v4_loopback, "nas.lan:8443", policy));
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, "evil.lan", policy));
  EXPECT_FALSE(cors_origin_allowed("https://evil.lan", v4_loopback, "nas.lan", policy));
  EXPECT_FALSE(cors_origin_allowed("https://nas.lan", v4_loopback, std::nullopt, policy));
}

TEST(WebGuardTest, StateChangingRequestsFromAnotherOriginAreRefused) {
  TestServer server(sample_router());
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  const testkit::HttpHeaders json = {{"Content-Type", "application/json"}};
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> origin;  // none: no Origin header
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/poll", std::nullopt, 200},  // a program, not a browser
      {"POST", "/api/poll", own, 200},
      {"POST", "/api/poll", std::string("https://app.example"), 200},
      {"POST", "/api/poll", std::string("http://localhost:8000"), 403},
      {"POST", "/api/poll", std::string("http://127.0.0.1:1"), 403},
      {"POST", "/api/poll", std::string("null"), 403},
      {"POST", "/api/poll", std::string("https://evil.example"), 403},
      {"DELETE", "/api/transfers/abc", std::string("http://localhost:8000"), 403},
      {"DELETE", "/api/transfers/abc", own, 200},
      // Reads are not refused: without an allow-origin the page cannot see the answer.
      {"GET", "/api/status", std::string("http://localhost:8000"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.origin.value_or("(none)"));
    testkit::HttpHeaders headers = json;
    if (c.origin) headers.push_back({"Origin", *c.origin});
    auto r =
        testkit::http_request(c.method, server.url(c.path), R"({"device_code":"dc"})", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, R"({"error":"Cross-origin request refused","success":false})");
      EXPECT_EQ(r->header("access-control-allow-origin"), "");
    }
  }
}

TEST(WebGuardTest, HostGuardRefusesWithoutCorsHeaders) {
  Service guarded = apply_layers(sample_router(), {host_guard_layer({})});
  TestServer server(guarded);
  auto ok = testkit::http_request("GET", server.url("/api/status"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);  // Host 127.0.0.1:<port>
  // http_request sends its own Host; a refused one is tested through the layer directly.
  RequestContext ctx;
  ctx.request.method(http::verb::get);
  ctx.request.target("/api/status");
  ctx.request.set(http::field::host, "evil.example");
  asio::io_context ioc;
  Response res;
  asio::co_spawn(ioc, guarded(ctx), [&](std::exception_ptr, Response r) { res = std::move(r); });
  ioc.run();
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(),
            R"({"code":"BAD_HOST","error":"Forbidden: unrecognized Host header","success":false})");
  EXPECT_EQ(res.find(http::field::access_control_allow_credentials), res.end());
}

// Another machine's requests pass the Host guard whatever their Host; from this machine only
// its own names do, and the machine's label under ".local" (which any host of the network can
// answer for) only when web_allowed_hosts names it.
TEST(WebGuardTest, HostGuardKeepsThisMachinesRequestsToItsOwnNames) {
  Result<std::string> name = platform::physical_hostname();
  ASSERT_TRUE(name);
  const std::string label = name->substr(0, name->find('.'));
  struct Case {
    PeerAccount account;
    std::string host;
    bool allow_local_name;
    int status;
  };
  const Case cases[] = {
      {PeerAccount::kRemote, "vm.fritz.box", false, 200},
      {PeerAccount::kRemote, "nas.home.arpa:9090", false, 200},
      {PeerAccount::kRemote, "evil.example", false, 200},
      {PeerAccount::kRemote, label + ".local", false, 200},
      {PeerAccount::kAdmitted, "vm.fritz.box", false, 403},
      {PeerAccount::kOther, "nas.home.arpa", false, 403},
      {PeerAccount::kAdmitted, label + ".local", false, 403},
      {PeerAccount::kAdmitted, label + ".local:9090", true, 200},
      {PeerAccount::kAdmitted, label, false, 200},
      {PeerAccount::kAdmitted, "127.0.0.1:9090", false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " from " + std::to_string(static_cast<int>(c.account)));
    std::vector<std::string> allowed;
    if (c.allow_local_name) allowed.push_back(label + ".local");
    Service guarded = apply_layers(sample_router(), {host_guard_layer(allowed)});
    RequestContext ctx;
    ctx.account = c.account;
    ctx.request.method(http::verb::get);
    ctx.request.target("/api/status");
    ctx.request.set(http::field::host, c.host);
    asio::io_context ioc;
    Response res;
    asio::co_spawn(ioc, guarded(ctx), [&](std::exception_ptr, Response r) { res = std::move(r); });
    ioc.run();
    EXPECT_EQ(res.result_int(), c.status);
  }
}

TEST(SetupGatesTest, WindowAndToken) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_TRUE(pair_window_open(std::nullopt, now));
  EXPECT_FALSE(pair_window_open(now, now));
  EXPECT_TRUE(pair_window_open(now + std::chrono::nanoseconds(1), now));

  Request req;
  const std::optional<std::string> token = std::string("Secret-Token");
  EXPECT_EQ(check_setup_gates(std::nullopt, token, req)->result_int(), 403);
  req.set(kSetupTokenHeader, " Secret-Token\t");
  EXPECT_FALSE(check_setup_gates(std::nullopt, token, req).has_value());
  req.set(kSetupTokenHeader, "secret-token");
  EXPECT_EQ(check_setup_gates(std::nullopt, token, req)->result_int(), 403);
  req.set(kSetupTokenHeader, "Secret-Token");
  // A closed window answers 410 even to the right token.
  EXPECT_EQ(check_setup_gates(Clock::now() - std::chrono::seconds(1), token, req)->result_int(),
            410);
  // Without an expected token every request passes.
  Request bare;
  EXPECT_FALSE(check_setup_gates(std::nullopt, std::nullopt, bare).has_value());
}

TEST(UiFallbackTest, ServesTheBundleSafely) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "ui" / "assets");
  std::ofstream(dir / "ui" / "index.html") << "<index>";
  std::ofstream(dir / "ui" / "assets" / "app.js") << "js";
  std::ofstream(dir / "ui" / "assets" / "blob.xyz") << "x";
  std::ofstream(dir / "secret.txt") << "secret";
  auto body_of = [&](std::string_view path) { return ui_fallback(dir / "ui", path).body(); };
  EXPECT_EQ(body_of("/"), "<index>");
  EXPECT_EQ(body_of("//index.html"), "<index>");
  EXPECT_EQ(body_of("/settings/profile"), "<index>");
  EXPECT_EQ(body_of("/assets/app.js"), "js");
  EXPECT_EQ(ui_fallback(dir / "ui", "/assets/app.js")[http::field::content_type],
            "text/javascript");
  EXPECT_EQ(ui_fallback(dir / "ui", "/assets/blob.xyz")[http::field::content_type],
            "application/octet-stream");
  for (auto evil : {"/../secret.txt", "/assets/..\\..\\secret.txt", "/C:/secret.txt"}) {
    EXPECT_EQ(body_of(evil), "<index>") << evil;
  }
  auto builtin = ui_fallback(dir / "none", "/anything");
  EXPECT_EQ(builtin.result_int(), 200);
  EXPECT_NE(builtin.body().find("Preparing TarnBeck"), std::string::npos);
}

TEST(StatusRecordTest, KeysAndOmissions) {
  StatusSnapshot s;
  s.build = "abc";
  s.version = "0.1.0";
  s.setup_mode = true;
  s.capabilities = web_capabilities();
  s.cloud_app_url = cloud_app_url("https://api.tarnbeck.com");
  const std::string text = codec::write(s);
  EXPECT_EQ(text.find("\"commit\""), std::string::npos);
  EXPECT_EQ(text.find("pairing_window_open"), std::string::npos);
  EXPECT_EQ(text.find("draining"), std::string::npos);
  EXPECT_NE(text.find("\"setup_mode\":true"), std::string::npos);
  EXPECT_NE(text.find("\"cloudAppUrl\":\"https://app.tarnbeck.com\""), std::string::npos);
  EXPECT_EQ(cloud_app_url("https://api-staging.x.com"), "https://app-staging.x.com");
  EXPECT_EQ(cloud_app_url("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  ConnectivityStatus c{"connected", 0, 120, std::nullopt, std::nullopt, 5};
  EXPECT_EQ(
      codec::write(c),
      R"({"state":"connected","consecutive_failures":0,"next_retry_in_secs":120,"last_success_secs_ago":null,"last_attempt_secs_ago":null,"in_current_state_for_secs":5})");
}

}  // namespace
}  // namespace tarnbeck::agent::web
