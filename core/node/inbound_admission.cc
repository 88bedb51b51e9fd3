#include "core/node/inbound_admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log.h"

namespace tarnbeck::p2p {
namespace {

constexpr std::string_view kInboundAdmissionLogTarget = "tarnbeck::p2p::node";
constexpr std::chrono::milliseconds kGatePoll{50};

}  // namespace

boost::asio::awaitable<std::optional<std::string>> admit_gated_peer(std::shared_ptr<PeerGate> gate,
                                                                    PeerId peer,
                                                                    std::string_view word) {
  auto refusal = gate->check_peer(peer);
  if (!refusal) co_return std::nullopt;
  EP_LOG_WARN(kInboundAdmissionLogTarget,
              fmt::runtime(fmt::format("[P2P] Refusing {} from unpaired peer {{}}: {{}}", word)),
              peer.to_base58(), *refusal);
  gate->request_gate_refresh();
  co_return refusal;
}

boost::asio::awaitable<std::optional<std::string>> admit_transfer_peer(
    std::shared_ptr<PeerGate> gate, PeerId peer, std::chrono::milliseconds wait) {
  // Waits on a timer, not on the gate's change queue: a wait left pending at shutdown then
  // ends with the executor instead of being kept alive by the gate it holds.
  auto refusal = gate->check_peer(peer);
  if (refusal) {
    gate->request_gate_refresh();
    const auto until = std::chrono::steady_clock::now() + wait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (auto now = std::chrono::steady_clock::now(); refusal && now < until;
         now = std::chrono::steady_clock::now()) {
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(kGatePoll, until - now));
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      refusal = gate->check_peer(peer);
    }
  }
  if (!refusal) co_return std::nullopt;
  EP_LOG_WARN(kInboundAdmissionLogTarget, "[P2P] Refusing transfer from unpaired peer {}: {}",
              peer.to_base58(), *refusal);
  co_return "initiation refused: " + *refusal;
}

protocols::TransferPayloadCheck transfer_payload_check(TransferHandlerSource handler) {
  return [handler = std::move(handler)](
             const PeerId& peer,
             const protocols::TransferRequest& request) -> std::optional<std::string> {
    auto installed = handler();
    if (!installed) return std::nullopt;
    return installed->check_payload_sender(peer, request);
  };
}

}  // namespace tarnbeck::p2p
