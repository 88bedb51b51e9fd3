// OVERVIEW: how an object-store receive begins and ends with the cloud: the receive claim, and
// the outcome (the completion of the transfer, or its failure with the phase it failed in, or an
// interruption left resumable and unreported). A report the cloud refuses is logged and changes
// nothing else. Error texts pass through redact_secrets before they leave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/base/expected.h"
#include "core/objectstore/file_receive.h"
#include "core/objectstore/receive_context.h"

namespace tarnbeck::objectstore {

// PATCH status "completed".
boost::asio::awaitable<void> report_receive_completion(const R2ReceiveContext& ctx,
                                                       std::string transfer_id);

// PATCH status "failed" with |error|, the phase, side "receiver" and transport "r2".
boost::asio::awaitable<void> report_receive_failure(const R2ReceiveContext& ctx,
                                                    std::string transfer_id, std::string error,
                                                    std::string phase);

// Takes the receive claim when |ctx| asks for one. False, logged, when the claim failed (the
// transfer stays ready for a retry) or had been closed already. |what| names the transfer in
// the lines: "Transfer" or "Folder transfer".
boost::asio::awaitable<bool> claim_receive(const R2ReceiveContext& ctx, std::string transfer_id,
                                           std::string_view what);

// Ends a receive with the result of its steps: completed ("[R2] {what} {id} download
// complete{detail}", then the completion report), interrupted while waiting for the sender
// ("[R2] {what} {id} interrupted; leaving it resumable", nothing reported), or failed (logged
// and reported with |phase|).
boost::asio::awaitable<FileReceiveOutcome> settle_receive(
    const R2ReceiveContext& ctx, std::string transfer_id, std::string_view what, std::string phase,
    Expected<std::string, std::string> result);

}  // namespace tarnbeck::objectstore
