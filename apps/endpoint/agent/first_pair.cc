#include "apps/endpoint/agent/first_pair.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "apps/endpoint/agent/console.h"
#include "apps/endpoint/agent/daemon/exit_codes.h"
#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/daemon/ui_updater.h"
#include "apps/endpoint/agent/desktop_launch.h"
#include "apps/endpoint/agent/pipe/log_targets.h"
#include "apps/endpoint/agent/pipe/pipe_server.h"
#include "apps/endpoint/agent/setup_server.h"
#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/layers.h"
#include "apps/endpoint/agent/web/ui_fallback.h"
#include "core/base/async/on_strand.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/config/locations.h"
#include "platform/files.h"
#include "platform/machine_facts.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr char kFirstPairLog[] = "tarnbeck_agent::first_pair";
constexpr auto kPairWindow = std::chrono::seconds(300);
// How often a setup server whose port is taken tries to bind it again.
constexpr std::chrono::seconds kSetupRetryInterval{30};
// What |caught| holds after a shutdown request over the pipe (signals are positive).
constexpr int kPipeShutdown = -1;

std::string stop_cause(int caught) {
  if (caught == kPipeShutdown) return "a shutdown request";
  return caught == SIGTERM ? "SIGTERM" : "SIGINT";
}

asio::awaitable<void> serve_setup(std::shared_ptr<web::HttpServer> server, web::Service service) {
  auto served = co_await server->serve(std::move(service));
  if (!served) {
    EP_LOG_ERROR("tarnbeck_agent::web_server", "[SetupServer] Server error: {}",
                 served.error().to_string());
  }
}

// Waits for Ctrl+C or SIGTERM; on one, records its number in |caught| and wakes the wait for the
// login. Ends quietly when |signals| is cancelled.
asio::awaitable<void> watch_stop_signals(std::shared_ptr<asio::signal_set> signals,
                                         std::shared_ptr<web::SetupState> state,
                                         std::shared_ptr<std::atomic<int>> caught) {
  auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  caught->store(number);
  state->login_signal.take_and_fire();
}

// Waits for the pipe's shutdown request; on one, records it in |caught| and wakes the wait for
// the login. Ends when aborted.
asio::awaitable<void> watch_pipe_shutdown(std::shared_ptr<const pipe::DaemonApiState> context,
                                          std::shared_ptr<web::SetupState> state,
                                          std::shared_ptr<std::atomic<int>> caught) {
  auto [ec] = co_await context->shutdown_signal->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  caught->store(kPipeShutdown);
  state->login_signal.take_and_fire();
}

void show_setup_problem(pipe::WebInterfaceProblem& shown, std::optional<std::string> text) {
  std::lock_guard lock(shown.mu);
  shown.text = std::move(text);
}

// The pipe's server and its shutdown watch, ended (the socket file removed) before the road
// returns.
struct SetupPipe {
  std::optional<TaskHandle<void>> server;
  std::optional<TaskHandle<void>> shutdown_watch;
};

asio::awaitable<void> end_setup_pipe(SetupPipe& pipe) {
  for (std::optional<TaskHandle<void>>* task : {&pipe.shutdown_watch, &pipe.server}) {
    if (!*task) continue;
    (*task)->abort();
    (void)co_await (*task)->join();
    task->reset();
  }
}

asio::awaitable<void> launch_on_pool(std::string api_url, std::string bind, std::uint16_t port,
                                     std::optional<std::string> token, fs::path config_dir) {
  launch_desktop_app(api_url, bind, port, token, config_dir, config::is_machine_mode(),
                     config::process_env());
  co_return;
}

// Reads the socket tables whole: run it on a thread of its own.
asio::awaitable<bool> port_held_elsewhere(std::uint16_t port, web::LocalAccounts accounts) {
  co_return web::port_held_by_another_account(port, accounts);
}

}  // namespace

bool is_loopback_bind(std::string_view bind) {
  bind = config::trim_white_space(bind);
  while (!bind.empty() && (bind.front() == '[' || bind.front() == ']')) bind.remove_prefix(1);
  while (!bind.empty() && (bind.back() == '[' || bind.back() == ']')) bind.remove_suffix(1);
  return bind == "::1" || bind == "127.0.0.1" || bind == "localhost";
}

std::optional<std::string> read_setup_token(const config::EnvLookup& env) {
  if (auto v = config::env_text(env, "TARNBECK_SETUP_TOKEN")) {
    const std::string_view t = config::trim_white_space(*v);
    if (!t.empty()) return std::string(t);
  }
  if (auto file = config::env_text(env, "TARNBECK_SETUP_TOKEN_FILE")) {
    auto text = platform::read_file(*file);
    if (!text || !config::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view t = config::trim_white_space(*text);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> effective_setup_token(const std::optional<std::string>& configured,
                                                 std::string_view bind, bool machine_mode) {
  if (configured) return configured;
  // A user's own agent on loopback pairs only from the user's own account (the setup server
  // judges each loopback connection by its account). The machine's agent runs as root beside
  // other users' processes, which reach loopback too.
  if (is_loopback_bind(bind) && !machine_mode) return std::nullopt;
  std::array<std::uint8_t, 24> bytes{};
  auto random = platform::secure_random_bytes(bytes);
  EP_CHECK(random.has_value());  // without the kernel's random source nothing is safe to serve
  return hex_encode(ByteSpan(bytes.data(), bytes.size()));
}

std::string first_pair_banner(std::string_view bind, std::uint16_t port) {
  const std::string url = fmt::format("http://{}:{}", bind, port);
  std::string out = "\x1b[1;31m\n";
  const std::string dash = "\xE2\x94\x80";
  out += "\xE2\x95\xAD";
  for (int i = 0; i < 17; ++i) out += dash;
  out += " FIRST-PAIR WINDOW OPEN ";
  for (int i = 0; i < 17; ++i) out += dash;
  out += "\xE2\x95\xAE\n";
  auto boxed = [&](std::string_view text) {
    out += "\xE2\x94\x82";
    out += text;
    out += "\xE2\x94\x82\n";
  };
  boxed("                                                            ");
  boxed("  TarnBeck web UI is accepting pairing requests on:         ");
  out += fmt::format("\xE2\x94\x82      {:<54} \xE2\x94\x82\n", url);
  boxed("                                                            ");
  boxed("  Anyone on this LAN can pair this machine to their account ");
  boxed("  until you finish first-pair. Do one of:                   ");
  boxed("                                                            ");
  boxed("    - Run `tarnbeck pair` in a shell on THIS machine, or    ");
  boxed("    - Finish pair via the web UI within 5 minutes.          ");
  boxed("                                                            ");
  boxed("  The window closes automatically after 5 minutes; restart  ");
  boxed("  the daemon to reopen it.                                  ");
  boxed("                                                            ");
  out += "\xE2\x95\xB0";
  for (int i = 0; i < 60; ++i) out += dash;
  out += "\xE2\x95\xAF\n";
  out += "\x1b[0m\n";
  return out;
}

asio::awaitable<Result<int>> run_first_pair(config::EndpointConfig config, std::string api_url,
                                            fs::path config_path) {
  const config::EnvLookup env = config::process_env();
  const std::string bind = config.web_bind;
  const std::uint16_t port = config.web_port;
  const bool lan_exposed = !is_loopback_bind(bind);
  print_line(fmt::format("No login token found. Starting setup server on {}:{}...", bind, port));
  if (lan_exposed) {
    const std::string banner = first_pair_banner(bind, port);
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
  }
  // The web interface, when none is installed yet: one attempt before the page is served. Its
  // outcome is logged there and not looked at here: without it the built-in page signs in.
  // The owner-only pipe as the daemon serves it (the same socket and access rules), answering
  // what an unpaired agent can: the local programs see this agent and why its page is not
  // served, and the desktop window gets the nonce by which it tells this setup page from
  // another program's on the port. Its blocking pool does the road's file work, the web
  // interface's included, off the event loop.
  auto pipe_context = std::make_shared<pipe::DaemonApiState>();
  const std::shared_ptr<BlockingPool> pool = pipe_context->blocking_pool;
  auto choose = [config_path] { return choose_ui_dir(config_path); };
  const fs::path ui_root = co_await pool->run(std::move(choose));
  {
    UiUpdater ui = new_ui_updater(web::cloud_app_url(api_url), ui_root);
    ui.pool = pool;
    std::shared_ptr<UiDownloadSlot> no_slot;
    (void)co_await ensure_ui_bundle(std::move(ui), std::move(no_slot));
  }

  auto state = std::make_shared<web::SetupState>();
  // Ctrl+C and SIGTERM stop the road from here on, as they stop the daemon. The handlers replace
  // an ignored disposition too (a script's background job starts with SIGINT ignored).
  const auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex, SIGINT, SIGTERM);
  auto caught = std::make_shared<std::atomic<int>>(0);
  spawn_detached(ex, watch_stop_signals(signals, state, caught), "setup stop signals");

  state->api_url = api_url;
  state->config_path = config_path;
  state->ui_root = ui_root;
  state->web_port = port;
  const std::optional<std::string> configured_token = read_setup_token(env);
  state->setup_token = effective_setup_token(configured_token, bind, config::is_machine_mode());
  const std::optional<std::string> generated_token =
      configured_token ? std::nullopt : state->setup_token;
  state->started_at = std::chrono::steady_clock::now();
  if (lan_exposed) state->pair_deadline = state->started_at + kPairWindow;

  pipe_context->unpaired = true;
  pipe_context->api_url = api_url;
  pipe_context->config_path = config_path;
  pipe_context->ui_dir = state->ui_root;
  pipe_context->started_at = state->started_at;
  state->pool = pool;
  std::optional<fs::path> session_file;
  if (config_path.has_parent_path()) session_file = config_path.parent_path() / "sessions.json";
  auto open_store = [session_file, pool] {
    return web::SessionStore::new_session_store(session_file, pool);
  };
  state->sessions = co_await pool->run(std::move(open_store));
  const std::shared_ptr<pipe::WebInterfaceProblem> setup_problem =
      pipe_context->web_interface_problem;
  SetupPipe setup_pipe;
  if (auto served = pipe::start_pipe_server(ex, config_path, pipe_context); served) {
    setup_pipe.server = std::move(*served);
    state->window_nonce = pipe_context->web_window_nonce;
    setup_pipe.shutdown_watch = spawn_task(ex, watch_pipe_shutdown(pipe_context, state, caught),
                                           "setup pipe shutdown watch");
  } else {
    // Pairing needs no pipe; without one, the local programs do not see this agent.
    EP_LOG_ERROR(pipe::kPipeTarget,
                 "[DaemonAPI] Failed to start the pipe ({}). Continuing WITHOUT it: `tarnbeck "
                 "status` and the desktop window cannot reach this agent.",
                 served.error().to_string());
  }

  web::Service service = web::build_setup_service(state, web::cloud_app_origins(env));
  auto address = web::parse_ip_literal(bind);
  if (!address) {
    EP_LOG_WARN("tarnbeck_agent::web_server",
                "[SetupServer] Invalid web_bind '{}', falling back to 127.0.0.1", bind);
    address = asio::ip::make_address_v4("127.0.0.1");
  }
  auto read_allowed_hosts = [env, config_path] { return web::web_allowed_hosts(env, config_path); };
  std::vector<std::string> allowed_hosts = co_await pool->run(std::move(read_allowed_hosts));
  service = web::host_guard(std::move(allowed_hosts))(std::move(service));
  service = web::clear_site_data_layer(
      [sessions = state->sessions] { return sessions->clears_site_data(); })(std::move(service));
  const asio::ip::tcp::endpoint endpoint(*address, port);
  auto read_accounts = [config_path] { return served_accounts(config_path); };
  web::LocalAccounts accounts = co_await pool->run(read_accounts);
  auto bind_setup_server = [&ex, &endpoint, &accounts] {
    web::ServerOptions options;
    options.accounts = accounts;
    return web::HttpServer::listen(ex, endpoint, std::move(options));
  };
  auto server = bind_setup_server();
  if (!server) {
    // A port another program holds must not end the agent (its supervisor would only start it
    // again): it waits without the setup page, pairable with `tarnbeck pair`, and tries the
    // port again every 30 s. A stop signal is looked at every second.
    EP_LOG_ERROR("tarnbeck_agent::web_server",
                 "[SetupServer] Failed to start on {}:{} ({}). Continuing WITHOUT the setup page "
                 "(pair with `tarnbeck pair`). Trying again every {}s.",
                 bind, port, server.error().to_string(), kSetupRetryInterval.count());
    // Another local account's page on this address may hold the sessions of the owner's
    // browser: they end before the port is tried again.
    bool other_account_held = false;
    while (!server) {
      show_setup_problem(
          *setup_problem,
          fmt::format("cannot listen on {}:{} ({}); trying again every {}s", bind, port,
                      server.error().to_string(), kSetupRetryInterval.count()));
      if (!other_account_held) {
        asio::thread_pool looker(1);
        auto look = port_held_elsewhere(port, accounts);
        auto on_looker = on_strand(looker.get_executor(), std::move(look));
        other_account_held = co_await std::move(on_looker);
        looker.join();
        if (other_account_held) {
          EP_LOG_WARN("tarnbeck_agent::web_server",
                      "[SetupServer] Port {} is held by another local account; the sessions of "
                      "browsers that used this address end before the agent serves it.",
                      port);
        }
      }
      asio::steady_timer pause(ex);
      for (auto waited = std::chrono::seconds(0); waited < kSetupRetryInterval;
           waited += std::chrono::seconds(1)) {
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (const int number = caught->load(); number != 0) {
          EP_LOG_INFO(kFirstPairLog, "Received {}, shutting down...", stop_cause(number));
          signals->cancel();
          co_await end_setup_pipe(setup_pipe);
          co_return kExitOk;
        }
      }
      if (other_account_held) {
        Result<void> ended = co_await state->sessions->end_sessions_for_port_holder();
        if (!ended) {
          EP_LOG_ERROR("tarnbeck_agent::web_server",
                       "[SetupServer] Could not end the earlier sessions: {}",
                       ended.error().to_string());
        }
      }
      accounts = co_await pool->run(read_accounts);
      server = bind_setup_server();
    }
    show_setup_problem(*setup_problem, std::nullopt);
    if (other_account_held && state->sessions->sessions_end_pending()) {
      EP_LOG_ERROR("tarnbeck_agent::web_server",
                   "[SetupServer] Another local account held port {} before this agent, and the "
                   "earlier sessions could not be ended: no session is accepted until they are "
                   "(a new sign-in ends them once the sessions file can be written).",
                   port);
    } else if (other_account_held) {
      EP_LOG_WARN("tarnbeck_agent::web_server",
                  "[SetupServer] Another local account held port {} before this agent: every "
                  "earlier session has ended, and answers ask browsers to clear this address's "
                  "cache and storage until the next sign-in.",
                  port);
    }
  }
  const auto local = (*server)->local_endpoint();
  EP_LOG_INFO("tarnbeck_agent::web_server", "[SetupServer] Listening on {} (waiting for login)",
              web::http_url_of(local));
  spawn_detached(ex, serve_setup(*server, std::move(service)), "setup server");

  const fs::path config_dir =
      config_path.has_parent_path() ? config_path.parent_path() : fs::path(".");
  {
    asio::thread_pool launcher(1);
    // The page's address is where the server listens (a bind text that is no address falls
    // back to 127.0.0.1 above).
    auto launch = launch_on_pool(api_url, local.address().to_string(), local.port(),
                                 generated_token, config_dir);
    auto on_launcher = on_strand(launcher.get_executor(), std::move(launch));
    co_await std::move(on_launcher);
    launcher.join();
  }

  auto [ec] =
      co_await state->login_signal.receiver().async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  signals->cancel();
  if (const int number = caught->load(); number != 0) {
    EP_LOG_INFO(kFirstPairLog, "Received {}, shutting down...", stop_cause(number));
    (*server)->stop();
    co_await end_setup_pipe(setup_pipe);
    co_return kExitOk;
  }
  EP_LOG_INFO(kFirstPairLog, "[FirstPair] login_signal received from setup server");
  asio::steady_timer pause(ex, std::chrono::seconds(1));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  EP_LOG_INFO(kFirstPairLog,
              "[FirstPair] endpoint paired \xE2\x80\x94 exiting with EXIT_CODE_PAIRED_RESTART ({}) "
              "for supervised respawn into main daemon",
              kExitCodePairedRestart);
  remove_setup_files(config_dir);
  print_line("Login complete. Restarting into endpoint daemon...");
  (*server)->stop();
  co_await end_setup_pipe(setup_pipe);
  co_return kExitCodePairedRestart;
}

}  // namespace tarnbeck::agent
