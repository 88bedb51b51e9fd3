#include "apps/endpoint/agent/daemon/heartbeat.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/base/log.h"
#include "core/base/version.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/http_client.h"
#include "core/codec/json_text.h"
#include "core/config/config_store.h"
#include "core/config/heartbeat_sync.h"
#include "core/config/locations.h"
#include "core/config/rate_limiter.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kHeartbeatLog[] = "tarnbeck_agent::daemon";

// The debug form of an optional text: None, or Some with the text quoted and escaped.
std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  codec::append_debug_string(out, *text);
  out += ')';
  return out;
}

}  // namespace

HeartbeatRequest build_heartbeat_request(const HeartbeatInputs& inputs,
                                         std::optional<std::string> ui_build) {
  HeartbeatRequest r;
  r.endpoint_id = inputs.endpoint_id;
  r.peer_id = inputs.peer_id;
  if (!inputs.listen_addrs.empty()) r.multiaddrs = inputs.listen_addrs;
  r.public_key = inputs.ed25519_public_key;
  r.x25519_public_key = inputs.x25519_public_key;
  r.agent_build = std::string(build_id());
  r.agent_commit = std::string(source_commit());
  r.agent_version = std::string(agent_version());
  r.supervisor_build = std::string(build_id());
  if (ui_build && !ui_build->empty()) r.ui_build = std::move(ui_build);
  r.sync_capabilities = {"shuttle-micro-pack-v1", "shuttle-generation-payload-v1",
                         "shuttle-zstd-chunks-v1"};
  r.signaling_connected = inputs.signaling_connected;
  if (auto cfg = config::load_config_or_default(inputs.config_path)) {
    r.epk_pinned_fingerprint = cfg->epk_pinned_fingerprint;
  }
  return r;
}

HeartbeatOutcome startup_heartbeat_outcome(const HeartbeatResult& result) {
  if (result.binding_invalid) return HeartbeatOutcome::kBindingInvalid;
  if (result.unauthorized) return HeartbeatOutcome::kAuthFailure;
  if (result.succeeded) return HeartbeatOutcome::kSuccess;
  return HeartbeatOutcome::kTransientFailure;
}

HeartbeatResult interpret_heartbeat_answer(
    const cloud::ApiResult<codec::ApiResponse<cloud::HeartbeatResponse>>& answer,
    const std::string& endpoint_id) {
  using Kind = cloud::ApiError::Kind;
  HeartbeatResult result;
  if (!answer) {
    const cloud::ApiError& error = answer.error();
    if (error.is(Kind::kUnauthorized)) {
      if (!error.code) {
        EP_LOG_WARN(kHeartbeatLog, "[Heartbeat] API returned 401 (Unauthorized)");
        result.unauthorized = true;
      } else if (*error.code == "BINDING_INVALID") {
        EP_LOG_ERROR(kHeartbeatLog,
                     "[UNPAIR-TRACE] [Heartbeat] API returned 401 BINDING_INVALID — binding is "
                     "no longer valid (org/user/membership change) endpoint_id={}",
                     endpoint_id);
        result.binding_invalid = true;
      } else {
        EP_LOG_WARN(kHeartbeatLog, "[Heartbeat] API returned 401 (Unauthorized, code={})",
                    *error.code);
        result.unauthorized = true;
      }
    } else if (error.is(Kind::kNotFound)) {
      EP_LOG_ERROR(kHeartbeatLog,
                   "[UNPAIR-TRACE] [Heartbeat] API returned 404, endpoint not found — treating "
                   "as removed endpoint_id={}",
                   endpoint_id);
      result.endpoint_deleted = true;
    } else if (error.is(Kind::kIncompatibleApiVersion)) {
      EP_LOG_ERROR(kHeartbeatLog,
                   "[Heartbeat] Cloud API version ({}) is newer than this agent supports (max "
                   "MAJOR={}). Signalling supervisor to update.",
                   error.message, error.supported_major);
      result.api_incompatible = true;
    } else {
      EP_LOG_ERROR(kHeartbeatLog, "Failed to send heartbeat: {}", cloud::describe_api_error(error));
    }
    return result;
  }
  const auto& envelope = *answer;
  if (!envelope.success) {
    EP_LOG_WARN(kHeartbeatLog, "Heartbeat failed: {}", debug_option(envelope.error));
    return result;
  }
  if (!envelope.data) {
    EP_LOG_WARN(kHeartbeatLog, "Heartbeat response success but no data");
    return result;
  }
  const cloud::HeartbeatResponse& data = *envelope.data;
  if (!data.endpoint) {
    EP_LOG_ERROR(kHeartbeatLog,
                 "[UNPAIR-TRACE] [Heartbeat] Endpoint was deleted from cloud (endpoint=null in "
                 "response) endpoint_id={}",
                 endpoint_id);
    result.endpoint_deleted = true;
    return result;
  }
  if (data.pending_transfers && !data.pending_transfers->empty()) {
    EP_LOG_INFO(kHeartbeatLog, "[Heartbeat] {} pending transfer(s) to dispatch",
                data.pending_transfers->size());
  }
  if (data.update_available) {
    EP_LOG_INFO(kHeartbeatLog, "[Heartbeat] Update available: {}", data.update_available->build);
  }
  if (data.speed) {
    config::set_bandwidth_ceiling(data.speed->max_bytes_per_sec);
    const std::string ceiling = data.speed->max_bytes_per_sec
                                    ? fmt::format("{} B/s", *data.speed->max_bytes_per_sec)
                                    : std::string("unlimited");
    EP_LOG_INFO(kHeartbeatLog, "[Heartbeat] Speed policy: tier={} ceiling={}",
                data.speed->tier.value_or("unknown"), ceiling);
  }
  EP_LOG_INFO(kHeartbeatLog, "Heartbeat sent successfully");
  result.succeeded = true;
  result.pending_transfers = data.pending_transfers.value_or(std::vector<cloud::PendingTransfer>{});
  result.sync_pairs = data.sync_pairs;
  result.shares = data.shares;
  result.epk_public_key = data.epk_public_key;
  result.inbound_sync_pairs = data.inbound_sync_pairs;
  result.file_request_revocations = data.file_request_revocations;
  result.update_available = data.update_available;
  result.org_name = data.org_name;
  result.org_id = data.org_id;
  result.epk_in_force = data.epk_required || data.epk_public_key.has_value();
  return result;
}

asio::awaitable<HeartbeatResult> send_heartbeat(const cloud::ApiClient& client,
                                                HeartbeatInputs inputs, BlockingPool& pool) {
  auto build = [&inputs] { return build_heartbeat_request(inputs, config::read_ui_build_id()); };
  const HeartbeatRequest request = co_await pool.run(std::move(build));
  auto answer = co_await cloud::send_heartbeat(client, request);
  co_return interpret_heartbeat_answer(answer, inputs.endpoint_id);
}

asio::awaitable<bool> cross_check_auth_failure(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  cloud::HttpClientOptions options;
  options.request_timeout = std::chrono::seconds(10);
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  auto http = cloud::HttpClient::create(options);
  if (!http) {
    EP_LOG_WARN(kHeartbeatLog, "[Daemon] Failed to build health-check client: {}",
                http.error().to_string());
    co_return false;
  }
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = base_url + "/api/health";
  auto outcome = co_await (*http)->send(std::move(request));
  if (!outcome) {
    EP_LOG_WARN(kHeartbeatLog,
                "[Daemon] Auth-failure health cross-check failed ({}); treating auth failures "
                "as transient.",
                outcome.error().to_string());
    co_return false;
  }
  if (outcome->status >= 200 && outcome->status <= 299) co_return true;
  EP_LOG_WARN(kHeartbeatLog,
              "[Daemon] Auth-failure health cross-check returned HTTP {}; treating auth "
              "failures as transient.",
              outcome->status);
  co_return false;
}

void clear_endpoint_credentials(const std::filesystem::path& config_path,
                                const std::string& endpoint_id) {
  EP_LOG_WARN(kHeartbeatLog,
              "[UNPAIR-TRACE] daemon clear_endpoint_credentials (cloud-driven teardown, "
              "EpkPinOnClear::Preserve) endpoint_id={} — reason is the preceding heartbeat line "
              "(BINDING_INVALID / endpoint_deleted / force-logout)",
              endpoint_id);
  const config::ConfigStore store(config_path);
  if (auto cleared = config::clear_endpoint_data(store, config::EpkPinOnClear::kPreserve);
      !cleared) {
    EP_LOG_WARN(kHeartbeatLog, "[Daemon] Failed to clear endpoint credentials: {}",
                cleared.error().to_string());
  }
}

}  // namespace tarnbeck::agent
