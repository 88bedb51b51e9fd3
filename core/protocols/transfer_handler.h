// OVERVIEW: TransferRequestHandler, the transfer receiver as the peer-to-peer node sees it.
//
// The node hands every inbound "/tarnbeck/transfer/1.0.0" request to the installed handler,
// together with the peer that sent it (the identity proven by the connection's handshake), in a
// task of its own, and sends back the response it returns. The handler applies the peer gate
// to initiations and binds each transfer id to the peer that initiated it; every failure is a
// response with "success" false. Thread-safe: several requests may be handled at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/peer/peer_id.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::protocols {

class TransferRequestHandler {
 public:
  virtual ~TransferRequestHandler() = default;
  virtual boost::asio::awaitable<TransferResponse> handle_transfer_request(
      p2p::PeerId peer, TransferRequest request) = 0;
  // Asked once a request's JSON has arrived and before its payload is read: nothing lets |peer|
  // send the payload, a text refuses the request with that text. Must not wait. The default
  // admits every sender.
  virtual std::optional<std::string> check_payload_sender(const p2p::PeerId& peer,
                                                          const TransferRequest& request) {
    (void)peer;
    (void)request;
    return std::nullopt;
  }
};

}  // namespace tarnbeck::protocols
