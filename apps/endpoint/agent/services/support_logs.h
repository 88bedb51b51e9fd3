// OVERVIEW: support-log requests: the cloud asks this endpoint for its logs; the agent claims
// the request, builds the bundle (support_bundle.h) on the blocking pool, uploads it and marks
// the request complete, or reports a failure code ("LOG_COLLECT_IO", "LOG_UPLOAD_FAILED",
// "LOG_COMPLETE_FAILED"). Requests come from a poll of the pending ones after every connection
// of the user push channel and from "support:collect-logs" push messages.
//
// Plain HTTP requests of their own (each with a 120 s overall time-out, TLS verified against the
// host's name by the HTTP client), every one with the header X-Endpoint-Token. Request ids are
// percent-encoded into the paths; an id that could change the path is refused. Only a 2xx answer
// counts as an uploaded bundle. Log lines begin "[SupportLogs]". Nothing is retried and nothing
// survives a request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/endpoint/agent/services/support_bundle.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/http_client.h"

namespace tarnbeck::agent::services {

struct SupportLogContext {
  std::string api_url;
  std::string endpoint_token;
  std::string endpoint_id;
  std::filesystem::path log_anchor;  // only its parent directory is used
  std::shared_ptr<BlockingPool> pool;
  SupportBundleOptions bundle;
};

// The request ids of a pending answer's "/data/requests": every element that is an object with
// a non-empty string "requestId", in order.
std::vector<std::string> pending_request_ids(std::string_view body);

// Why a claim answer is declined, or nothing when it is accepted: the transport's error, the
// JSON reading error of a body that is not JSON (whatever the status), "status {} code {}" for a
// status outside 200-299 or a "success" that is not true, "missing r2Key".
std::optional<std::string> claim_refusal(const cloud::HttpOutcome& outcome);

// The complete body {"fileName":"agent-logs.tar.gz","fileSize":n,"sha256":"<hex>"}.
std::string complete_body(std::string_view bundle);

// One pending poll; starts one detached processing task per request id found.
boost::asio::awaitable<void> poll_pending_support_logs(SupportLogContext context);

// The whole life of one request.
boost::asio::awaitable<void> process_support_log_request(SupportLogContext context,
                                                         std::string request_id);

}  // namespace tarnbeck::agent::services
