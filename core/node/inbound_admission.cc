#include "core/node/inbound_admission.h"

#include <fmt/format.h>

#include "core/base/log.h"

namespace tarnbeck::p2p {
namespace {

constexpr std::string_view kLogTarget = "tarnbeck::p2p::node";

}  // namespace

boost::asio::awaitable<std::optional<std::string>> admit_gated_peer(std::shared_ptr<PeerGate> gate,
                                                                    PeerId peer,
                                                                    std::string_view word) {
  auto refusal = gate->check_peer(peer);
  if (!refusal) co_return std::nullopt;
  EP_LOG_WARN(kLogTarget,
              fmt::runtime(fmt::format("[P2P] Refusing {} from unpaired peer {{}}: {{}}", word)),
              peer.to_base58(), *refusal);
  gate->request_gate_refresh();
  co_return refusal;
}

boost::asio::awaitable<std::optional<std::string>> admit_transfer_peer(
    std::shared_ptr<PeerGate> gate, PeerId peer, std::chrono::milliseconds wait) {
  auto refusal = co_await gate->check_peer_with_wait(peer, wait);
  if (!refusal) co_return std::nullopt;
  EP_LOG_WARN(kLogTarget, "[P2P] Refusing transfer from unpaired peer {}: {}", peer.to_base58(),
              *refusal);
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
