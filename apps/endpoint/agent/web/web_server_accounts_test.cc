// Which local account a connection to the HTTP server is: the lookup's answer for connections
// from the machine's own addresses, lookups that never hold up the accepting loop or one another,
// and a connection reset while its lookup waits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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

}  // namespace
}  // namespace tarnbeck::agent::web
