// The checks that admit an inbound exchange before any of its request is read: the peer gate
// for browse, command, download, file operations and folder sync, and for transfers the gate
// (with a short wait for a fresh paired-endpoint list) before the request and its sender's
// binding to the transfer before the payload. The node installs them on its protocols
// (RequestResponse::set_admission, TransferCodec::payload_check).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/node/peer_gate.h"
#include "core/protocols/transfer_codec.h"
#include "core/protocols/transfer_handler.h"

namespace tarnbeck::p2p {

// How long a transfer's first request waits for a paired-endpoint list that admits its peer.
inline constexpr std::chrono::milliseconds kTransferGateWait{3000};

// Nothing when |gate| admits |peer|; else logs the refusal (|word| names the protocol in the
// line), wakes the gate's refresh and returns the gate's text. Never waits.
boost::asio::awaitable<std::optional<std::string>> admit_gated_peer(std::shared_ptr<PeerGate> gate,
                                                                    PeerId peer,
                                                                    std::string_view word);

// As admit_gated_peer for transfer requests, waiting up to |wait| for a refreshed list that
// admits the peer; a refusal reads "initiation refused: " and the gate's text.
boost::asio::awaitable<std::optional<std::string>> admit_transfer_peer(
    std::shared_ptr<PeerGate> gate, PeerId peer, std::chrono::milliseconds wait);

// The payload check of the transfer codec: asks the handler that |handler| yields at the time
// of the request (none installed: admitted; the node then answers the request itself).
using TransferHandlerSource = std::function<std::shared_ptr<protocols::TransferRequestHandler>()>;
protocols::TransferPayloadCheck transfer_payload_check(TransferHandlerSource handler);

// Installs admit_gated_peer on |rr| (a RequestResponse); |refuse| builds the protocol's failed
// response from the refusal text.
template <class RR, class Refuse>
void gate_inbound(RR& rr, std::shared_ptr<PeerGate> gate, std::string_view word, Refuse refuse) {
  typename RR::Admission admission;
  admission.check = [gate = std::move(gate), word](PeerId peer) {
    return admit_gated_peer(gate, std::move(peer), word);
  };
  admission.refuse = std::move(refuse);
  rr.set_admission(std::move(admission));
}

// Installs admit_transfer_peer (waiting kTransferGateWait) on the transfer protocol's |rr|.
template <class RR>
void gate_transfers(RR& rr, std::shared_ptr<PeerGate> gate) {
  typename RR::Admission admission;
  admission.check = [gate = std::move(gate)](PeerId peer) {
    return admit_transfer_peer(gate, std::move(peer), kTransferGateWait);
  };
  admission.refuse = [](std::string text) {
    return protocols::transfer_error_response(std::move(text));
  };
  rr.set_admission(std::move(admission));
}

}  // namespace tarnbeck::p2p
