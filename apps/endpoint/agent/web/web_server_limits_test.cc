// The HTTP server's connection limits: the total, the share of loopback and of every other host,
// the places of other local accounts, per-connection time-outs and the header size limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/local_accounts.h"
#include "apps/endpoint/agent/web/router.h"
#include "apps/endpoint/agent/web/web_test_support.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent::web {
namespace {

namespace asio = boost::asio;
using namespace testsupport;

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

}  // namespace
}  // namespace tarnbeck::agent::web
