#include "apps/endpoint/agent/setup_server.h"

#include <fmt/format.h>

#include "apps/endpoint/agent/daemon/device_identity.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "apps/endpoint/agent/web/device_info.h"
#include "apps/endpoint/agent/web/device_registration.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/router.h"
#include "apps/endpoint/agent/web/session_guard.h"
#include "apps/endpoint/agent/web/setup_gates.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/log.h"
#include "core/base/version.h"
#include "core/cloud/endpoint_ops.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"
#include "core/datachannel/udp_buffers.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;
using State = std::shared_ptr<SetupState>;

namespace {

constexpr char kLog[] = "tarnbeck_agent::web_server";

// Runs |fn| on |pool|, inline when there is none.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop(std::shared_ptr<BlockingPool> pool, F fn) {
  if (!pool) co_return fn();
  co_return co_await pool->run(std::move(fn));
}

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------- GET /api/status

asio::awaitable<Response> setup_status(State state, RequestContext& ctx) {
  StatusSnapshot s;
  const auto now = std::chrono::steady_clock::now();
  s.uptime_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - state->started_at).count());
  s.build = std::string(build_id());
  s.version = std::string(agent_version());
  s.commit = std::string(source_commit());
  s.commit_date = std::string(source_commit_date());
  struct Files {
    bool logged_in = false;
    std::optional<std::string> ui_build;
  };
  auto read = [path = state->config_path, ui_root = state->ui_root] {
    auto cfg = config::load_config(path);
    return Files{cfg && cfg->endpoint_token.has_value(), installed_ui_build(ui_root)};
  };
  Files files = co_await off_loop(state->pool, std::move(read));
  s.logged_in = files.logged_in;
  if (s.logged_in) {
    if (auto credentials = session_credentials_of(ctx)) {
      auto session = co_await state->sessions->validate_session(std::move(*credentials));
      s.authenticated = session.has_value();
    }
    ConnectivityStatus c;
    c.state = "connected";
    c.next_retry_in_secs = 120;
    c.in_current_state_for_secs = s.uptime_secs;
    s.connectivity = c;
  }
  s.setup_mode = !s.logged_in;
  s.pairing_window_open = pair_window_open(state->pair_deadline, now);
  s.first_pair_gate = state->setup_token ? "setup_token" : "none";
  s.capabilities = web_capabilities();
  s.ui_build = std::move(files.ui_build);
  s.cloud_app_url = cloud_app_url(state->api_url);
  s.udp_buffer_optimization = datachannel::udp_buffer_status();
  codec::ApiAnswer<StatusSnapshot> answer;
  answer.success = true;
  answer.data = std::move(s);
  Response res = envelope_response(answer);
  // Shows the desktop window that this server is the agent whose pipe it asked.
  if (state->window_nonce) {
    std::optional<std::string> nonce;
    {
      std::lock_guard lock(state->window_nonce->mu);
      nonce = state->window_nonce->nonce;
    }
    if (nonce) res.set(pipe::kWindowNonceHeader, *nonce);
  }
  co_return res;
}

// ---------------------------------------------------------------- GET /api/device-info

asio::awaitable<Response> setup_device_info(State state, RequestContext&) {
  codec::ApiAnswer<nlohmann::json> answer;
  answer.success = true;
  auto read = [path = state->config_path, api_url = state->api_url] {
    return device_info_data(path, api_url);
  };
  answer.data = co_await off_loop(state->pool, std::move(read));
  co_return envelope_response(answer);
}

// ---------------------------------------------------------------- POST /api/auth/device-code

asio::awaitable<Response> setup_request_device_code(State state, RequestContext& ctx) {
  if (auto refused = check_setup_gates(state->pair_deadline, state->setup_token, ctx.request)) {
    co_return std::move(*refused);
  }
  Response res =
      co_await start_device_code_sign_in(state->api_url, state->config_path, state->pool);
  state->sign_in_starters.remember_answer(res, ctx);
  co_return res;
}

// ---------------------------------------------------------------- POST /api/auth/device-code/poll

Response failure(std::string error) {
  return json_response(nlohmann::json{{"error", std::move(error)}, {"success", false}});
}

// The machine id to register with: the snapshot's, else a new one stored at once (a failed
// store is logged; the generated id is used all the same).
std::string machine_id_for_registration(const SetupState& state, config::EndpointConfig& snapshot) {
  if (snapshot.machine_id) return *snapshot.machine_id;
  const std::string generated = config::ensure_machine_id(snapshot);
  auto stored = config::update_config(state.config_path, [&](config::EndpointConfig& file) {
    if (file.machine_id) return *file.machine_id;
    file.machine_id = generated;
    return generated;
  });
  if (!stored) {
    EP_LOG_WARN(kLog, "Failed to persist machine_id before registration: {}",
                stored.error().to_string());
    return generated;
  }
  return *stored;
}

// The user the cloud's record of the endpoint |endpoint_id| names as its owner, read with the
// endpoint's new |token|; none when there is no such record or it names nobody.
asio::awaitable<std::optional<std::string>> owner_of_endpoint_record(std::string api_url,
                                                                     std::string token,
                                                                     std::string endpoint_id) {
  if (endpoint_id.empty()) co_return std::nullopt;
  const cloud::ApiClient client = cloud::with_token(cloud::new_api_client(api_url), token);
  auto status = co_await cloud::get_endpoint_status(client, endpoint_id);
  if (!status) {
    EP_LOG_WARN(kLog, "[SetupServer] Owner of this endpoint unknown; the cloud's record: {}",
                cloud::describe_api_error(status.error()));
    co_return std::nullopt;
  }
  if (!status->success || !status->data || status->data->endpoint.user_id.empty()) {
    co_return std::nullopt;
  }
  EP_LOG_INFO(kLog, "[SetupServer] Owner of this endpoint taken from the cloud's record");
  co_return status->data->endpoint.user_id;
}

asio::awaitable<Response> setup_poll_device_code(State state, RequestContext& ctx) {
  auto body = read_json_body<PollRequest>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const std::string device_code = std::get<PollRequest>(body).device_code;
  if (auto refused = check_setup_gates(state->pair_deadline, state->setup_token, ctx.request)) {
    co_return std::move(*refused);
  }
  // The pairing and its session go only to the account (or the other machine) that started it.
  if (!state->sign_in_starters.may_poll(device_code, ctx)) co_return setup_token_required();
  auto load = [path = state->config_path] {
    auto loaded = config::load_config_or_default(path);
    return loaded ? std::move(*loaded) : config::default_endpoint_config();
  };
  config::EndpointConfig snapshot = co_await off_loop(state->pool, std::move(load));
  std::string endpoint_name;
  if (snapshot.endpoint_name) {
    endpoint_name = *snapshot.endpoint_name;
  } else if (auto host = config::physical_hostname()) {
    endpoint_name = *host;
  } else {
    endpoint_name = "unnamed-endpoint";
  }
  auto ensure = [state, &snapshot] { return machine_id_for_registration(*state, snapshot); };
  const std::string machine_id = co_await off_loop(state->pool, std::move(ensure));
  const std::string endpoint_type = config::detect_endpoint_type();

  const cloud::ApiClient client = cloud::new_api_client(state->api_url);
  const std::optional<std::string_view> machine_view = machine_id;
  auto reply = co_await cloud::register_device_code(client, device_code, endpoint_name,
                                                    endpoint_type, machine_view);
  if (!reply) {
    if (reply.error().is(cloud::ApiError::Kind::kForbidden)) {
      co_return json_response(nlohmann::json{{"code", text_or_null(reply.error().code)},
                                             {"error", reply.error().message},
                                             {"success", false}});
    }
    co_return failure("Request failed: " + cloud::describe_api_error(reply.error()));
  }
  if (!reply->success) co_return failure(reply->error.value_or("Registration failed"));
  if (!reply->data) co_return failure("No data in response");
  const cloud::DeviceCodeRegisterResponse& data = *reply->data;
  // An approval that names no endpoint registers nothing here: the page hears the status alone.
  if (!data.approved() || !data.endpoint) {
    codec::ApiAnswer<PollStateRecord> answer;
    answer.success = true;
    answer.data = PollStateRecord{data.status};
    co_return envelope_response(answer);
  }
  // An approval that carries no endpoint token cannot pair this machine: storing it and ending
  // the setup server would only bring the agent back here, unpaired, after the restart.
  if (!data.endpoint_token || data.endpoint_token->empty()) {
    EP_LOG_WARN(kLog, "[SetupServer] Registration approved without an endpoint token; not paired");
    co_return failure("Registration approved but the cloud issued no endpoint token");
  }
  // Nor can one whose owner is unknown: the device would be paired with no owner, and every
  // account could later sign in on it. An approval that names no user is owned by the user of
  // the cloud's record of the endpoint, as the command line's pairing takes it.
  std::optional<std::string> owner = data.user_id;
  if (!owner || owner->empty()) {
    owner =
        co_await owner_of_endpoint_record(state->api_url, *data.endpoint_token, data.endpoint->id);
  }
  if (!owner) {
    EP_LOG_WARN(kLog, "[SetupServer] Registration approved without a user; not paired");
    co_return failure(kNoApprovingUser);
  }

  EP_LOG_INFO(kLog, "[SetupServer] Registered endpoint {} ({})", data.endpoint->id,
              data.endpoint->name);
  if (data.org_id) EP_LOG_INFO(kLog, "[SetupServer] Endpoint assigned to org {}", *data.org_id);
  DeviceRegistration reg;
  reg.account = ApprovingAccount{*owner, data.org_id};
  reg.endpoint_id = data.endpoint->id;
  reg.endpoint_name = data.endpoint->name;
  reg.endpoint_token = data.endpoint_token;
  reg.org_name = data.org_name;
  // The first pairing binds the device like any later sign-in: a file that already names an
  // owner or an organisation (a re-pair after the token was lost) keeps its account.
  auto store = [path = state->config_path, &reg, &machine_id] {
    return config::update_config(path, [&](config::EndpointConfig& file) {
      std::optional<std::string> refused = merge_device_registration(file, reg);
      if (!refused) file.machine_id = machine_id;
      return refused;
    });
  };
  auto saved = co_await off_loop(state->pool, std::move(store));
  if (!saved) {
    const std::string text = saved.error().to_string();
    EP_LOG_WARN(kLog, "[SetupServer] Failed to save config: {}", text);
    co_return failure("Failed to save: " + text);
  }
  if (*saved && **saved != kBoundToOtherAccount) co_return failure(**saved);
  if (*saved) {
    EP_LOG_WARN(kLog, "[Auth] Blocked login: endpoint bound to {} but {} attempted",
                snapshot.owner_user_id.value_or(snapshot.org_id.value_or("")), reg.account.user_id);
    co_return with_status(
        json_response(nlohmann::json{
            {"code", kBoundToOtherAccountCode}, {"error", **saved}, {"success", false}}),
        http::status::forbidden);
  }

  if (state->login_signal.take_and_fire()) {
    EP_LOG_INFO(
        kLog,
        "[setup_poll_device_code] firing login_signal \xE2\x86\x92 main thread will swap to "
        "full daemon");
  } else {
    EP_LOG_WARN(
        kLog,
        "[setup_poll_device_code] login_signal already taken (poll race?) \xE2\x80\x94 main "
        "thread already moved on");
  }

  std::string user_id = *owner;
  std::string email = data.email.value_or("");
  auto session = co_await state->sessions->create_session(std::move(user_id), std::move(email));
  if (!session) {
    EP_LOG_ERROR(kLog, "[SetupServer] Failed to persist local session: {}",
                 session.error().message);
    co_return failure("Failed to persist local session");
  }
  EP_LOG_INFO(kLog, "[SetupServer] Created session for browser (persisted to sessions.json)");
  nlohmann::json answer = {{"data", {{"sessionId", session->id}, {"status", "approved"}}},
                           {"success", true}};
  // A page on another machine needs the session's secret as well (session_store.h).
  if (ctx.account == PeerAccount::kRemote) answer["data"]["sessionSecret"] = session->secret;
  co_return json_with_cookie(http::status::ok, session_cookie(session->id), answer);
}

asio::awaitable<Response> setup_fallback(State state, RequestContext& ctx) {
  auto serve = [root = state->ui_root, path = std::string(ctx.path())] {
    return ui_fallback(root, path);
  };
  co_return co_await off_loop(state->pool, std::move(serve));
}

}  // namespace

Service build_setup_service(State state, std::vector<std::string> cloud_origins) {
  Router router;
  router.get("/api/status", [state](RequestContext& ctx) { return setup_status(state, ctx); });
  router.get("/api/device-info",
             [state](RequestContext& ctx) { return setup_device_info(state, ctx); });
  // Pairing is for the agent's own account (machine mode: root and the operator) and for pages on
  // other machines, which the window and the setup token guard; any other local account would
  // pair the device with its own cloud account.
  router.post("/api/auth/device-code",
              admitted_accounts_only(
                  [state](RequestContext& ctx) { return setup_request_device_code(state, ctx); },
                  setup_token_required()));
  router.post("/api/auth/device-code/poll",
              admitted_accounts_only(
                  [state](RequestContext& ctx) { return setup_poll_device_code(state, ctx); },
                  setup_token_required()));
  router.fallback([state](RequestContext& ctx) { return setup_fallback(state, ctx); });
  CorsPolicy policy;
  policy.methods = {"GET", "POST"};
  policy.request_headers = {"content-type", "x-session-id", kSessionSecretHeader};
  policy.cloud_origins = std::move(cloud_origins);
  return apply_layers(router.service(), {connection_close(), cors_layer(std::move(policy))});
}

}  // namespace tarnbeck::agent::web
