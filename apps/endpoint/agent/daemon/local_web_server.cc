/*
 * Serves the agent's local web interface: status, sign-in, pairing, shares, transfers and updates,
 * with the interface's own pages as the fallback. start_web_server reads the settings, lets
 * build_router bind each handler to one shared WebServerState, wraps the router in further layers
 * and spawns the loop that serves connections. Handlers are coroutines that hand their config and
 * disk work to the state's blocking pool, so a slow file does not hold up other requests. The
 * browser sign-in spans two requests joined by pending_oauth_states under oauth_lock: the start
 * route adds a state, the callback spends it. purge_expired_sessions runs as a loop of its own
 * beside the server.
 */
#include "apps/endpoint/agent/daemon/local_web_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "apps/endpoint/agent/daemon/device_code_sign_in.h"
#include "apps/endpoint/agent/daemon/drain_route.h"
#include "apps/endpoint/agent/daemon/key_pin_routes.h"
#include "apps/endpoint/agent/daemon/live_activity_routes.h"
#include "apps/endpoint/agent/daemon/share_routes.h"
#include "apps/endpoint/agent/daemon/update_notice.h"
#include "apps/endpoint/agent/pipe/pipe_endpoint.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "apps/endpoint/agent/pipe/status_snapshot.h"
#include "apps/endpoint/agent/web/device_info.h"
#include "apps/endpoint/agent/web/device_registration.h"
#include "apps/endpoint/agent/web/directory_browse.h"
#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "apps/endpoint/agent/web/json_body.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/query_params.h"
#include "apps/endpoint/agent/web/router.h"
#include "apps/endpoint/agent/web/session_guard.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/cloud/endpoint_ops.h"
#include "core/cloud/path_ids.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/config_store.h"
#include "core/config/env.h"
#include "core/config/heartbeat_sync.h"
#include "core/config/locations.h"
#include "core/config/machine_facts.h"
#include "core/config/share_folder_rules.h"
#include "core/node/tarn_node.h"
#include "core/sync/engine/activity_tracker.h"
#include "core/tasks/local_share_creation.h"
#include "core/transfer/common/progress_sink.h"
#include "core/updater/slots.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using web::RequestContext;
using web::Response;
using State = std::shared_ptr<WebServerState>;

namespace {

constexpr char kWebServerLog[] = "tarnbeck_agent::web_server";
// How long a browser sign-in may take: the start route stores now plus these 600 seconds as the
// deadline, and the callback refuses a state whose deadline has passed.
constexpr auto kOauthStateLife = std::chrono::seconds(600);
// Upper bound of pending_oauth_states. With 64 states waiting, the next start drops the one that
// expires first, so the map holds 64 again after the insert.
constexpr std::size_t kMaxOauthStates = 64;
// Counted from the end of one purge to the start of the next, so a slow purge delays the next one
// and two passes cannot overlap within the loop.
constexpr auto kPurgeInterval = std::chrono::seconds(300);

// Shared by the "me" route and the rename route, so a page reads the result of a rename exactly as
// it reads its first answer. The name is absent while the configuration holds none.
struct MeResponse {
  std::string endpoint_id;
  std::optional<std::string> endpoint_name;
};
EP_RECORD(MeResponse, EP_FIELD(endpoint_id, "endpoint_id"),
          EP_FIELD(endpoint_name, "endpoint_name"));

// The defaults are what a caller sees while parts of the agent are absent: without a node, peer_id
// and listening_addrs stay empty, and without status sources signaling_connected stays false.
struct ConnectionStatusData {
  bool p2p_running = true;
  bool signaling_connected = false;
  std::string peer_id;
  std::vector<std::string> listening_addrs;
};
EP_RECORD(ConnectionStatusData, EP_FIELD(p2p_running, "p2p_running"),
          EP_FIELD(signaling_connected, "signaling_connected"), EP_FIELD(peer_id, "peer_id"),
          EP_FIELD(listening_addrs, "listening_addrs"));

// Takes the value by value and moves it into the envelope, so callers should move large records
// in. It serves records and ready JSON values alike.
template <class T>
Response data_answer(T data) {
  return web::envelope_data(std::move(data));
}

// True when the text may stand in a header or a log line: tabs and bytes 32 to 126. A carriage
// return (13) or line feed (10) fails, since it would end the header line early, and so does a
// byte such as 0xE9, which reads as 233. Empty text passes, so callers that need content test for
// that themselves.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// The configuration as the handlers read it: the defaults when it cannot be read.
config::EndpointConfig read_config_or_default(const std::filesystem::path& path) {
  auto cfg = config::load_config_or_default(path);
  return cfg ? std::move(*cfg) : config::default_endpoint_config();
}

// ---------------------------------------------------------------- public routes

asio::awaitable<Response> get_status(State state, RequestContext& ctx) {
  // The route is public, so a missing or unknown session is no error here: it only leaves this
  // false, and the snapshot is built for a caller who is not signed in.
  bool authenticated = false;
  std::optional<web::SessionCredentials> credentials = web::session_credentials_of(ctx);
  // Must be built before the credentials are moved into validate_session below; after that move
  // the id can no longer be read for the log line.
  const std::string shown =
      credentials ? fmt::format("Some(\"{}\")", web::session_log_prefix(credentials->id)) : "None";
  if (credentials) {
    authenticated =
        (co_await state->sessions->validate_session(std::move(*credentials))).has_value();
  }
  EP_LOG_DEBUG(kWebServerLog, "[get_status] sid={} has_session={} (full daemon)", shown,
               authenticated);
  web::StatusSnapshot snapshot =
      co_await pipe::build_status_snapshot(state->context, authenticated);
  Response res = data_answer(std::move(snapshot));
  // The desktop window's latest nonce: a server that shows it is this agent. It is kept (other
  // pages poll the status too) until the window asks for the next one.
  std::optional<std::string> nonce;
  {
    // The nonce is copied in a scope of its own, so the mutex is released before the answer is
    // finished. A mutex held across a co_await could be released on another thread than the one
    // that locked it.
    std::lock_guard lock(state->context->web_window_nonce->mu);
    nonce = state->context->web_window_nonce->nonce;
  }
  if (nonce) res.set(pipe::kWindowNonceHeader, *nonce);
  co_return res;
}

asio::awaitable<Response> get_device_info(State state, RequestContext&) {
  // The job captures the shared pointer by value, which keeps the context alive until the pool
  // thread is done with the two settings it reads.
  auto job = [state] {
    return web::device_info_data(state->context->config_path, state->context->api_url);
  };
  nlohmann::json data = co_await state->context->blocking_pool->run(std::move(job));
  co_return data_answer(std::move(data));
}

// The slot state as "update-state.json" holds it; without the file (or a slot root), this
// agent's own build on the first slot, idle.
asio::awaitable<Response> get_update_status(State state, RequestContext&) {
  auto job = [root = state->context->update_slots_dir] {
    return root.empty() ? updater::default_update_state() : updater::load_update_state(root);
  };
  updater::UpdateState status = co_await state->context->blocking_pool->run(std::move(job));
  co_return data_answer(std::move(status));
}

// Ends the session the request shows (from another machine only with its secret); the cookie is
// cleared in any case.
asio::awaitable<Response> post_logout(State state, RequestContext& ctx) {
  // A request without credentials skips the removal and still gets the success answer with the
  // cleared cookie, so signing out twice is harmless to the page.
  if (std::optional<web::SessionCredentials> credentials = web::session_credentials_of(ctx)) {
    Result<void> removed = co_await state->sessions->remove_session(std::move(*credentials));
    if (!removed) {
      EP_LOG_ERROR(kWebServerLog, "[Auth] Failed to persist session logout: {}",
                   removed.error().message);
      co_return web::with_status(
          web::json_response(
              nlohmann::json{{"error", "Failed to persist session logout"}, {"success", false}}),
          http::status::internal_server_error);
    }
  }
  co_return web::json_with_cookie(http::status::ok, web::clear_session_cookie(),
                                  nlohmann::json{{"data", nullptr}, {"success", true}});
}

// Where the cloud application sends the browser back: this agent's own address and port as the
// connection reached them, never what the request's headers claim, so that a request with a
// foreign Host cannot have the sign-in code sent elsewhere. On loopback that is the address
// itself ("http://127.0.0.1:<port>"), never "localhost": any local user may listen on the other
// loopback address of that name. Under one of the agent's own names in web_allowed_hosts (a
// reverse proxy, say), that Host and the forwarded scheme are used.
std::string oauth_return_base(const WebServerState& state, const RequestContext& ctx) {
  const std::optional<std::string_view> host = ctx.header("host");
  // A missing Host and one with bytes unfit for a header both become the empty view, which the
  // test below sends to the connection's own address.
  const std::string_view host_text =
      host && header_text_ok(*host) ? config::trim_white_space(*host) : std::string_view();
  if (!host_text.empty() && !web::is_loopback_host(host_text) &&
      web::host_admitted(host_text, state.proxy_hosts)) {
    const std::optional<std::string_view> proto = ctx.header("x-forwarded-proto");
    // The whole trimmed value must equal "https"; a missing header or any other text yields
    // "http".
    const bool https = proto && config::trim_white_space(*proto) == "https";
    return fmt::format("{}://{}", https ? "https" : "http", host_text);
  }
  const asio::ip::tcp::endpoint local(web::unmapped_address(ctx.local.address()), ctx.local.port());
  return web::http_url_of(local);
}

asio::awaitable<Response> get_oauth_start(State state, RequestContext& ctx) {
  // 24 random bytes become 48 hex characters. The state's worth rests on nobody being able to
  // guess it, so the route fails when no random source answers rather than going on with the
  // zeroed array.
  std::array<std::uint8_t, 24> random{};
  if (auto drawn = platform::secure_random_bytes(random); !drawn) {
    co_return web::text_failure("no random source for the sign-in state");
  }
  const std::string oauth_state = hex_encode(ByteSpan(random.data(), random.size()));
  {
    // One write lock covers clearing, eviction and insert, so two starts at the same moment cannot
    // both see room for one more and push the map past its limit. The lock is released before the
    // redirect is built.
    auto guard = co_await state->oauth_lock.write();
    if (!guard) co_return web::text_failure("sign-in state store unavailable");
    // The steady clock is used for deadlines here and in both places that check them, so setting
    // the machine's time neither shortens nor extends a sign-in.
    const SteadyTime now = std::chrono::steady_clock::now();
    auto& states = state->pending_oauth_states;
    // Expired states go first, so that a sign-in still under way is evicted only when 64 fresh
    // ones remain.
    std::erase_if(states, [now](const auto& entry) { return entry.second <= now; });
    // Anyone who can reach this public route adds a state: the oldest go first.
    while (states.size() >= kMaxOauthStates) {
      // Every state gets the same lifetime, so the smallest deadline belongs to the oldest one.
      // The map is keyed by the state text, hence the scan, which the limit keeps short.
      states.erase(std::min_element(states.begin(), states.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      }));
    }
    states[oauth_state] = now + kOauthStateLife;
  }
  // This path has to stay equal to the callback route registered in build_router, or the browser
  // comes back to a page that does not finish the sign-in.
  const std::string return_to = oauth_return_base(*state, ctx) + "/api/auth/oauth/callback";
  std::string app = web::cloud_app_url(state->context->api_url);
  while (app.ends_with('/')) app.pop_back();
  // Each query value is percent-encoded on its own, so that the "://" and slashes inside the
  // return address, or an odd character in the endpoint id, cannot be taken for parts of the outer
  // address.
  const std::string location = fmt::format(
      "{}/endpoint-authorize?endpoint_id={}&redirect_uri={}&state={}", app,
      cloud::percent_encode_component(state->endpoint_id),
      cloud::percent_encode_component(return_to), cloud::percent_encode_component(oauth_state));
  // The application's address derives from the configured api_url and is not percent-encoded, so
  // the finished line is checked before it becomes a header. On refusal the stored state simply
  // waits for its deadline.
  if (!header_text_ok(location)) {
    co_return web::text_failure("the cloud application address cannot be sent as a redirect");
  }
  Response res = web::make_response(http::status::found, ctx.request.version());
  res.set(http::field::location, location);
  res.prepare_payload();
  co_return res;
}

// ---------------------------------------------------------------- device-code sign-in

asio::awaitable<Response> post_device_code(State state, RequestContext& ctx) {
  std::string api_url = state->context->api_url;
  std::filesystem::path config_path = state->context->config_path;
  std::shared_ptr<BlockingPool> pool = state->context->blocking_pool;
  Response res = co_await start_device_code_sign_in(std::move(api_url), std::move(config_path),
                                                    std::move(pool));
  // Recorded before the answer leaves: the client can poll as soon as it has read its code, and
  // post_device_code_poll refuses a code that may_poll does not accept from that requester.
  state->sign_in_starters.remember_answer(res, ctx);
  co_return res;
}

asio::awaitable<Response> post_device_code_poll(State state, RequestContext& ctx) {
  // The result holds either the parsed record or a finished refusal. The refusal must be returned
  // first, because std::get on the other alternative would throw.
  auto body = web::read_json_body<web::PollRequest>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  std::string device_code = std::get<web::PollRequest>(body).device_code;
  // The session of a sign-in goes only to the account (or the other machine) that started it.
  if (!state->sign_in_starters.may_poll(device_code, ctx)) co_return web::local_session_expired();
  std::string api_url = state->context->api_url;
  std::filesystem::path config_path = state->context->config_path;
  std::shared_ptr<web::SessionStore> sessions = state->sessions;
  std::shared_ptr<BlockingPool> pool = state->context->blocking_pool;
  co_return co_await poll_device_code_sign_in(
      std::move(api_url), std::move(config_path), std::move(sessions), std::move(pool),
      ctx.account == web::PeerAccount::kRemote, std::move(device_code));
}

// Builds a 302 answer and sends the location as given, so callers must pass text fit for a header.
// The cookie is set only when one is passed; error redirects pass none and leave the browser's
// cookie as it is.
Response redirect_to(const RequestContext& ctx, const std::string& location,
                     std::optional<std::string> cookie = std::nullopt) {
  Response res = web::make_response(http::status::found, ctx.request.version());
  if (cookie) res.set(http::field::set_cookie, *cookie);
  res.set(http::field::location, location);
  res.prepare_payload();
  return res;
}

// The code may be text from the callback's query and not just one of the fixed words, hence the
// encoding: "access denied" becomes "/?oauth_error=access%20denied", while "bad_state" stays as it
// is.
Response oauth_error_redirect(const RequestContext& ctx, std::string_view code) {
  return redirect_to(ctx, "/?oauth_error=" + cloud::percent_encode_component(code));
}

// Removes |oauth_state| from the pending states; true when it was there and still fresh.
asio::awaitable<bool> consume_oauth_state(const State& state, const std::string& oauth_state) {
  // Finding and erasing happen under one write lock, so when two callbacks carry the same state
  // only the first gets true.
  auto guard = co_await state->oauth_lock.write();
  if (!guard) co_return false;
  auto it = state->pending_oauth_states.find(oauth_state);
  if (it == state->pending_oauth_states.end()) co_return false;
  // Copied out before the erase, which invalidates the iterator. An expired state is erased as
  // well, but the comparison below then yields false.
  const SteadyTime deadline = it->second;
  state->pending_oauth_states.erase(it);
  co_return deadline > std::chrono::steady_clock::now();
}

// True when the callback's state is one this agent's start route issued and has not spent:
// only the browser this agent sent to the cloud application carries it. The callback itself
// spends it.
asio::awaitable<bool> callback_state_pending(State state, RequestContext& ctx) {
  auto params = cloud::read_oauth_callback_params(ctx.query());
  if (!params || !params->state || params->state->empty()) co_return false;
  // A read lock is enough because nothing is removed. The result may be stale by the time the
  // callback runs, so it only admits the request; consume_oauth_state decides again under the
  // write lock.
  auto guard = co_await state->oauth_lock.read();
  if (!guard) co_return false;
  auto it = state->pending_oauth_states.find(*params->state);
  co_return it != state->pending_oauth_states.end() &&
      it->second > std::chrono::steady_clock::now();
}

asio::awaitable<Response> oauth_callback(State state, RequestContext& ctx) {
  auto params = cloud::read_oauth_callback_params(ctx.query());
  if (!params) {
    co_return web::text_response(http::status::bad_request,
                                 "Failed to deserialize query string: " + params.error().message);
  }
  // An error reported by the cloud application is shown before code and state are looked at, since
  // such an answer need not carry a code. The state is not spent on this path and runs out by its
  // deadline.
  if (params->error) co_return oauth_error_redirect(ctx, *params->error);
  if (!params->code || params->code->empty()) co_return oauth_error_redirect(ctx, "missing_code");
  if (!params->state || params->state->empty()) {
    co_return oauth_error_redirect(ctx, "missing_state");
  }
  // The state is spent before the code is exchanged, so each one allows a single attempt. A
  // failure in any later step means the user has to begin again at the start route.
  if (!co_await consume_oauth_state(state, *params->state)) {
    co_return oauth_error_redirect(ctx, "bad_state");
  }
  // Without a client there is nothing to exchange the code with. The page gets the same
  // "exchange_failed" as for a failed call; the log tells the two apart.
  std::optional<cloud::ApiClient> client = state->context->cloud_standing->api_client();
  if (!client) {
    EP_LOG_WARN(kWebServerLog, "[OAuth] code exchange failed: {}",
                cloud::describe_api_error(cloud::ApiError::not_authenticated()));
    co_return oauth_error_redirect(ctx, "exchange_failed");
  }
  const std::string code = *params->code;
  auto answer = co_await cloud::exchange_oauth_token(*client, code);
  if (!answer) {
    EP_LOG_WARN(kWebServerLog, "[OAuth] code exchange failed: {}",
                cloud::describe_api_error(answer.error()));
    co_return oauth_error_redirect(ctx, "exchange_failed");
  }
  // Three outcomes are kept apart: the call failed (above), the cloud answered with a refusal
  // (here), or it agreed but sent no data (below). The last test must precede the uses of
  // answer->data further down.
  if (!answer->success) {
    EP_LOG_WARN(kWebServerLog, "[OAuth] cloud rejected code: {}", answer->error.value_or(""));
    co_return oauth_error_redirect(ctx, "exchange_rejected");
  }
  if (!answer->data) co_return oauth_error_redirect(ctx, "empty_response");
  // The same binding as a device-code re-authentication: the answer names no organisation, so
  // only the owner gets a session, and a paired device whose owner cannot be learnt admits
  // nobody; an empty user id is nobody.
  auto job = [path = state->context->config_path] { return read_config_or_default(path); };
  config::EndpointConfig cfg = co_await state->context->blocking_pool->run(std::move(job));
  // The configuration is moved in and replaced by what comes back. The owner may still be unknown
  // afterwards, which is why the check below tests owner_user_id again before it asks
  // sign_in_allowed.
  if (!cfg.owner_user_id) {
    cfg = co_await with_known_owner(*client, std::move(cfg), state->context->config_path,
                                    state->context->blocking_pool);
  }
  const web::ApprovingAccount account{answer->data->user_id, std::nullopt};
  if (!cfg.owner_user_id || !web::sign_in_allowed(cfg, account)) {
    // The log names the owner if one is known, else the organisation, else nothing; the page
    // itself learns only the general code.
    EP_LOG_WARN(kWebServerLog, "[Auth] Blocked login: endpoint bound to {} but {} attempted",
                cfg.owner_user_id.value_or(cfg.org_id.value_or("")), account.user_id);
    co_return oauth_error_redirect(ctx, web::kBoundToOtherAccountCode);
  }
  std::string user_id = answer->data->user_id;
  std::string email = answer->data->email;
  // The session is created last, after every check of state and account, so no refused sign-in
  // leaves one behind. If it cannot be stored, the browser gets an error and no cookie.
  auto session = co_await state->sessions->create_session(std::move(user_id), std::move(email));
  if (!session) {
    EP_LOG_ERROR(kWebServerLog, "[OAuth] Failed to persist local session: {}",
                 session.error().message);
    co_return oauth_error_redirect(ctx, "session_persist_failed");
  }
  EP_LOG_INFO(kWebServerLog, "[OAuth] Browser session adopted for endpoint {}", state->endpoint_id);
  // From another machine the page needs the session's secret too: it travels in the fragment,
  // which the browser keeps to the agent's own page.
  if (ctx.account == web::PeerAccount::kRemote) {
    co_return redirect_to(ctx, "/#session_secret=" + session->secret,
                          web::session_cookie(session->id));
  }
  // For a browser on this machine the redirect carries only the cookie with the session id; the
  // secret is left out of the address.
  co_return redirect_to(ctx, "/", web::session_cookie(session->id));
}

// ---------------------------------------------------------------- session routes

asio::awaitable<Response> get_me(State state, RequestContext&) {
  // The id comes from the running state but the name is read from the configuration on each
  // request, so a rename shows up here without a restart.
  auto job = [path = state->context->config_path] { return read_config_or_default(path); };
  config::EndpointConfig cfg = co_await state->context->blocking_pool->run(std::move(job));
  co_return data_answer(MeResponse{state->endpoint_id, cfg.endpoint_name});
}

// The endpoint token is the endpoint's long-lived cloud credential: it never leaves the agent.
// A signed-in page learns the cloud API's address and that the endpoint is paired; what it needs
// of the cloud goes through the agent's own routes.
asio::awaitable<Response> get_token(State state, RequestContext& ctx) {
  // Any of this machine's addresses: the server found the far socket here.
  if (ctx.account == web::PeerAccount::kRemote) {
    EP_LOG_WARN(kWebServerLog, "[Auth] Refused the token route to {} (not on this machine)",
                ctx.peer.address().to_string());
    co_return web::with_status(
        web::json_response(nlohmann::json{
            {"error", "The endpoint token is only available to programs on this machine"},
            {"success", false}}),
        http::status::forbidden);
  }
  auto job = [path = state->context->config_path] { return read_config_or_default(path); };
  config::EndpointConfig cfg = co_await state->context->blocking_pool->run(std::move(job));
  // Only the token's presence is used, as the sign that the endpoint is paired; the answer below
  // is built from api_url alone and must stay so.
  if (!cfg.endpoint_token) co_return web::envelope_error("No auth token available");
  co_return data_answer(nlohmann::json{{"api_url", cfg.api_url}});
}

struct EndpointNameUpdate {
  std::string name;
};
EP_RECORD(EndpointNameUpdate, EP_FIELD(name, "name"));

asio::awaitable<Response> rename_endpoint(State state, RequestContext& ctx) {
  auto body = web::read_json_body<EndpointNameUpdate>(ctx);
  if (auto* refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  // Trimmed before the test, so "  Lab  " is stored as "Lab" and a name of blanks counts as empty.
  // The copy is needed because the trimmed text is a view into the request body.
  const std::string name(config::trim_white_space(std::get<EndpointNameUpdate>(body).name));
  if (name.empty()) co_return web::envelope_error("Endpoint name cannot be empty");
  std::optional<cloud::ApiClient> client = state->context->cloud_standing->api_client();
  if (!client) {
    co_return web::envelope_error("API error: " +
                                  cloud::describe_api_error(cloud::ApiError::not_authenticated()));
  }
  const std::string endpoint_id = state->endpoint_id;
  // This is a view into name, which lives in the coroutine's frame and so stays valid while the
  // cloud call is awaited.
  const std::optional<std::string_view> new_name = name;
  // The cloud is asked before the configuration is touched, so a refused or failed rename leaves
  // the local name as it was.
  auto answer = co_await cloud::update_endpoint(*client, endpoint_id, new_name, std::nullopt);
  if (!answer) {
    co_return web::envelope_error("API error: " + cloud::describe_api_error(answer.error()));
  }
  if (!answer->success) {
    co_return web::envelope_error(answer->error.value_or("Failed to rename endpoint"));
  }
  // The cloud's form of the name wins when it sends one: after asking for "Lab" and getting back
  // "Lab 2", both the configuration and the answer say "Lab 2". An empty name or no data keeps the
  // one requested.
  std::string stored = name;
  if (answer->data && !answer->data->name.empty()) stored = answer->data->name;
  auto job = [path = state->context->config_path, stored] {
    return config::update_config(path,
                                 [&](config::EndpointConfig& c) { c.endpoint_name = stored; });
  };
  Result<void> saved = co_await state->context->blocking_pool->run(std::move(job));
  if (!saved) {
    // The cloud has the new name; "config.toml" keeps the old one until the user tries again.
    EP_LOG_ERROR(kWebServerLog, "[Endpoint] Failed to store the new display name: {}",
                 saved.error().to_string());
    co_return web::envelope_error("Failed to save endpoint name: " + saved.error().to_string());
  }
  EP_LOG_INFO(kWebServerLog, "[Endpoint] display name updated to \"{}\"", stored);
  co_return data_answer(MeResponse{state->endpoint_id, stored});
}

// "Some(\"...\")" for a header of visible ASCII and tabs, else "None".
std::string user_agent_text(const RequestContext& ctx) {
  std::optional<std::string_view> ua = ctx.header("user-agent");
  if (!ua || !header_text_ok(*ua)) return "None";
  return fmt::format("Some(\"{}\")", *ua);
}

// Unpairing runs in a fixed order: local sessions, the cloud's record, the stored endpoint data,
// then the shutdown signal. Sessions and stored data must succeed for the route to go on, while
// the cloud step may fail.
asio::awaitable<Response> post_unpair(State state, RequestContext& ctx) {
  EP_LOG_WARN(kWebServerLog,
              "[UNPAIR-TRACE] POST /api/auth/unpair entry \xE2\x80\x94 endpoint={} ua={} "
              "\xE2\x80\x94 about to cloud-revoke + clear creds",
              state->endpoint_id, user_agent_text(ctx));
  // This comes first, and a failure ends the route here, with the pairing still whole in the cloud
  // and on disk, so the user can try again.
  if (Result<void> revoked = co_await state->sessions->revoke_all_sessions(); !revoked) {
    EP_LOG_ERROR(kWebServerLog, "[Unpair] Failed to revoke local sessions: {}",
                 revoked.error().message);
    co_return web::with_status(
        web::json_response(
            nlohmann::json{{"error", "Failed to revoke local sessions"}, {"success", false}}),
        http::status::internal_server_error);
  }
  // The cloud's part is best effort: without a connection the user must still be able to unpair,
  // so each failure is logged and the route goes on. It has to precede the clearing below, which
  // removes the credentials the endpoint calls the cloud with.
  if (!state->endpoint_id.empty()) {
    std::optional<cloud::ApiClient> client = state->context->cloud_standing->api_client();
    if (!client) {
      EP_LOG_WARN(kWebServerLog, "[Unpair] Cloud revoke request failed: {}",
                  cloud::describe_api_error(cloud::ApiError::not_authenticated()));
    } else {
      auto answer = co_await cloud::unpair_endpoint(*client);
      if (!answer) {
        EP_LOG_WARN(kWebServerLog, "[Unpair] Cloud revoke request failed: {}",
                    cloud::describe_api_error(answer.error()));
      } else if (answer->success) {
        EP_LOG_INFO(kWebServerLog, "[Unpair] Cloud revoked endpoint {} token", state->endpoint_id);
      } else {
        EP_LOG_WARN(kWebServerLog, "[Unpair] Cloud revoke failed: {}", answer->error.value_or(""));
      }
    }
  }
  auto job = [path = state->context->config_path] {
    return config::clear_endpoint_data(config::ConfigStore(path), config::EpkPinOnClear::kReset);
  };
  Result<void> cleared = co_await state->context->blocking_pool->run(std::move(job));
  // On failure the daemon is not told to stop, so it keeps running and the request can be
  // repeated.
  if (!cleared) {
    EP_LOG_ERROR(kWebServerLog, "[Unpair] Failed to clear endpoint data: {}",
                 cleared.error().message);
    co_return web::with_status(web::json_response(nlohmann::json{
                                   {"error", "Failed to clear endpoint data"}, {"success", false}}),
                               http::status::internal_server_error);
  }
  EP_LOG_INFO(kWebServerLog, "[Unpair] Signaling daemon to shut down");
  // Sent only after the data is cleared, so the shutdown does not begin while the old credentials
  // are still on disk. The handler does not wait for it and goes on to return its answer.
  state->context->logout_signal->notify_one();
  co_return web::json_with_cookie(http::status::ok, web::clear_session_cookie(),
                                  nlohmann::json{{"data", nullptr}, {"success", true}});
}

asio::awaitable<Response> get_connection_status(State state, RequestContext&) {
  // The reference is good across the awaits below because state is a by-value parameter held in
  // the coroutine's frame, and it owns the context.
  const pipe::DaemonApiState& ctx = *state->context;
  ConnectionStatusData data;
  if (ctx.node) data.peer_id = ctx.node->peer_id().to_base58();
  if (ctx.status_sources)
    data.signaling_connected = co_await ctx.status_sources->signaling_connected();
  if (ctx.node) {
    for (const auto& addr : co_await ctx.node->listen_addrs()) {
      data.listening_addrs.push_back(addr.to_string());
    }
  }
  co_return data_answer(std::move(data));
}

asio::awaitable<Response> post_update_acknowledge(State state, RequestContext&) {
  // The notice lies in the same folder as the pending-update file, so its path is derived from
  // that setting and moves with it.
  auto job = [path = state->context->pending_update_path.parent_path() / "update-notice.json"] {
    return acknowledge_update_notice(path);
  };
  Result<void> done = co_await state->context->blocking_pool->run(std::move(job));
  EP_LOG_INFO(kWebServerLog, "[update] Post-update banner dismissed by user.");
  if (!done) {
    // The banner would come back at the next start: say so instead of answering success.
    co_return web::envelope_error("Failed to acknowledge update: " + done.error().message);
  }
  co_return data_answer(nlohmann::json{{"acknowledged", true}});
}

asio::awaitable<Response> post_update_apply(State state, RequestContext&) {
  // The result has three meanings: an error when the marker could not be written, false when no
  // update is staged, true when the marker is in place. The route only leaves the marker; it does
  // not restart anything itself.
  auto job = [pending = state->context->pending_update_path]() -> Result<bool> {
    if (!pipe::read_pending_update(pending)) return false;
    // Written whole or not at all, so the supervisor never finds a torn marker.
    EP_TRY(platform::write_file_atomically(pending.parent_path() / "apply-requested", "1"));
    return true;
  };
  Result<bool> done = co_await state->context->blocking_pool->run(std::move(job));
  // The error must be ruled out before the next line reads *done, which holds a value only on
  // success.
  if (!done) co_return web::envelope_error("Failed to request apply: " + done.error().message);
  if (!*done) co_return web::envelope_error("No update is staged");
  EP_LOG_INFO(kWebServerLog,
              "[update] Apply-now requested; supervisor will restart onto the staged build when "
              "transfers drain.");
  co_return data_answer(nlohmann::json{{"applying", true}});
}

asio::awaitable<Response> post_onboarding_skip(State state, RequestContext&) {
  std::optional<cloud::ApiClient> client = state->context->cloud_standing->api_client();
  if (!client) {
    co_return web::envelope_error("API error: " +
                                  cloud::describe_api_error(cloud::ApiError::not_authenticated()));
  }
  const std::string endpoint_id = state->endpoint_id;
  auto answer = co_await cloud::skip_onboarding(*client, endpoint_id);
  if (!answer) {
    co_return web::envelope_error("API error: " + cloud::describe_api_error(answer.error()));
  }
  if (!answer->success) {
    co_return web::envelope_error(answer->error.value_or("Failed to skip onboarding"));
  }
  co_return data_answer(codec::Unit{});  // {"success":true,"data":null}
}

asio::awaitable<Response> browse_filesystem(State state, RequestContext& ctx) {
  auto query = web::parse_query(ctx.query(), {"path"});
  if (!query) co_return web::text_response(http::status::bad_request, query.error().message);
  // Left empty when the query names no path, which is different from an empty path:
  // browse_directory receives the two cases apart.
  std::optional<std::string> path;
  if (auto it = query->find("path"); it != query->end()) path = it->second;
  std::optional<std::string> home;
  // getenv returns null when HOME is not set, and a string must not be built from null; home then
  // stays empty and browse_directory has to do without it.
  if (const char* h = std::getenv("HOME")) home = h;
  // Listings can be large and disks slow: off the network thread.
  auto job = [path, home, config_path = state->context->config_path,
              slots_dir = state->context->update_slots_dir] {
    // Under the machine's service the listing is made with rights the user may not have: it
    // offers only what could become a share.
    web::BrowseRules rules{config::agent_folders(config_path, slots_dir), config::is_machine_mode(),
                           config::session_folder_rules_for(config_path)};
    return web::browse_directory(path, home, rules);
  };
  auto listed = co_await state->context->blocking_pool->run(std::move(job));
  if (!listed) co_return web::envelope_error(listed.error().message);
  co_return data_answer(std::move(*listed));
}

// ---------------------------------------------------------------- peers and transfers

// {"error": text, "success": false} in the free answer form of the list routes.
Response list_failure(std::string error) {
  return web::json_response(nlohmann::json{{"error", std::move(error)}, {"success", false}});
}

asio::awaitable<Response> get_peers(State state, RequestContext&) {
  std::optional<cloud::ApiClient> client = web_cloud_client(*state);
  if (!client) co_return list_failure(not_signed_in_text());
  auto answer = co_await cloud::list_peers(*client);
  if (!answer) co_return list_failure(cloud::describe_api_error(answer.error()));
  // A refusal is not an empty list: the interface shows why there are no peers.
  if (!answer->success) co_return list_failure(answer->error.value_or("Failed to list peers"));
  // Starts as an empty array so that a success without data reaches the page as [] and not as
  // null.
  nlohmann::json peers = nlohmann::json::array();
  if (answer->data) {
    for (const cloud::Endpoint& e : *answer->data) peers.push_back(cloud::endpoint_value(e));
  }
  co_return web::json_response(nlohmann::json{{"data", std::move(peers)}, {"success", true}});
}

asio::awaitable<Response> get_transfers(State state, RequestContext&) {
  std::optional<cloud::ApiClient> client = web_cloud_client(*state);
  if (!client) co_return list_failure(not_signed_in_text());
  auto answer = co_await cloud::list_transfers(*client);
  if (!answer) co_return list_failure(cloud::describe_api_error(answer.error()));
  if (!answer->success) {
    co_return list_failure(answer->error.value_or("Failed to list transfers"));
  }
  // As with the peers, no data gives an empty array, and each element goes through transfer_value
  // so the page sees one JSON form.
  nlohmann::json transfers = nlohmann::json::array();
  if (answer->data) {
    for (const cloud::Transfer& t : *answer->data) transfers.push_back(cloud::transfer_value(t));
  }
  co_return web::json_response(nlohmann::json{{"data", std::move(transfers)}, {"success", true}});
}

asio::awaitable<Response> delete_transfer_by_id(State state, RequestContext& ctx) {
  std::optional<cloud::ApiClient> client = web_cloud_client(*state);
  if (!client) co_return web::envelope_error(not_signed_in_text());
  // The key must match the ":id" part of the pattern registered in build_router. The id is copied
  // into the frame so that it outlives the awaited call.
  const std::string id = ctx.params["id"];
  auto answer = co_await cloud::delete_transfer(*client, id);
  if (!answer) co_return web::envelope_error(cloud::describe_api_error(answer.error()));
  if (!answer->success) {
    co_return web::envelope_error(answer->error.value_or("Failed to delete transfer"));
  }
  co_return data_answer(nlohmann::json{{"deleted", true}});
}

asio::awaitable<Response> serve_interface(State state, RequestContext& ctx) {
  // The path is copied into a string and the job owns both values, so the pool thread does not
  // read from the request.
  auto job = [dir = state->context->ui_dir, path = std::string(ctx.path())] {
    return web::ui_fallback(dir, path);
  };
  co_return co_await state->context->blocking_pool->run(std::move(job));
}

// Takes ownership of the server and keeps it alive for as long as it serves. By now the caller has
// its task handle, so a failure can no longer be returned and is logged instead.
asio::awaitable<void> run_web_server(std::shared_ptr<web::HttpServer> server,
                                     web::Service service) {
  Result<void> served = co_await server->serve(std::move(service));
  if (!served)
    EP_LOG_ERROR(kWebServerLog, "[WebServer] Server error: {}", served.error().to_string());
  // Reached after a normal end as well as after an error, so the server is stopped in both cases.
  server->stop();
}

}  // namespace

// Empty when the agent cannot call the cloud as a signed-in endpoint. Callers must test it before
// use and answer with not_signed_in_text, which gives the same wording as a call refused for that
// reason.
std::optional<cloud::ApiClient> web_cloud_client(const WebServerState& state) {
  return state.context->cloud_standing->api_client();
}

std::string not_signed_in_text() {
  return cloud::describe_api_error(cloud::ApiError::not_authenticated());
}

web::Service build_router(State state, std::vector<std::string> cloud_origins) {
  using Handler = asio::awaitable<Response> (*)(State, RequestContext&);
  // Turns a plain handler into a service. Each service holds its own copy of the shared pointer,
  // so the state lives at least as long as the router built from it.
  auto bound = [state](Handler h) -> web::Service {
    return [state, h](RequestContext& ctx) { return h(state, ctx); };
  };
  // Wraps a handler so that the session check stands in front of it. A new route that needs a
  // signed-in user must be registered through this; bound alone adds no check.
  auto guarded = [state](web::Service handler) {
    return web::session_guarded(state->sessions, std::move(handler));
  };
  // The sign-in steps open and end sessions: only for the accounts that may hold one.
  auto sign_in = [](web::Service handler) {
    return web::admitted_accounts_only(std::move(handler), web::local_session_expired());
  };
  web::Router r;
  // Public routes.
  r.get("/api/status", bound(&get_status));
  r.get("/api/update/status", bound(&get_update_status));
  r.get("/api/device-info", bound(&get_device_info));
  r.post("/api/auth/device-code", sign_in(bound(&post_device_code)));
  r.post("/api/auth/device-code/poll", sign_in(bound(&post_device_code_poll)));
  r.post("/api/auth/logout", sign_in(bound(&post_logout)));
  // The browser sign-in's two steps change state on a GET: a page of another site may not
  // start one, nor finish one, except the cloud application the start sends the browser to.
  web::CorsPolicy sign_in_pages;
  // Copied and not moved, because the same list goes into the general policy near the end of this
  // function.
  sign_in_pages.cloud_origins = cloud_origins;
  sign_in_pages.cloud_origins.push_back(
      std::string(web::origin_of_url(web::cloud_app_url(state->context->api_url))));
  sign_in_pages.proxy_hosts = state->proxy_hosts;
  // The policy is copied for this route and moved into the callback's route below, so any further
  // use has to be placed before that move.
  r.get("/api/auth/oauth/start",
        sign_in(web::same_site_only(sign_in_pages, bound(&get_oauth_start))));
  // A cloud whose pages send no Referer brings the browser back naming no page: the state this
  // agent issued admits that callback.
  r.get("/api/auth/oauth/callback",
        sign_in(web::same_site_only(
            std::move(sign_in_pages), bound(&oauth_callback),
            [state](RequestContext& ctx) { return callback_state_pending(state, ctx); })));
  r.post("/api/internal/prepare-shutdown", bound(&post_prepare_shutdown));
  // Session routes.
  r.get("/api/auth/me", guarded(bound(&get_me)));
  r.get("/api/auth/token", guarded(bound(&get_token)));
  r.post("/api/auth/unpair", guarded(bound(&post_unpair)));
  r.route(http::verb::patch, "/api/endpoint", guarded(bound(&rename_endpoint)));
  r.post("/api/onboarding/skip", guarded(bound(&post_onboarding_skip)));
  r.get("/api/shares", guarded(bound(&get_shares)));
  r.post("/api/shares", guarded(bound(&post_share)));
  r.get("/api/shares/settings", guarded(bound(&get_share_settings)));
  r.route(http::verb::patch, "/api/shares/settings", guarded(bound(&patch_share_settings)));
  r.route(http::verb::delete_, "/api/shares/:id", guarded(bound(&delete_share_by_id)));
  r.get("/api/transfers", guarded(bound(&get_transfers)));
  r.get("/api/transfers/live", guarded(bound(&get_live_transfers)));
  r.get("/api/sync/live", guarded(bound(&get_live_sync_runs)));
  r.get("/api/sync/live/:run_id/files", guarded(bound(&get_sync_run_files)));
  r.route(http::verb::delete_, "/api/transfers/:id", guarded(bound(&delete_transfer_by_id)));
  r.get("/api/filesystem/browse", guarded(bound(&browse_filesystem)));
  r.get("/api/connection/status", guarded(bound(&get_connection_status)));
  r.get("/api/peers", guarded(bound(&get_peers)));
  r.get("/api/security/epk", guarded(bound(&get_epk_status)));
  r.route(http::verb::delete_, "/api/security/epk-pin", guarded(bound(&delete_epk_pin)));
  r.post("/api/security/epk-pin/approve", guarded(bound(&post_approve_pending_key)));
  r.post("/api/update/apply", guarded(bound(&post_update_apply)));
  r.post("/api/update/acknowledge", guarded(bound(&post_update_acknowledge)));
  // Takes the requests no route above matches. It is bound without the session check because a
  // browser must be able to load the interface before it has signed in.
  r.fallback(bound(&serve_interface));

  web::CorsPolicy policy;
  policy.methods = {"GET", "POST", "PUT", "DELETE"};
  policy.request_headers = {"content-type", "x-session-id", web::kSessionSecretHeader};
  policy.cloud_origins = std::move(cloud_origins);
  policy.proxy_hosts = state->proxy_hosts;
  // The CORS layer goes around the finished router, so it applies to the public routes, the
  // session routes and the fallback alike.
  return web::apply_layers(r.service(), {web::cors_layer(std::move(policy))});
}

// Works out which local accounts the server will serve: from the account the agent runs as, the
// machine mode, and the operator named in the configuration. A configuration that cannot be read,
// or a bad operator entry, leaves the operator out but does not stop the server.
web::LocalAccounts served_accounts(const std::filesystem::path& config_path) {
  std::optional<std::uint32_t> op;
  if (auto cfg = config::load_config_or_default(config_path); cfg) {
    // Two layers are unwrapped here: an error means the entry is malformed and is logged, while an
    // empty value means no operator is set and passes silently. Only a present value, read with
    // the double dereference, sets op.
    if (auto parsed = pipe::parse_operator_uid(cfg->local_operator_sid); !parsed) {
      EP_LOG_WARN(kWebServerLog, "[WebServer] Operator account not admitted: {}",
                  parsed.error().to_string());
    } else if (*parsed) {
      op = static_cast<std::uint32_t>(**parsed);
    }
  }
  return web::local_accounts_for(static_cast<std::uint32_t>(platform::effective_uid()),
                                 config::is_machine_mode(), op);
}

// When the configuration cannot be read, the defaults of WebSettings stand, so the interface still
// comes up.
WebSettings load_web_settings(const std::filesystem::path& config_path) {
  WebSettings settings;
  if (auto cfg = config::load_config_or_default(config_path); cfg) {
    settings.bind = cfg->web_bind;
    settings.port = cfg->web_port;
  }
  return settings;
}

asio::awaitable<Result<TaskHandle<void>>> start_web_server(asio::any_io_executor ex,
                                                           WebSettings settings, State state,
                                                           config::EnvLookup env) {
  // The bind setting must be an IP address and not a name. A value that does not parse falls back
  // to loopback, so a typing error leaves the interface reachable on this machine without opening
  // it to the network.
  std::optional<asio::ip::address> address = web::parse_ip_literal(settings.bind);
  if (!address) {
    EP_LOG_WARN(kWebServerLog, "[WebServer] Invalid web_bind '{}', falling back to 127.0.0.1",
                settings.bind);
    address = asio::ip::make_address_v4("127.0.0.1");
  }
  const std::filesystem::path config_path = state->context->config_path;
  // Taken now because state is moved into build_router below, while the outermost layer still
  // needs the session store afterwards.
  const std::shared_ptr<web::SessionStore> state_sessions = state->sessions;
  // "config.toml" is read on the blocking pool: another process may hold its lock for a while.
  struct StartReads {
    std::vector<std::string> allowed_hosts;
    web::LocalAccounts accounts;
  };
  auto read = [env, config_path] {
    return StartReads{web::web_allowed_hosts(env, config_path), served_accounts(config_path)};
  };
  StartReads reads = co_await state->context->blocking_pool->run(std::move(read));
  // The names in web_allowed_hosts are this agent's own names (a reverse proxy in front of a
  // loopback bind, or the machine's name on the network): pages served under them are the
  // agent's own.
  state->proxy_hosts = reads.allowed_hosts;
  web::Service service = build_router(std::move(state), web::cloud_app_origins(env));
  // Layers added later lie further out: a request passes the clear-site-data layer, then the host
  // guard, then CORS, and only then the router with its session checks. A request under a foreign
  // Host is therefore stopped before any handler runs.
  service = web::host_guard(std::move(reads.allowed_hosts))(std::move(service));
  service = web::clear_site_data_layer(
      [sessions = state_sessions] { return sessions->clears_site_data(); })(std::move(service));
  const asio::ip::tcp::endpoint endpoint(*address, settings.port);
  web::ServerOptions options;
  options.accounts = std::move(reads.accounts);
  bool handed = false;
  // Opens the listener or takes over one that is already open; handed tells which. A failure is
  // returned to the caller here, before any task has been spawned.
  auto server = web::HttpServer::listen(ex, endpoint, std::move(options), &handed);
  if (!server) co_return std::move(server).error();
  // Asks the server for its address instead of repeating the settings: with port 0 the system
  // picks the port, and a handed-over listener brings its own.
  const std::string url = web::http_url_of((*server)->local_endpoint());
  EP_LOG_INFO(kWebServerLog, "[WebServer] Listening on {}", url);
  if (handed) EP_LOG_INFO(kWebServerLog, "[WebServer] Serving the listener the supervisor holds");
  // The server and the service are moved into the task, so nothing here holds them any more; the
  // caller gets the handle that stands for the running server.
  co_return spawn_task(ex, run_web_server(std::move(*server), std::move(service)), "web server");
}

// Purges once at the start and then after each interval. It owns a reference to the store, which
// therefore stays alive until the loop ends.
asio::awaitable<void> purge_expired_sessions(std::shared_ptr<web::SessionStore> store) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Whole seconds of the wall clock since 1970, unlike the steady clock of the sign-in states. A
    // clock set before 1970 gives a negative count, which is passed as 0: cast directly, -1 would
    // become 18446744073709551615 and every session would look long expired.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    (void)co_await store->purge_expired(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
    timer.expires_after(kPurgeInterval);
    // The error arrives as a value instead of an exception, so a cancelled wait ends the loop
    // quietly through the next line.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace tarnbeck::agent
