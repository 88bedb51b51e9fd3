// The data channel's STUN client against a real coturn and scripted servers on loopback: the
// first answer wins, silent servers each time out, and only the server asked can answer.
#include "core/datachannel/stun_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "quic-transport/nat_test_support.h"
#include "testing/log_capture.h"
#include "testing/run_sync.h"
#include "testing/silent_name_server.h"
#include "testing/temp_dir.h"

namespace tarnbeck::datachannel {
namespace {

using namespace std::chrono_literals;
using quic::testing::ScriptedStunServer;

// Builds the expected text without endpoint_text, so the log check against the real server does
// not compare that function with itself. It adds no brackets, which suits the IPv4 endpoints used
// here.
std::string text_of(const udp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// Port 0 lets the system pick a free port, so tests running side by side do not collide. The
// socket is bound at once, which stun_binding requires and which gives local_endpoint() a real
// port to compare with.
udp::socket bound_socket(asio::io_context& io) {
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s;
}

StunClientSettings settings_for(std::vector<std::string> servers) {
  StunClientSettings s;
  s.servers = std::move(servers);
  // Silent servers never answer, so the limit only decides how long such a test runs.
  s.answer_timeout = 300ms;
  // Only the test with unanswered names reaches a DNS limit, and it sets a shorter one of its own.
  s.dns_timeout = 2000ms;
  return s;
}

// The scripted servers are built on the same io_context, so running it for the client lets them
// answer too. stun_binding holds references to |socket| and |settings|; a temporary from
// settings_for(...) lives until the full call expression ends, which is after the run.
std::optional<StunBinding> run_binding(asio::io_context& io, udp::socket& socket,
                                       const StunClientSettings& settings) {
  auto op = stun_binding(socket, settings);
  return testkit::run_on(io, std::move(op));
}

// The request's transaction id.
quic::StunTransactionId id_of(const std::vector<std::uint8_t>& request) {
  auto id = quic::stun_transaction_of(quic::StunBytes(request.data(), request.size()));
  EXPECT_TRUE(id);
  return *id;
}

// An empty optional makes the server send nothing. The request is still recorded in received(), so
// a test can count what a silent server was asked.
ScriptedStunServer::Responder silent() {
  return [](const std::vector<std::uint8_t>&, const udp::endpoint&) {
    return std::optional<std::vector<std::uint8_t>>();
  };
}

// Answers every request with |mapped|.
ScriptedStunServer::Responder answering(udp::endpoint mapped) {
  // |mapped| is captured by value because the responder outlives this call. The answer copies the
  // request's transaction id, without which the client would refuse it.
  return [mapped](const std::vector<std::uint8_t>& request, const udp::endpoint&) {
    return std::optional<std::vector<std::uint8_t>>(
        quic::testing::success_response(id_of(request), mapped));
  };
}

// Neither address is one the loopback sockets are bound to, so a result equal to one of them can
// only have come out of an answer. Having two shows whose answer was taken.
const udp::endpoint kMappedA(asio::ip::make_address_v4("198.18.0.1"), 40001);
const udp::endpoint kMappedB(asio::ip::make_address_v4("198.18.0.2"), 40002);

// No address translation takes place on loopback, so the address the server sees must be the
// socket's own. That gives an exact expected value without a scripted answer.
TEST(StunClientTest, RealServerReportsTheSocketsAddress) {
  if (std::system("command -v turnserver >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "turnserver (coturn) is not installed; scripts/setup installs it";
  }
  testkit::TempDir dir;
  quic::testing::Coturn coturn(dir.path());
  ASSERT_TRUE(coturn.started()) << "turnserver --stun-only did not start";
  // Has to exist before the run, or the lines checked below would not be captured.
  testkit::LogCapture log;
  asio::io_context io;
  udp::socket socket = bound_socket(io);
  auto got = run_binding(io, socket, settings_for({coturn.host_port()}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mapped, socket.local_endpoint());
  EXPECT_EQ(got->server, coturn.host_port());
  const std::string line =
      "[STUN] Discovered public endpoint (from socket): " + text_of(socket.local_endpoint()) +
      " (via " + coturn.host_port() + ")";
  // Exactly one success line, and no failure line, shows that the first attempt was enough.
  EXPECT_EQ(log.matching(line).size(), 1u) << line;
  EXPECT_TRUE(log.matching("[STUN] Failed").empty());
}

// The run lasts about 900 ms, three answer limits of 300 ms one after another. The warnings must
// come in list order, since warnings[i] is compared with servers[i].
TEST(StunClientTest, ThreeSilentServersGiveThreeTimeouts) {
  testkit::LogCapture log;
  asio::io_context io;
  ScriptedStunServer a(io, silent()), b(io, silent()), c(io, silent());
  udp::socket socket = bound_socket(io);
  const std::vector<std::string> servers = {text_of(a.endpoint()), text_of(b.endpoint()),
                                            text_of(c.endpoint())};
  EXPECT_FALSE(run_binding(io, socket, settings_for(servers)));
  auto warnings = log.matching("[STUN] Failed with");
  // Fatal on a wrong count, because the loop below indexes the warnings.
  ASSERT_EQ(warnings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The search proves that server and reason stand together in the line; the ends_with check
    // after it proves that nothing follows the reason.
    EXPECT_NE(warnings[i].find("[STUN] Failed with " + servers[i] + " (from socket): STUN timeout"),
              std::string::npos)
        << warnings[i];
    EXPECT_TRUE(warnings[i].ends_with("STUN timeout")) << warnings[i];
  }
  // One request each, every one with a fresh transaction id.
  ASSERT_EQ(a.received().size(), 1u);
  // A count of one also shows that the client did not send again while it waited out its limit.
  ASSERT_EQ(b.received().size(), 1u);
  ASSERT_EQ(c.received().size(), 1u);
  EXPECT_NE(id_of(a.received()[0].bytes), id_of(b.received()[0].bytes));
  EXPECT_NE(id_of(b.received()[0].bytes), id_of(c.received()[0].bytes));
}

// The silent server in front makes the client get past a timeout first. The last server would
// answer with a different mapping, so its empty request list shows that the run stopped at the
// first answer.
TEST(StunClientTest, FirstAnswerEndsTheRun) {
  asio::io_context io;
  ScriptedStunServer silent_one(io, silent()), first(io, answering(kMappedA)),
      never_asked(io, answering(kMappedB));
  udp::socket socket = bound_socket(io);
  auto got = run_binding(io, socket,
                         settings_for({text_of(silent_one.endpoint()), text_of(first.endpoint()),
                                       text_of(never_asked.endpoint())}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mapped, kMappedA);
  EXPECT_EQ(got->server, text_of(first.endpoint()));
  EXPECT_TRUE(never_asked.received().empty());
}

// A forged answer from another port of the same host, carrying the right transaction id and
// arriving before the real one, is not taken: the real server's answer is.
TEST(StunClientTest, AnswerCountsOnlyFromTheServerAsked) {
  asio::io_context io;
  // Declared before |server|, whose responder refers to it, so that it is destroyed after it.
  ScriptedStunServer decoy(io, silent());
  ScriptedStunServer server(
      io, [&decoy](const std::vector<std::uint8_t>& request, const udp::endpoint& from) {
        // The forged answer leaves before the responder returns the real one. Without the sender
        // check in exchange the result would be kMappedB.
        decoy.send(quic::testing::success_response(id_of(request), kMappedB), from);
        return std::optional<std::vector<std::uint8_t>>(
            quic::testing::success_response(id_of(request), kMappedA));
      });
  // Makes sure the two differ in port, so the port alone is enough to tell the forged datagram
  // from the real one.
  ASSERT_NE(decoy.endpoint().port(), server.endpoint().port());
  udp::socket socket = bound_socket(io);
  auto got = run_binding(io, socket, settings_for({text_of(server.endpoint())}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mapped, kMappedA);
}

// With no real answer to follow, the ignored datagram must leave the attempt waiting until its
// limit. The single warning therefore ends in the timeout text: the forged mapping was neither
// returned nor reported as a bad answer.
TEST(StunClientTest, ForgedAnswerAloneIsNotTaken) {
  testkit::LogCapture log;
  asio::io_context io;
  ScriptedStunServer decoy(io, silent());
  ScriptedStunServer server(
      io, [&decoy](const std::vector<std::uint8_t>& request, const udp::endpoint& from) {
        decoy.send(quic::testing::success_response(id_of(request), kMappedB), from);
        return std::optional<std::vector<std::uint8_t>>();
      });
  udp::socket socket = bound_socket(io);
  EXPECT_FALSE(run_binding(io, socket, settings_for({text_of(server.endpoint())})));
  auto warnings = log.matching("[STUN] Failed with");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].ends_with("STUN timeout")) << warnings[0];
}

// Failures of one server, each with its text; the next server is asked every time.
TEST(StunClientTest, EachFailureIsLocalToItsServer) {
  testkit::LogCapture log;
  asio::io_context io;
  // Answers from the right address with the wrong id, so the datagram passes the sender check and
  // is refused by the codec. XOR with 0xff changes the first byte whatever its value, so the id is
  // sure to differ.
  ScriptedStunServer stale(io, [](const std::vector<std::uint8_t>& request, const udp::endpoint&) {
    quic::StunTransactionId other = id_of(request);
    other[0] ^= 0xff;
    return std::optional<std::vector<std::uint8_t>>(
        quic::testing::success_response(other, kMappedB));
  });
  // Three bytes are fewer than the 20 of a STUN header, so parsing stops at the length check.
  ScriptedStunServer garbage(io, [](const std::vector<std::uint8_t>&, const udp::endpoint&) {
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  });
  ScriptedStunServer good(io, answering(kMappedA));
  udp::socket socket = bound_socket(io);
  // Four servers that fail in different ways, then one that answers. Reaching the last proves that
  // none of the failures ended the run.
  const std::vector<std::string> servers = {"[::1]:3478",  // an IPv6 address only
                                            "no-port",     // not host:port
                                            text_of(stale.endpoint()), text_of(garbage.endpoint()),
                                            text_of(good.endpoint())};
  auto got = run_binding(io, socket, settings_for(servers));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mapped, kMappedA);
  auto warnings = log.matching("[STUN] Failed with");
  ASSERT_EQ(warnings.size(), 4u);
  // texts[i] belongs to servers[i]; the good server has no entry, hence four warnings for five
  // servers. The first two share a text but fail at different points: "no-port" is refused before
  // any look-up, while the IPv6 address is passed over when an IPv4 one is sought.
  const std::vector<std::string> texts = {
      "STUN server DNS resolution failed", "STUN server DNS resolution failed",
      quic::StunError(quic::StunError::Kind::kTransactionIdMismatch).text(),
      quic::StunError(quic::StunError::Kind::kHeaderTooShort).text()};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(
        warnings[i].ends_with("[STUN] Failed with " + servers[i] + " (from socket): " + texts[i]))
        << warnings[i];
  }
  // One request each: a bad answer from the server asked ends its attempt and is not followed by a
  // second try.
  EXPECT_EQ(stale.received().size(), 1u);
  EXPECT_EQ(garbage.received().size(), 1u);
}

constexpr char kSilentDnsChild[] = "TARNBECK_STUN_SILENT_DNS_CHILD";

// Names the name server never answers for (the resolver alone would wait 30 s for each): each
// fails at the DNS limit.
TEST(StunClientTest, UnansweredNamesTimeOutAtTheDnsLimit) {
  // The test runs in two roles. Without the variable it only starts itself again, by the full test
  // name given here, and returns; with the variable set it goes on to the checks below. Renaming
  // the test means changing that string too.
  if (std::getenv(kSilentDnsChild) == nullptr) {
    testkit::rerun_with_silent_name_server(kSilentDnsChild,
                                           "StunClientTest.UnansweredNamesTimeOutAtTheDnsLimit");
    return;
  }
  testkit::SilentNameServer dns;
  if (!dns.mounted()) GTEST_SKIP() << dns.failure();
  testkit::LogCapture log;
  asio::io_context io;
  udp::socket socket = bound_socket(io);
  const std::string name = testkit::kUnresolvableName;
  // One name with two ports gives two servers whose warnings can be told apart, and shows that the
  // limit applies to each look-up anew.
  const std::vector<std::string> servers = {name + ":3478", name + ":19302"};
  StunClientSettings settings = settings_for(servers);
  // Two look-ups at 1 s each take about 2 s, well under the 10 s bound below, whereas waiting for
  // the resolver even once would exceed it.
  settings.dns_timeout = 1000ms;
  const auto began = std::chrono::steady_clock::now();
  auto got = run_binding(io, socket, settings);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The abandoned look-ups end before the context goes.
  dns.start_refusing();
  EXPECT_FALSE(got);
  auto warnings = log.matching("[STUN] Failed with");
  ASSERT_EQ(warnings.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(warnings[i].ends_with("[STUN] Failed with " + servers[i] +
                                      " (from socket): STUN DNS timeout"))
        << warnings[i];
  }
}

// The loop in stun_binding has nothing to go through, so the result is none, with no request sent
// and no timeout waited for.
TEST(StunClientTest, EmptyServerListAsksNobody) {
  asio::io_context io;
  udp::socket socket = bound_socket(io);
  EXPECT_FALSE(run_binding(io, socket, settings_for({})));
}

// Checks the pure function with made-up interface lists, so the outcome does not depend on the
// machine the test runs on.
TEST(StunClientTest, AdvertisedInterfaceAddresses) {
  using Ip = platform::Ipv4Bytes;
  auto ep = [](const char* ip, std::uint16_t port) {
    return udp::endpoint(asio::ip::make_address_v4(ip), port);
  };
  struct Case {
    const char* name;
    std::vector<Ip> interfaces;
    std::optional<udp::endpoint> extra;
    std::vector<udp::endpoint> want;
  };
  const std::vector<Case> cases = {
      {"link-local after, repeats and loopback dropped",
       {{169, 254, 10, 1}, {192, 168, 1, 20}, {127, 0, 0, 1}, {192, 168, 1, 20}},
       std::nullopt,
       {ep("192.168.1.20", 40000), ep("169.254.10.1", 40000)}},
      {"unusable ranges dropped",
       {{0, 0, 0, 0},
        {255, 255, 255, 255},
        {224, 0, 0, 5},
        {239, 1, 1, 1},
        {192, 0, 2, 7},
        {198, 51, 100, 1},
        {203, 0, 113, 9},
        {10, 0, 0, 2},
        {100, 64, 0, 1}},
       std::nullopt,
       {ep("10.0.0.2", 40000), ep("100.64.0.1", 40000)}},
      {"order kept within each group",
       {{169, 254, 2, 2}, {10, 1, 1, 1}, {169, 254, 1, 1}, {172, 16, 0, 1}},
       std::nullopt,
       {ep("10.1.1.1", 40000), ep("172.16.0.1", 40000), ep("169.254.2.2", 40000),
        ep("169.254.1.1", 40000)}},
      {"extra equal to a listed address is not repeated",
       {{10, 0, 0, 2}},
       ep("10.0.0.2", 40000),
       {ep("10.0.0.2", 40000)}},
      {"extra with another port is appended",
       {{10, 0, 0, 2}},
       ep("10.0.0.2", 50000),
       {ep("10.0.0.2", 40000), ep("10.0.0.2", 50000)}},
      {"nothing listed: just the extra", {}, ep("198.18.5.5", 61000), {ep("198.18.5.5", 61000)}},
      {"nothing at all", {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors checks order as well as content. Interface addresses all get port
    // 40000, so an |extra| on 40000 can match one of them and an |extra| on 50000 cannot.
    EXPECT_EQ(interface_addrs_from(c.interfaces, 40000, c.extra), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnbeck::datachannel
