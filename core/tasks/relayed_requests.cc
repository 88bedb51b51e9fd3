/*
 * Answers a relayed request through a chain of coroutines. The gate and the envelope check come
 * first, and a refusal there ends the request before share or command code runs. A request that
 * passes goes to the runner for its protocol, which parses the JSON and packs blocking work into a
 * job that owns its input. Failures come back as JSON refusals, so they take the same reply path
 * as results.
 */
#include "core/tasks/relayed_requests.h"

#include <utility>
#include <variant>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/crypto/epk_error.h"
#include "core/protocols/browse.h"
#include "core/protocols/command.h"
#include "core/protocols/file_ops.h"
#include "core/protocols/serving/browse_handler.h"
#include "core/protocols/serving/file_ops_handler.h"
#include "core/tasks/log.h"

namespace tarnbeck::tasks {
namespace asio = boost::asio;
namespace ev = signaling::events;
using detail::kHandlerTarget;
using json = nlohmann::json;

namespace {

// The delegation kind of a protocol; empty for any other protocol.
std::string grant_kind(std::string_view protocol) {
  // Whole strings are compared, so a trailing slash or different case yields the empty kind.
  if (protocol == kBrowseProtocol) return "browse";
  if (protocol == kFileOpsProtocol) return "fileops";
  if (protocol == kCommandProtocol) return "command";
  return {};
}

json command_response_value(const protocols::CommandResponse& response) {
  json value = json::object();
  // Absent data or error is left out and not written as null. Insertion order does not matter,
  // because nlohmann::json keeps object keys sorted, which puts "data" and "error" before
  // "success".
  if (response.data) value["data"] = *response.data;
  if (response.error) value["error"] = *response.error;
  value["success"] = response.success;
  return value;
}

// The refusal of steps 1 and 2, or none when the request may run.
asio::awaitable<std::optional<std::string>> key_pinning_refusal(const CloudRelay::Parts& p,
                                                                const ev::EndpointRequest& r) {
  // Comes before the envelope is looked at: a blocking state refuses a correctly signed request
  // too.
  if (std::optional<std::string> blocked = co_await check_epk_gate(p.gate)) {
    EP_LOG_WARN(kHandlerTarget, "[Agent] TarnSignet state blocks request {}: {}", r.request_id,
                *blocked);
    co_return blocked;
  }
  // Copied, because the request is borrowed and the caller still needs it for dispatch.
  std::optional<crypto::EpkAuthEnvelope> envelope = r.epk_auth;
  std::string kind = grant_kind(r.protocol);
  EpkGateState::RequestCheck check = co_await p.gate.verify_relayed_request(
      p.endpoint_id, r.protocol, r.request, std::move(envelope), std::move(kind));
  switch (check.stage) {
    case EpkGateState::RequestStage::kNotConfigured:
      // With no key there is nothing to verify against, so an envelope that came along is ignored.
      co_return std::nullopt;
    case EpkGateState::RequestStage::kInvalidKey:
      EP_LOG_WARN(kHandlerTarget,
                  "[Agent] EPK is configured but the public key is invalid — blocking request {}",
                  r.request_id);
      co_return std::string(kEpkInvalidConfigurationText);
    case EpkGateState::RequestStage::kNoEnvelope:
      EP_LOG_WARN(kHandlerTarget, "[Agent] EPK required but no auth envelope for request {}",
                  r.request_id);
      co_return std::string(kEpkSignatureRequiredText);
    case EpkGateState::RequestStage::kNoOrgId:
      EP_LOG_WARN(kHandlerTarget,
                  "[Agent] EPK delegated request {}, rejected: organization identity unavailable",
                  r.request_id);
      co_return std::string(kEpkDelegatedOrgUnavailableText);
    case EpkGateState::RequestStage::kVerified:
      break;
  }
  // Reached for kVerified alone, as the other stages have returned. That stage means the check was
  // carried out; whether it passed is in the outcome.
  if (!check.outcome) {
    std::string text(crypto::epk_error_text(check.outcome.error()));
    EP_LOG_WARN(kHandlerTarget, "[Agent] EPK verification failed for request {}: {}", r.request_id,
                text);
    co_return text;
  }
  EP_LOG_DEBUG(kHandlerTarget, "[Agent] EPK verification passed for request {}", r.request_id);
  co_return std::nullopt;
}

asio::awaitable<json> run_browse(const CloudRelay::Parts& p, const json& value) {
  // Malformed input is refused here, before the share table is copied or the pool is used.
  Result<protocols::BrowseRequest> parsed = protocols::deserialize_browse_request(value);
  if (!parsed) co_return relay_refusal("Invalid browse request: " + parsed.error().message);
  RegisteredShares shares = co_await p.share_table->snapshot();
  // The job owns the request, the table and the limits, so it refers to nothing in this coroutine,
  // and later changes to the share table do not reach it.
  auto job = [request = std::move(*parsed), table = std::move(shares),
              limits = p.signature_limits] {
    return protocols::handle_browse_request(request, table, limits);
  };
  Result<protocols::BrowseResponse> response =
      co_await run_blocking_job(*p.pool, std::move(job), "Browse request task failed");
  // An error here means the job itself failed, for example by throwing: "Browse request task
  // failed: boom". A refusal by the handler, such as a path outside the share, is an ordinary
  // response with success false.
  if (!response) co_return relay_refusal(response.error().message);
  co_return protocols::serialize_browse_response(*response);
}

asio::awaitable<json> run_file_ops(const CloudRelay::Parts& p, const json& value) {
  Result<protocols::FileOpsRequest> parsed = protocols::deserialize_file_ops_request(value);
  if (!parsed) co_return relay_refusal("Invalid fileops request: " + parsed.error().message);
  RegisteredShares shares = co_await p.share_table->snapshot();
  auto job = [request = std::move(*parsed), table = std::move(shares)] {
    return protocols::handle_file_ops_request(request, table);
  };
  Result<protocols::FileOpsResponse> response =
      co_await run_blocking_job(*p.pool, std::move(job), "Fileops request task failed");
  if (!response) co_return relay_refusal(response.error().message);
  co_return protocols::file_ops_response_value(*response);
}

asio::awaitable<json> run_command(const CloudRelay::Parts& p, const json& value) {
  Result<protocols::CommandRequest> parsed = protocols::deserialize_command_request(value);
  if (!parsed) co_return relay_refusal("Invalid command request: " + parsed.error().message);
  // The two share-management actions are answered before the snapshot, so they use neither this
  // share table copy nor the command job.
  if (parsed->action == "sync-shares") {
    std::optional<json> payload = std::move(parsed->payload);
    co_return co_await reconcile_cloud_shares(p.share_management, std::move(payload));
  }
  if (parsed->action == "get-share-management-status") {
    co_return co_await share_management_status(p.share_management);
  }
  RegisteredShares shares = co_await p.share_table->snapshot();
  // Read once before the job is queued, so the job needs no access to the counter; the number may
  // be out of date when the answer is built.
  std::uint64_t active = p.active_transfers ? p.active_transfers->load() : 0;
  auto job = [request = std::move(*parsed), table = std::move(shares), active,
              scan = p.package_scan] {
    return protocols::handle_command_request(request, table, active, scan);
  };
  Result<protocols::CommandResponse> response =
      co_await run_blocking_job(*p.pool, std::move(job), "Command request task failed");
  if (!response) co_return relay_refusal(response.error().message);
  co_return command_response_value(*response);
}

}  // namespace

asio::awaitable<json> CloudRelay::answer(ev::EndpointRequest request) {
  // Returns before the protocol is looked at: with a key pinned, an unsigned request for an
  // unknown protocol gets the signature refusal, and no "handled" line is logged.
  if (std::optional<std::string> refused = co_await key_pinning_refusal(parts_, request)) {
    co_return relay_refusal(*refused);
  }
  json answer;
  if (request.protocol == kBrowseProtocol) {
    answer = co_await run_browse(parts_, request.request);
  } else if (request.protocol == kFileOpsProtocol) {
    answer = co_await run_file_ops(parts_, request.request);
  } else if (request.protocol == kCommandProtocol) {
    answer = co_await run_command(parts_, request.request);
  } else {
    answer = relay_refusal("Unknown protocol: " + request.protocol);
  }
  EP_LOG_INFO(kHandlerTarget, "[Agent] Endpoint request {} ({}) handled", request.request_id,
              request.protocol);
  co_return answer;
}

asio::awaitable<void> CloudRelay::handle_relayed_request(ev::EndpointRequest request) {
  // Copied before the request is moved into answer(), since the response has to carry the same id.
  std::string id = request.request_id;
  json response = co_await answer(std::move(request));
  // The result of sending is discarded: an answer is handed to the reply queue once and not tried
  // again here.
  signaling::SignalingMessage message =
      signaling::msg::EndpointResponse{std::move(id), std::move(response)};
  (void)co_await parts_.replies->send_message(std::move(message));
}

CloudRelay::Parts relay_parts_of(const CloudTaskHandler& handler, CloudRelay::Parts extra) {
  // A handler without an endpoint id gives an empty string, and this is the id passed to envelope
  // verification.
  extra.endpoint_id = handler.endpoint_id.value_or("");
  extra.replies = handler.replies;
  extra.share_table = handler.share_table;
  extra.pool = handler.pool;
  extra.gate = handler.gate;
  // Set member by member so that what |extra| brought in the same struct, such as machine_root, is
  // kept.
  extra.share_management.config_path = handler.config_path;
  extra.share_management.share_reconcile_tx = handler.share_reconcile_tx;
  extra.share_management.pool = handler.pool;
  return extra;
}

}  // namespace tarnbeck::tasks
