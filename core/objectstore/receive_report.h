// OVERVIEW: how an object-store receive tells the cloud its outcome: the completion of the
// transfer, or its failure with the phase it failed in. A report the cloud refuses is logged
// and changes nothing else. Error texts pass through redact_secrets before they leave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/objectstore/receive_context.h"

namespace tarnbeck::objectstore {

// PATCH status "completed".
boost::asio::awaitable<void> report_receive_completion(const R2ReceiveContext& ctx,
                                                       std::string transfer_id);

// PATCH status "failed" with |error|, the phase, side "receiver" and transport "r2".
boost::asio::awaitable<void> report_receive_failure(const R2ReceiveContext& ctx,
                                                    std::string transfer_id, std::string error,
                                                    std::string phase);

}  // namespace tarnbeck::objectstore
