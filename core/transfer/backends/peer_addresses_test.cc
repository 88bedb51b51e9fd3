/*
 * Checks the address filter, the connection count, the failure classification and the refreshed
 * address list through their public functions. Environments are built from in-memory maps, so the
 * results do not depend on the variables of the process running the tests. Most tests walk a table
 * of inputs and expected answers, and print the failing input with the mismatch. The address texts
 * go through the real Multiaddr parser, so a parse failure shows up as a test failure too.
 */
#include "core/transfer/backends/peer_addresses.h"

#include <gtest/gtest.h>

namespace tarnbeck::transfer {
namespace {

// With nullopt the variable is absent from the map, which is a different case from one set to an
// empty text.
config::EnvLookup env_with(std::optional<std::string> loopback) {
  std::map<std::string, std::string, std::less<>> vars;
  if (loopback) vars["TARNBECK_ALLOW_LOOPBACK_PEERS"] = *loopback;
  return config::env_from_map(std::move(vars));
}

TEST(PeerAddressFilter, RefusesUnreachableAddresses) {
  struct Case {
    std::string addr;
    bool plain;    // without the loopback permission
    bool allowed;  // with TARNBECK_ALLOW_LOOPBACK_PEERS=1
  };
  const Case cases[] = {
      {"/ip4/93.184.216.34/tcp/4001", true, true},
      {"/ip4/192.168.1.20/udp/4001/quic-v1", true, true},
      {"/ip4/10.0.0.1/tcp/1", true, true},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip4/127.8.9.10/udp/1/quic-v1", false, true},
      {"/ip4/0.0.0.0/tcp/4001", false, false},
      {"/ip4/255.255.255.255/tcp/4001", false, false},
      {"/ip4/224.0.0.251/udp/5353", false, false},
      {"/ip4/239.1.1.1/udp/1", false, false},
      {"/ip4/192.0.2.7/tcp/1", false, false},
      {"/ip4/198.51.100.7/tcp/1", false, false},
      {"/ip4/203.0.113.7/tcp/1", false, false},
      {"/ip4/192.0.3.7/tcp/1", true, true},
      {"/ip6/2001:db8::1/tcp/1", true, true},
      {"/ip6/::/tcp/1", false, false},
      {"/ip6/::1/tcp/1", false, true},
      {"/ip6/ff02::1/udp/1", false, false},
      {"/ip6/fe80::1/tcp/1", false, false},
      {"/ip6/febf::1/tcp/1", false, false},
      {"/ip6/fec0::1/tcp/1", true, true},
  };
  for (const auto& c : cases) {
    auto addr = p2p::Multiaddr::parse(c.addr);
    // Stops the test before a failed parse is dereferenced below.
    ASSERT_TRUE(addr) << c.addr << ": " << addr.error().message;
    EXPECT_EQ(is_dialable_peer_address(*addr, env_with(std::nullopt)), c.plain) << c.addr;
    EXPECT_EQ(is_dialable_peer_address(*addr, env_with("1")), c.allowed) << c.addr;
    // Only the exact word "1" grants loopback.
    EXPECT_EQ(is_dialable_peer_address(*addr, env_with("true")), c.plain) << c.addr;
  }
}

TEST(TcpDataChannelConnections, ReadsTheEnvironment) {
  // "9" and the 23-digit number differ on purpose: the first is a valid number and is clamped to
  // 4, the second overflows 64 bits and falls back to 3.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 3}, {"", 3},
      {"0", 1},          {"1", 1},
      {"2", 2},          {"4", 4},
      {"9", 4},          {"+2", 2},
      {" 2 ", 2},        {"+", 3},
      {"x", 3},          {"2x", 3},
      {"-1", 3},         {"99999999999999999999999", 3},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (value) vars["TARNBECK_TCP_DC_CONNS"] = *value;
    EXPECT_EQ(tcp_data_channel_connections(config::env_from_map(vars)), want)
        << (value ? *value : "<unset>");
  }
}

// Parses the texts in order. ASSERT_TRUE cannot be used in a function that returns a value, so a
// bad text is reported and skipped, leaving the list shorter.
std::vector<p2p::Multiaddr> addrs(std::initializer_list<std::string_view> texts) {
  std::vector<p2p::Multiaddr> out;
  for (std::string_view t : texts) {
    auto a = p2p::Multiaddr::parse(std::string(t));
    EXPECT_TRUE(a) << t;
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

TEST(PeerLinkFailure, OnlyALostPeerIsRetriedOnFreshAddresses) {
  // The texts carry mixed case and extra words around the phrase. "Transfer not found" and "Share
  // not found" are close in wording, yet only the first counts as a lost peer.
  const std::pair<std::string_view, bool> cases[] = {
      {"Transfer request failed: DialFailure", true},
      {"Bulk transfer failed: ConnectionClosed", true},
      {"Folder sync request failed: Timeout", true},
      {"Transfer request failed: Io(Custom { kind: Other })", true},
      {"data channel: Connection reset by peer", true},
      {"data channel: Broken pipe", true},
      {"data channel: the network connection to the receiver was lost (conn[0]: conn[0] "
       "response: QUIC peer stopped answering)",
       true},
      {"No response received", true},
      {"Transfer not found", true},
      {"Transfer request failed: UnsupportedProtocols", false},
      {"Final checksum mismatch", false},
      {"Insufficient disk space: need 300 MiB", false},
      {"Share not found", false},
      {"Receiver encryption key is invalid for transfer t", false},
      {"", false},
  };
  for (const auto& [text, lost] : cases) EXPECT_EQ(is_peer_link_failure(text), lost) << text;
}

TEST(PeerLinkFailure, RetriesStayWithinTheSchedule) {
  // Three waits: four attempts in all; the last failure ends the send.
  const config::RetrySchedule schedule = config::secs_to_durations({1, 3, 10});
  const std::string_view lost = "Transfer request failed: DialFailure";
  EXPECT_EQ(peer_retry_delay(lost, false, 0, schedule), config::Nanos(std::chrono::seconds(1)));
  EXPECT_EQ(peer_retry_delay(lost, false, 1, schedule), config::Nanos(std::chrono::seconds(3)));
  EXPECT_EQ(peer_retry_delay(lost, false, 2, schedule), config::Nanos(std::chrono::seconds(10)));
  // Attempt 3 is past the three waits, so even a lost link gets no further attempt.
  EXPECT_EQ(peer_retry_delay(lost, true, 3, schedule), std::nullopt);
  // An empty schedule allows no retry at all, not even after the first failure.
  EXPECT_EQ(peer_retry_delay(lost, false, 0, config::secs_to_durations({})), std::nullopt);
  // A failure the peer answered is final while its link stands; with the link gone the text
  // does not matter (a receiver killed mid-write leaves whatever text the write got).
  const std::string_view answered = "Data channel receiver acknowledged 3/75 chunks";
  // The same text and attempt give opposite answers in these two checks; only the link flag
  // differs.
  EXPECT_EQ(peer_retry_delay(answered, false, 0, schedule), std::nullopt);
  EXPECT_EQ(peer_retry_delay(answered, true, 0, schedule), config::Nanos(std::chrono::seconds(1)));
}

TEST(RefreshedPeerAddresses, FreshFirstThenKnownOnceEach) {
  const auto env = env_with("1");
  const auto fresh =
      addrs({"/ip4/127.0.0.1/tcp/4102", "/ip4/0.0.0.0/tcp/9", "/ip4/127.0.0.1/udp/4103/quic-v1"});
  const auto known = addrs({"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4102"});
  // Port 4102 is in both lists and appears once, at its fresh position; 4001 comes last as the
  // only known address not already present. Comparing whole vectors checks the order as well as
  // the content.
  EXPECT_EQ(refreshed_peer_addresses(fresh, known, env),
            addrs({"/ip4/127.0.0.1/tcp/4102", "/ip4/127.0.0.1/udp/4103/quic-v1",
                   "/ip4/127.0.0.1/tcp/4001"}));
  // Without the loopback permission nothing of these is dialable.
  EXPECT_TRUE(refreshed_peer_addresses(fresh, known, env_with(std::nullopt)).empty());
  // Nothing fresh: the known addresses as they were.
  EXPECT_EQ(refreshed_peer_addresses({}, known, env), known);
}

}  // namespace
}  // namespace tarnbeck::transfer
