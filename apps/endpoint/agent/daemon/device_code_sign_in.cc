#include "apps/endpoint/agent/daemon/device_code_sign_in.h"

#include <fmt/format.h>

#include <utility>

#include "apps/endpoint/agent/daemon/device_identity.h"
#include "apps/endpoint/agent/web/device_registration.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using web::Response;

namespace {

constexpr char kLog[] = "tarnbeck_agent::web_server";

// Runs |job| on |pool|, or here when there is none (the setup server has no pool).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_thread(const std::shared_ptr<BlockingPool>& pool,
                                                     F job) {
  if (!pool) co_return job();
  co_return co_await pool->run(std::move(job));
}

Response failure(std::string error, http::status status = http::status::ok) {
  return web::with_status(
      web::json_response(nlohmann::json{{"error", std::move(error)}, {"success", false}}), status);
}

Response bound_elsewhere() {
  return web::with_status(web::json_response(nlohmann::json{{"code", web::kBoundToOtherAccountCode},
                                                            {"error", web::kBoundToOtherAccount},
                                                            {"success", false}}),
                          http::status::forbidden);
}

// Every answer of the poll is a plain JSON object, its keys in ascending order.
Response status_report(std::string status) {
  return web::json_response(
      nlohmann::json{{"data", {{"status", std::move(status)}}}, {"success", true}});
}

std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

void log_blocked(const config::EndpointConfig& cfg, const std::string& user_id) {
  EP_LOG_WARN(kLog, "[Auth] Blocked login: endpoint bound to {} but {} attempted",
              cfg.owner_user_id.value_or(cfg.org_id.value_or("")), user_id);
}

asio::awaitable<Response> open_session(std::shared_ptr<web::SessionStore> sessions,
                                       bool hand_out_secret, std::string user_id,
                                       std::string email) {
  auto session = co_await sessions->create_session(std::move(user_id), std::move(email));
  if (!session) {
    EP_LOG_ERROR(kLog, "[Auth] Failed to persist local session: {}", session.error().message);
    co_return failure("Failed to persist local session", http::status::internal_server_error);
  }
  nlohmann::json body = {{"data", {{"sessionId", session->id}, {"status", "approved"}}},
                         {"success", true}};
  if (hand_out_secret) body["data"]["sessionSecret"] = session->secret;
  co_return web::json_with_cookie(http::status::ok, web::session_cookie(session->id), body);
}

asio::awaitable<Response> reauthenticate(cloud::ApiClient client, config::EndpointConfig cfg,
                                         std::filesystem::path config_path,
                                         std::shared_ptr<web::SessionStore> sessions,
                                         std::shared_ptr<BlockingPool> pool, bool hand_out_secret,
                                         std::string device_code) {
  auto reply = co_await cloud::poll_device_code(client, device_code);
  if (!reply) co_return failure("Request failed: " + cloud::describe_api_error(reply.error()));
  if (!reply->success) co_return failure(reply->error.value_or("Poll failed"));
  if (!reply->data) co_return failure("No data in response");
  if (!reply->data->approved()) co_return status_report(reply->data->status);
  const cloud::UnverifiedIdentityClaims claims =
      cloud::identity_claims_from_poll_answer(*reply->data)
          .value_or(cloud::UnverifiedIdentityClaims{});
  // The poll's answer names no organisation, so on an organisation's device only its owner is
  // known to belong; a user the answer does not name is nobody, whatever the binding. A paired
  // device whose owner cannot be learnt admits nobody.
  if (!cfg.owner_user_id && cfg.endpoint_token) {
    cloud::ApiClient owner_client = cloud::with_token(client, *cfg.endpoint_token);
    cfg = co_await with_known_owner(std::move(owner_client), std::move(cfg), config_path, pool);
  }
  const web::ApprovingAccount account{claims.sub, std::nullopt};
  if (!cfg.owner_user_id || !web::sign_in_allowed(cfg, account)) {
    log_blocked(cfg, claims.sub);
    co_return bound_elsewhere();
  }
  if (cfg.org_id) {
    EP_LOG_INFO(kLog, "[Auth] Re-auth approved for org member (org_id={})", *cfg.org_id);
  }
  EP_LOG_INFO(kLog, "[Auth] Device code approved (re-auth, no re-registration)");
  std::string user_id = claims.sub;
  std::string email = claims.email;
  co_return co_await open_session(std::move(sessions), hand_out_secret, std::move(user_id),
                                  std::move(email));
}

asio::awaitable<Response> register_endpoint(cloud::ApiClient client, config::EndpointConfig cfg,
                                            std::filesystem::path config_path,
                                            std::shared_ptr<web::SessionStore> sessions,
                                            std::shared_ptr<BlockingPool> pool,
                                            bool hand_out_secret, std::string device_code) {
  std::string endpoint_name;
  if (cfg.endpoint_name) {
    endpoint_name = *cfg.endpoint_name;
  } else if (auto host = config::physical_hostname()) {
    endpoint_name = *host;
  } else {
    endpoint_name = "unnamed-endpoint";
  }
  auto ensure = [config_path] { return config::ensure_config_file(config_path); };
  Result<std::string> machine_id = co_await off_thread(pool, std::move(ensure));
  if (!machine_id) {
    co_return failure("Failed to persist machine identity: " + machine_id.error().to_string(),
                      http::status::internal_server_error);
  }
  const std::string endpoint_type = config::detect_endpoint_type();
  const std::optional<std::string_view> machine_view = *machine_id;
  auto reply = co_await cloud::register_device_code(client, device_code, endpoint_name,
                                                    endpoint_type, machine_view);
  if (!reply) {
    if (reply.error().is(cloud::ApiError::Kind::kForbidden)) {
      const std::optional<std::string>& code = reply.error().code;
      co_return web::json_response(
          nlohmann::json{{"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)},
                         {"error", reply.error().message},
                         {"success", false}});
    }
    co_return failure("Request failed: " + cloud::describe_api_error(reply.error()));
  }
  if (!reply->success) co_return failure(reply->error.value_or("Poll failed"));
  if (!reply->data) co_return failure("No data in response");
  const cloud::DeviceCodeRegisterResponse& data = *reply->data;
  // An approval that names no endpoint registers nothing: the page hears the status alone.
  if (!data.approved() || !data.endpoint) co_return status_report(data.status);
  if (!data.user_id || data.user_id->empty()) {
    EP_LOG_WARN(kLog, "[Auth] Registration approved without a user; not paired");
    co_return failure(web::kNoApprovingUser);
  }

  web::DeviceRegistration reg;
  reg.account = web::ApprovingAccount{data.user_id.value_or(""), data.org_id};
  reg.endpoint_id = data.endpoint->id;
  reg.endpoint_name = data.endpoint->name;
  reg.endpoint_token = data.endpoint_token;
  reg.org_name = data.org_name;
  if (!web::sign_in_allowed(cfg, reg.account)) {
    log_blocked(cfg, reg.account.user_id);
    co_return bound_elsewhere();
  }
  if (cfg.org_id) {
    EP_LOG_INFO(kLog, "[Auth] Registration approved for org member (org_id={})", *cfg.org_id);
  }
  // The check is repeated on the locked file: a binding written since the snapshot counts.
  auto persist = [config_path, reg] { return web::persist_device_registration(config_path, reg); };
  Result<std::optional<std::string>> stored = co_await off_thread(pool, std::move(persist));
  if (!stored) {
    co_return failure("Failed to persist endpoint registration: " + stored.error().to_string(),
                      http::status::internal_server_error);
  }
  if (*stored) {
    if (**stored != web::kBoundToOtherAccount) co_return failure(std::move(**stored));
    co_return bound_elsewhere();
  }
  std::string user_id = reg.account.user_id;
  std::string email = data.email.value_or("");
  co_return co_await open_session(std::move(sessions), hand_out_secret, std::move(user_id),
                                  std::move(email));
}

}  // namespace

asio::awaitable<config::EndpointConfig> with_known_owner(cloud::ApiClient client,
                                                         config::EndpointConfig cfg,
                                                         std::filesystem::path config_path,
                                                         std::shared_ptr<BlockingPool> pool) {
  if (cfg.owner_user_id) co_return cfg;
  auto read_cli = [config_path] { return web::command_line_owner(config_path); };
  std::optional<std::string> owner = co_await off_thread(pool, std::move(read_cli));
  const char* source = "the command line's pairing";
  if (!owner && cfg.endpoint_id) {
    const std::string id = *cfg.endpoint_id;
    auto status = co_await cloud::get_endpoint_status(client, id);
    if (!status) {
      EP_LOG_WARN(kLog, "[Auth] Owner of this endpoint unknown; the cloud's record: {}",
                  cloud::describe_api_error(status.error()));
    } else if (status->success && status->data && !status->data->endpoint.user_id.empty()) {
      owner = status->data->endpoint.user_id;
      source = "the cloud's record of the endpoint";
    }
  }
  if (!owner) co_return cfg;
  auto record = [config_path, endpoint_id = cfg.endpoint_id, user = *owner] {
    return web::record_owner(config_path, endpoint_id, user);
  };
  Result<bool> recorded = co_await off_thread(pool, std::move(record));
  if (!recorded) {
    EP_LOG_WARN(kLog, "[Auth] Failed to record the endpoint's owner: {}",
                recorded.error().to_string());
  } else if (*recorded) {
    EP_LOG_INFO(kLog, "[Auth] Recorded the endpoint's owner from {}", source);
  }
  cfg.owner_user_id = std::move(owner);
  co_return cfg;
}

asio::awaitable<Response> start_device_code_sign_in(std::string api_url,
                                                    std::filesystem::path config_path,
                                                    std::shared_ptr<BlockingPool> pool) {
  // The machine facts of the metadata are read from the disk too: both off the event loop.
  auto persist = [config_path]() -> Result<cloud::DeviceMetadata> {
    EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, persist_endpoint_identity(config_path));
    return cloud::build_device_metadata(cfg);
  };
  Result<cloud::DeviceMetadata> built = co_await off_thread(pool, std::move(persist));
  if (!built) co_return web::envelope_error(built.error().message);
  const std::optional<cloud::DeviceMetadata> metadata = std::move(*built);
  const cloud::ApiClient client = cloud::new_api_client(api_url);
  auto reply = co_await cloud::request_device_code(client, metadata);
  if (!reply) {
    co_return web::envelope_error("Request failed: " + cloud::describe_api_error(reply.error()));
  }
  if (!reply->success) {
    co_return web::envelope_error(reply->error.value_or("Failed to create device code"));
  }
  if (!reply->data) co_return web::envelope_error("No data in response");
  codec::ApiAnswer<web::DeviceCodeStartResponse> answer;
  answer.success = true;
  answer.data =
      web::DeviceCodeStartResponse{reply->data->device_code, reply->data->user_code,
                                   reply->data->verification_url, reply->data->expires_in};
  co_return web::envelope_response(answer);
}

asio::awaitable<Response> poll_device_code_sign_in(std::string api_url,
                                                   std::filesystem::path config_path,
                                                   std::shared_ptr<web::SessionStore> sessions,
                                                   std::shared_ptr<BlockingPool> pool,
                                                   bool hand_out_secret, std::string device_code) {
  auto load = [config_path] {
    auto cfg = config::load_config_or_default(config_path);
    return cfg ? std::move(*cfg) : config::default_endpoint_config();
  };
  config::EndpointConfig cfg = co_await off_thread(pool, std::move(load));
  const bool already_authenticated = cfg.endpoint_token.has_value();
  EP_LOG_DEBUG(
      kLog, "[post_device_code_poll] already_authenticated={} endpoint_id={} machine_id={}",
      already_authenticated, optional_text(cfg.endpoint_id), optional_text(cfg.machine_id));
  cloud::ApiClient client = cloud::new_api_client(api_url);
  if (already_authenticated) {
    co_return co_await reauthenticate(std::move(client), std::move(cfg), std::move(config_path),
                                      std::move(sessions), std::move(pool), hand_out_secret,
                                      std::move(device_code));
  }
  co_return co_await register_endpoint(std::move(client), std::move(cfg), std::move(config_path),
                                       std::move(sessions), std::move(pool), hand_out_secret,
                                       std::move(device_code));
}

}  // namespace tarnbeck::agent
