/*
 * Runs one QUIC connection attempt in two steps on the endpoint's strand, the start and then the
 * wait for its handshake, and reports nothing back to the caller.
 */
#include "core/datachannel/listener_punch.h"

#include <fmt/format.h>

#include "core/base/async/on_strand.h"
#include "core/base/log.h"
#include "core/datachannel/stun_client.h"
#include "core/peer/multiaddr.h"
#include "quic-transport/udp_driver.h"

namespace tarnbeck::datachannel {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
constexpr std::string_view kListenerPunchLogTarget = "tarnbeck::datachannel";

// An awaitable's body runs only once it is awaited, so connect is called on the strand that
// on_strand moves this to, not where start_attempt is called.
asio::awaitable<Result<std::shared_ptr<quic::ConnState>>> start_attempt(
    std::shared_ptr<quic::QuicEndpoint> endpoint, udp::endpoint remote) {
  co_return endpoint->connect(remote, std::nullopt, quic::kQuicVersion1);
}

}  // namespace

asio::awaitable<void> punch_from_listener(std::shared_ptr<quic::QuicEndpoint> endpoint,
                                          udp::endpoint remote, std::chrono::milliseconds limit) {
  const quic::Strand strand = endpoint->strand();
  auto start = start_attempt(endpoint, remote);
  auto state = co_await on_strand(strand, std::move(start));
  if (!state) {
    EP_LOG_DEBUG(kListenerPunchLogTarget, "[Receiver] Punch error to {}: {}", endpoint_text(remote),
                 state.error().message);
    co_return;
  }
  // A handshake that does not finish in time is closed by the wait itself.
  auto handshake = quic::wait_handshake(*state, limit);
  auto done = co_await on_strand(strand, std::move(handshake));
  // A handshake that failed or ran out of time ends here without a log line; only a start failure
  // is logged.
  if (!done) co_return;
  // The bare state is wrapped in a QuicConnection just to close it.
  auto conn = std::make_shared<quic::QuicConnection>(
      *state, endpoint, p2p::quic_multiaddr_of(endpoint->local_endpoint()),
      p2p::quic_multiaddr_of(remote));
  conn->close(0, "punch");
}

}  // namespace tarnbeck::datachannel
