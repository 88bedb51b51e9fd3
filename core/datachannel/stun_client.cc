/*
 * Finds the addresses a UDP socket may be reached at: the one STUN servers see, and the IPv4 ones
 * of the machine's interfaces. For each server stun_binding first resolves the name, then runs one
 * request and answer over the caller's socket. Both steps return either an endpoint or a failure
 * text, so the loop can treat a failure the same way wherever it arose: log it and go on to the
 * next server. The interface list is built separately, by filtering, ordering and appending, and
 * shares no state with the STUN part.
 */
#include "core/datachannel/stun_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "core/base/async/resolve_within.h"
#include "core/base/async/select.h"
#include "core/base/host_port.h"
#include "core/base/log.h"
#include "quic-transport/stun_codec.h"

namespace tarnbeck::datachannel {
namespace {

constexpr std::string_view kStunClientLogTarget = "tarnbeck::datachannel";
// Errors come back as values in the result tuple instead of being thrown, so a failed send or
// receive becomes one server's failure text and does not end the whole run.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The first IPv4 address of |server|, or the attempt's failure text.
asio::awaitable<std::variant<udp::endpoint, std::string>> resolve_first_v4(
    const std::string& server, std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!split_host_port(server, host, port))
    co_return std::string("STUN server DNS resolution failed");
  // An empty result means the time limit passed; a result holding an error code is the resolver's
  // own failure. The two give different texts.
  auto first = co_await resolve_udp_within(host, port, timeout);
  if (!first) co_return std::string("STUN DNS timeout");
  auto& [ec, results] = *first;
  if (ec) co_return ec.message();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint();
  }
  co_return std::string("STUN server DNS resolution failed");
}

using Received = std::tuple<boost::system::error_code, std::size_t>;

// One Binding exchange with |server_addr|: the mapped address or the failure text.
asio::awaitable<std::variant<udp::endpoint, std::string>> exchange(
    udp::socket& socket, const udp::endpoint& server_addr, std::chrono::milliseconds timeout) {
  // A new id for each exchange matters when one server is listed twice: a late answer to the first
  // request does not match the second.
  const quic::StunTransactionId id = quic::new_stun_transaction_id();
  const quic::StunMessage request = quic::encode_binding_request(id);
  auto [send_ec, sent] =
      co_await socket.async_send_to(asio::buffer(request), server_addr, kUseTuple);
  if (send_ec) co_return send_ec.message();

  auto ex = co_await asio::this_coro::executor;
  // Armed once, outside the loop, so ignored datagrams do not extend the wait: with a limit of
  // 3000 ms, a stray one at 2900 ms leaves 100 ms for the real answer.
  asio::steady_timer deadline(ex, timeout);
  std::array<std::uint8_t, kStunReceiveBuffer> buf{};
  for (;;) {
    buf.fill(0);
    udp::endpoint from;
    auto receive = socket.async_receive_from(asio::buffer(buf), from, kUseTuple);
    auto expiry = deadline.async_wait(kUseTuple);
    auto first = co_await select(std::move(receive), std::move(expiry));
    // The index follows the argument order of select: 0 is the receive, 1 the timer.
    if (first.index() == 1) co_return std::string("STUN timeout");
    auto [ec, n] = std::get<0>(first);
    if (ec) co_return fmt::format("STUN recv: {}", ec.message());
    if (from != server_addr) {
      // Only the server asked can answer; anyone else could forge the mapping.
      EP_LOG_DEBUG(kStunClientLogTarget, "[STUN] Ignored a datagram from {} while waiting for {}",
                   from.address().to_string() + ":" + std::to_string(from.port()),
                   server_addr.address().to_string() + ":" + std::to_string(server_addr.port()));
      continue;
    }
    auto parsed = quic::parse_binding_response(quic::StunBytes(buf.data(), n), id);
    if (!parsed) co_return parsed.error().text();
    co_return *parsed;
  }
}

bool advertised(const platform::Ipv4Bytes& ip) {
  const bool all_zero = ip == platform::Ipv4Bytes{0, 0, 0, 0};
  const bool broadcast = ip == platform::Ipv4Bytes{255, 255, 255, 255};
  const bool loopback = ip[0] == 127;
  const bool multicast = (ip[0] & 0xf0) == 0xe0;
  auto net24 = [&ip](std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return ip[0] == a && ip[1] == b && ip[2] == c;
  };
  const bool documentation = net24(192, 0, 2) || net24(198, 51, 100) || net24(203, 0, 113);
  return !(all_zero || broadcast || loopback || multicast || documentation);
}

}  // namespace

std::string endpoint_text(const udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

asio::awaitable<std::optional<StunBinding>> stun_binding(udp::socket& socket,
                                                         const StunClientSettings& settings) {
  // The limits apply per server, so the waits add up: three silent servers, each using up both
  // default limits of 3000 ms, take about 18 s. An empty list returns none without touching the
  // socket.
  for (const std::string& server : settings.servers) {
    auto resolved = co_await resolve_first_v4(server, settings.dns_timeout);
    std::string failure;
    if (auto* addr = std::get_if<udp::endpoint>(&resolved)) {
      const udp::endpoint server_addr = *addr;
      auto outcome = co_await exchange(socket, server_addr, settings.answer_timeout);
      if (auto* mapped = std::get_if<udp::endpoint>(&outcome)) {
        EP_LOG_DEBUG(kStunClientLogTarget,
                     "[STUN] Discovered public endpoint (from socket): {} (via {})",
                     endpoint_text(*mapped), server);
        co_return StunBinding{*mapped, server};
      }
      failure = std::get<std::string>(outcome);
    } else {
      failure = std::get<std::string>(resolved);
    }
    EP_LOG_WARN(kStunClientLogTarget, "[STUN] Failed with {} (from socket): {}", server, failure);
  }
  co_return std::nullopt;
}

std::vector<udp::endpoint> interface_addrs_from(const std::vector<platform::Ipv4Bytes>& interfaces,
                                                std::uint16_t port,
                                                const std::optional<udp::endpoint>& extra) {
  std::vector<platform::Ipv4Bytes> kept;
  for (const auto& ip : interfaces) {
    if (!advertised(ip)) continue;
    if (std::find(kept.begin(), kept.end(), ip) != kept.end()) continue;
    kept.push_back(ip);
  }
  std::stable_partition(kept.begin(), kept.end(), [](const platform::Ipv4Bytes& ip) {
    return !(ip[0] == 169 && ip[1] == 254);
  });
  std::vector<udp::endpoint> out;
  out.reserve(kept.size() + 1);
  for (const auto& ip : kept) out.emplace_back(asio::ip::address_v4(ip), port);
  // |extra| passes neither the range filter nor the link-local ordering: it goes last, whatever
  // its address.
  if (extra && std::find(out.begin(), out.end(), *extra) == out.end()) out.push_back(*extra);
  return out;
}

std::vector<udp::endpoint> local_interface_addrs(std::uint16_t port,
                                                 const std::optional<udp::endpoint>& extra) {
  return interface_addrs_from(platform::local_ipv4_addresses(), port, extra);
}

}  // namespace tarnbeck::datachannel
