// OVERVIEW: how an object-store receive begins and ends with the cloud: the receive claim, and
// the outcome (the completion of the transfer, or its failure with the phase it failed in, or an
// interruption left resumable and unreported). The completion report is repeated while the
// cloud does not take it; a failure report goes once. A report the cloud refuses is logged and
// changes nothing else. Error texts pass through redact_secrets before they leave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/expected.h"
#include "core/objectstore/file_receive.h"
#include "core/objectstore/receive_context.h"

namespace tarnbeck::objectstore {

// Takes the receive claim when |ctx| asks for one. False, logged, when the claim failed (the
// transfer stays ready for a retry) or had been closed already. |what| names the transfer in
// the lines: "Transfer" or "Folder transfer".
boost::asio::awaitable<bool> claim_receive(const R2ReceiveContext& ctx, std::string transfer_id,
                                           std::string_view what);

// What a completed receive hands to settle_receive: the tail of its log line and the number of
// chunks it received.
struct ReceiveDone {
  std::string detail;
  std::uint32_t chunks = 0;
};

// Ends a receive with the result of its steps: completed ("[R2] {what} {id} download
// complete{detail}", then the completion report with the chunk count, the cloud's data required
// when the receive was claimed, its waits spent in the context's sleep), interrupted while
// waiting for the sender ("[R2] {what} {id} interrupted; leaving it resumable", nothing
// reported), or failed (logged and reported with |phase|, side "receiver", transport "r2", the
// error's category and recoverability).
boost::asio::awaitable<FileReceiveOutcome> settle_receive(
    const R2ReceiveContext& ctx, std::string transfer_id, std::string_view what, std::string phase,
    Expected<ReceiveDone, std::string> result);

}  // namespace tarnbeck::objectstore
