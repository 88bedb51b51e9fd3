// OVERVIEW: what the agent acts on among the user push channel's messages: a support-log
// request for this endpoint and the relayed transfer progress of another endpoint. Pure
// readers; the daemon starts the work.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/records/transfer_progress.h"

namespace tarnbeck::agent::services {

// The request id of a "support:collect-logs" request for |own_endpoint_id|, read from the
// message's "data" object: "type" exactly "support:collect-logs", a non-empty own id equal to
// "endpointId" byte for byte, and a non-empty string "requestId". Anything else: none.
std::optional<std::string> parse_support_log_request(const nlohmann::json& data,
                                                     std::string_view own_endpoint_id);

// The progress update of a {"type":"signaling","data":{"type":"transfer-progress",...}} message
// about another endpoint's transfer (a non-empty "transferId"): chunk counts 0 unless
// non-negative integers, status "transferring" unless a string, speed 0 unless a number.
// None for every other message and for this endpoint's own reports.
std::optional<cloud::KvBody> pushed_transfer_progress(const nlohmann::json& message,
                                                      std::string_view own_endpoint_id);

}  // namespace tarnbeck::agent::services
