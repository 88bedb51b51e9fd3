/*
 * Sorts peer addresses by the raw bytes of their IP components, reads a connection count from the
 * environment, and decides from a failure text whether and when a send tries again. The two
 * classifiers give a small verdict code that is_dialable_peer_address folds over the components of
 * an address, and refreshed_peer_addresses uses that answer as its filter. peer_retry_delay first
 * asks is_peer_link_failure, then the schedule. Nothing is kept between calls, so a changed
 * environment takes effect at the next call.
 */
#include "core/transfer/backends/peer_addresses.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "core/base/ascii.h"

namespace tarnbeck::transfer {
namespace {

// Indexes three bytes without a check, so the caller must have verified the length first.
bool ip4_in(const Bytes& ip, std::array<std::uint8_t, 3> net24) {
  return ip[0] == net24[0] && ip[1] == net24[1] && ip[2] == net24[2];
}

// 1: refused always; 2: loopback; 0: fine.
int classify_ip4(const Bytes& ip) {
  // This check must stay first, since the tests below index up to ip[3].
  if (ip.size() != 4) return 1;
  if (ip[0] == 127) return 2;
  if (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) return 1;
  if (ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255) return 1;
  // The mask keeps the top four bits: 239 (0xef) gives 0xe0 and is refused, while 240 (0xf0) does
  // not match.
  if ((ip[0] & 0xf0) == 0xe0) return 1;  // 224.0.0.0/4
  if (ip4_in(ip, {192, 0, 2}) || ip4_in(ip, {198, 51, 100}) || ip4_in(ip, {203, 0, 113})) return 1;
  return 0;
}

int classify_ip6(const Bytes& ip) {
  if (ip.size() != 16) return 1;
  bool leading_zero = true;
  // Covers bytes 0 to 14 only; the last byte then tells :: from ::1.
  for (std::size_t i = 0; i < 15; ++i) leading_zero = leading_zero && ip[i] == 0;
  if (leading_zero && ip[15] == 0) return 1;              // ::
  if (leading_zero && ip[15] == 1) return 2;              // ::1
  if (ip[0] == 0xff) return 1;                            // ff00::/8
  // The prefix ends two bits into the second byte: febf gives 0xbf & 0xc0 = 0x80 and is refused,
  // fec0 gives 0xc0 and passes.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return 1;  // fe80::/10
  return 0;
}

}  // namespace

bool is_dialable_peer_address(const p2p::Multiaddr& addr, const config::EnvLookup& env) {
  bool loopback = false;
  for (const auto& c : addr.components()) {
    int verdict = 0;
    if (c.protocol == p2p::Protocol::kIp4) verdict = classify_ip4(c.value);
    if (c.protocol == p2p::Protocol::kIp6) verdict = classify_ip6(c.value);
    if (verdict == 1) return false;
    // Loopback is only noted here, because a later component may still be refused outright, which
    // no permission overrides.
    if (verdict == 2) loopback = true;
  }
  if (!loopback) return true;
  // An empty lookup function counts as an unset variable, so loopback stays refused.
  auto allow = env ? env("TARNBECK_ALLOW_LOOPBACK_PEERS") : std::nullopt;
  return allow && *allow == "1";
}

std::uint32_t tcp_data_channel_connections(const config::EnvLookup& env) {
  auto raw = config::env_text(env, "TARNBECK_TCP_DC_CONNS");
  if (!raw) return kDefaultTcpDataChannelConnections;
  std::string_view text = config::trim_white_space(*raw);
  // from_chars accepts no plus sign, so one is removed here; "++2" still fails below and gives the
  // default.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultTcpDataChannelConnections;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing "2x" succeeds with 2 but stops at the x, so the end pointer must be checked as well as
  // the error code.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return kDefaultTcpDataChannelConnections;
  }
  if (value == 0) return 1;
  // Clamping before the cast keeps the narrowing lossless: 5000000000 fits in 64 bits and gives 4,
  // not a wrapped value.
  if (value > kMaxTcpDataChannelConnections) return kMaxTcpDataChannelConnections;
  return static_cast<std::uint32_t>(value);
}

namespace {

// Lower-cased phrases of the failures that lose the peer: the node's outbound failure kinds
// ("Transfer request failed: DialFailure", "Bulk transfer failed: Io(...)"), the transports'
// socket errors, a data channel whose connections lost the network, and the answer of a
// receiver that restarted.
constexpr std::string_view kLinkFailurePhrases[] = {
    "dialfailure",
    "dial failure",
    "connectionclosed",
    "connection closed",
    "connection reset",
    "connection refused",
    "connection lost",
    "connection aborted",
    "broken pipe",
    "stream closed",
    "not connected",
    "end of file",
    "no response received",
    "failed: timeout",
    "failed: io(",
    "transfer not found",
    "network connection to the receiver was lost",
};

}  // namespace

bool is_peer_link_failure(std::string_view text) {
  // The phrases are matched as substrings of the lowered text, so a new phrase must be written in
  // lower case or it never matches.
  const std::string lowered = ascii_lower(text);
  return std::any_of(std::begin(kLinkFailurePhrases), std::end(kLinkFailurePhrases),
                     [&](std::string_view p) { return lowered.find(p) != std::string::npos; });
}

std::optional<config::Nanos> peer_retry_delay(std::string_view text, bool link_lost,
                                              std::uint32_t attempt,
                                              const config::RetrySchedule& schedule) {
  // A lost link is enough by itself; the text is examined only while the link stands.
  if (!link_lost && !is_peer_link_failure(text)) return std::nullopt;
  return config::backoff_delay(schedule, attempt);
}

std::vector<p2p::Multiaddr> refreshed_peer_addresses(const std::vector<p2p::Multiaddr>& fresh,
                                                     const std::vector<p2p::Multiaddr>& known,
                                                     const config::EnvLookup& env) {
  std::vector<p2p::Multiaddr> out;
  auto add = [&](const p2p::Multiaddr& a) {
    if (!is_dialable_peer_address(a, env)) return;
    // Only the comparison uses the bare form. The list keeps the address as given, so when two
    // differ just in their peer id suffix, the first one added stays, suffix included.
    const p2p::Multiaddr bare = a.without_peer_id();
    for (const p2p::Multiaddr& have : out) {
      if (have.without_peer_id() == bare) return;
    }
    out.push_back(a);
  };
  // Fresh addresses go in first, which both puts them ahead in the dial order and lets them win
  // over a known duplicate.
  for (const p2p::Multiaddr& a : fresh) add(a);
  for (const p2p::Multiaddr& a : known) add(a);
  return out;
}

}  // namespace tarnbeck::transfer
