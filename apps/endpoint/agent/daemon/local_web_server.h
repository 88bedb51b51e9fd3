// OVERVIEW: the daemon's local web server: the full router of the local JSON API under "/api"
// with the web-interface fallback, its shared state, its start on the configured address, and
// the session-expiry purge that runs beside it.
//
//   auto state = std::make_shared<WebServerState>(context, sessions, endpoint_id);
//   auto handle = co_await start_web_server(ex, settings, state, env);
//
// Layers, outermost first: the Host guard (on every bind), the cross-origin layer
// (preflights list GET, POST, PUT and DELETE), routing. Public routes: status, update status,
// device information, the device-code start and poll, sign-out, the browser sign-in start and
// callback, and the supervisor's drain before an update ("/api/internal/prepare-shutdown": from
// the loopback interface and the agent's own accounts only, else 403 "loopback-only endpoint");
// every other route needs a local session (session_guard.h). On loopback the sign-in
// steps (device code, poll, sign-out, browser sign-in) and the session routes serve only the
// agent's own account (machine mode: root and the operator); any other local account gets 401
// (web/local_accounts.h), and a poll's session goes only to the account that started the
// sign-in. Routes
// whose handlers this agent does not have yet are registered all the same, behind the same
// guards and body checks, and answer 501 with {"success":false,"error":...}.
//
// The endpoint token never leaves the agent: GET "/api/auth/token" answers a signed-in program
// on this machine (loopback; others get 403 even with a session) with the cloud API's address
// only. Pending browser sign-in states are capped (the oldest go first), and the sign-in's
// return address is this agent's own address, not the request's Host.
//
// Log target "tarnbeck_agent::web_server".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/web/http_types.h"
#include "apps/endpoint/agent/web/local_accounts.h"
#include "apps/endpoint/agent/web/session_store.h"
#include "apps/endpoint/agent/web/sign_in_starters.h"
#include "core/base/async/rw_lock.h"
#include "core/base/async/task.h"
#include "core/base/clock.h"
#include "core/cloud/api_client.h"
#include "core/config/env.h"

namespace tarnbeck::sync {
class SyncActivityTracker;
}  // namespace tarnbeck::sync

namespace tarnbeck::tasks {
class HandlerShares;
}  // namespace tarnbeck::tasks

namespace tarnbeck::agent {

// The shared state every handler of the full router receives. Set up before the server starts;
// what changes sits behind its own lock.
struct WebServerState {
  WebServerState(std::shared_ptr<const pipe::DaemonApiState> ctx,
                 std::shared_ptr<web::SessionStore> store, std::string id)
      : context(std::move(ctx)), sessions(std::move(store)), endpoint_id(std::move(id)) {}

  // The daemon's services as the status and the handlers read them (config path, API URL,
  // interface directory, update files, counters, flags, blocking pool).
  std::shared_ptr<const pipe::DaemonApiState> context;
  std::shared_ptr<web::SessionStore> sessions;
  std::string endpoint_id;  // the one the server was started with

  // The cloud task handler's table of registered shares, which the share routes list and
  // change. Null: no shares are listed and none can be added.
  std::shared_ptr<tasks::HandlerShares> handler_shares;

  // The live sync runs the sync routes read. Null: no runs.
  std::shared_ptr<sync::SyncActivityTracker> sync_activity;

  // This agent's own host names (web_allowed_hosts: a reverse proxy in front of a loopback
  // bind, or the machine's name on the network); set before the server starts.
  std::vector<std::string> proxy_hosts;

  // The account (or other machine) that started each pending device-code sign-in.
  web::SignInStarters sign_in_starters;

  // Browser sign-in states (48 hex digits) with their expiry.
  RwLock oauth_lock;
  std::map<std::string, SteadyTime> pending_oauth_states;  // guarded by oauth_lock
};

// What the route handlers share: the cloud client in force now (the token may have changed
// since start), none while the agent is not signed in, and the text they answer with then.
std::optional<cloud::ApiClient> web_cloud_client(const WebServerState& state);
std::string not_signed_in_text();

// The full router with the cross-origin layer; the Host guard is added by start_web_server.
web::Service build_router(std::shared_ptr<WebServerState> state,
                          std::vector<std::string> cloud_origins);

struct WebSettings {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 9090;
};

// "web_bind" and "web_port" of "config.toml" (its defaults when the file is missing);
// 127.0.0.1 and 9090 when it cannot be read. Blocking.
WebSettings load_web_settings(const std::filesystem::path& config_path);

// The local accounts the web servers admit (web/local_accounts.h): the agent's own; in machine
// mode also root and the operator of "config.toml" (an unreadable operator is logged at WARN and
// left out). Blocking.
web::LocalAccounts served_accounts(const std::filesystem::path& config_path);

// Binds the server and starts serving it. A bind text that is not an IP address literal is
// logged at WARN and replaced by 127.0.0.1; every bind gets the Host guard with
// web_allowed_hosts. "config.toml" is read on the state's blocking pool. An IPv4 address listens
// on an IPv4 socket. Logs "[WebServer] Listening on http://..." on success. Errors: kIo (port in
// use, address not local, ...). Aborting the returned task closes the listener and drops every
// open connection.
boost::asio::awaitable<Result<TaskHandle<void>>> start_web_server(
    boost::asio::any_io_executor ex, WebSettings settings, std::shared_ptr<WebServerState> state,
    config::EnvLookup env);

// Every 300 seconds, the first time at once: drops the sessions idle for 30 days or longer and
// saves the rest. Runs until aborted.
boost::asio::awaitable<void> purge_expired_sessions(std::shared_ptr<web::SessionStore> store);

}  // namespace tarnbeck::agent
