/*
 * Starts the agent's local services around one shared context. start_local_services builds that
 * context from DaemonServices, starts the pipe server first and returns its error if it fails,
 * then spawns the transfer monitor, the session purge and the web interface loop. The loop retries
 * until its port can be bound, and ends earlier sessions before a retry once another account was
 * found holding the port. Two adapters let the context reach daemon state: one answers status
 * questions, the other changes the task handler's key-pinning state. Web settings and the session
 * store are loaded on the blocking pool.
 */
#include "apps/endpoint/agent/daemon/local_services.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/pipe/pipe_server.h"
#include "apps/endpoint/agent/pipe/transfer_monitor.h"
#include "core/base/log.h"
#include "core/datachannel/udp_buffers.h"
#include "core/tasks/cloud_task_handler.h"
#include "core/updater/slots.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kWebLog[] = "tarnbeck_agent::web_server";
// How often an agent whose web port is taken tries to bind it again.
constexpr std::chrono::seconds kWebRetryInterval{30};

// The text is swapped under the mutex that comes with it; nullopt clears the problem. As a plain
// function it cannot suspend, so the lock is not held across a wait.
void show_web_problem(pipe::WebInterfaceProblem& shown, std::optional<std::string> text) {
  std::lock_guard lock(shown.mu);
  shown.text = std::move(text);
}

// Whether the web port is held by another local account, asked on the blocking pool (the socket
// tables are read whole, and "config.toml" names the accounts admitted).
asio::awaitable<bool> held_by_another_account(std::shared_ptr<BlockingPool> pool,
                                              std::uint16_t port,
                                              std::filesystem::path config_path) {
  // The admitted accounts are looked up inside the job, so each call works with the configuration
  // as it is then, and the file is read off the network thread.
  auto look = [port, config_path = std::move(config_path)] {
    return web::port_held_by_another_account(port, served_accounts(config_path));
  };
  co_return co_await pool->run(std::move(look));
}

// Serves the web interface; while its port cannot be bound (another program holds it, say) the
// agent runs on without it, shows why in its status, and tries again every 30 s. When another
// local account held the port, its page may hold the sessions of the owner's browser: they end
// before the port is tried again, and the answers ask browsers to clear what the page left.
asio::awaitable<void> keep_web_interface(WebSettings settings,
                                         std::shared_ptr<WebServerState> state,
                                         std::shared_ptr<pipe::WebInterfaceProblem> shown) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Set at the first failed start and kept: it limits the error log to one line and makes a later
  // success worth logging.
  bool failed_before = false;
  // Once true it stays true for the rest of the loop, so the sessions are ended again before each
  // further attempt, and the success branch still knows that the port was held.
  bool other_account_held = false;
  for (;;) {
    if (other_account_held) {
      // A failure here is logged but does not hold back the bind; the success branch asks again
      // whether the end of the sessions is still pending.
      Result<void> ended = co_await state->sessions->end_sessions_for_port_holder();
      if (!ended) {
        EP_LOG_ERROR(kWebLog, "[WebServer] Could not end the earlier sessions: {}",
                     ended.error().to_string());
      }
    }
    const config::EnvLookup env = config::process_env();
    auto web = co_await start_web_server(ex, settings, state, env);
    if (web) {
      // Cleared before the join below, which lasts as long as the server runs; otherwise the
      // status would show the old problem all that time.
      show_web_problem(*shown, std::nullopt);
      if (failed_before) {
        EP_LOG_INFO(kWebLog, "[WebServer] The web UI is served again on {}:{}", settings.bind,
                    settings.port);
      }
      // Asked after the bind, because the answer decides which message is true: sessions still
      // waiting to be ended, or sessions already ended.
      if (other_account_held && state->sessions->sessions_end_pending()) {
        EP_LOG_ERROR(kWebLog,
                     "[WebServer] Another local account held port {} before this agent, and the "
                     "earlier sessions could not be ended: no session is accepted until they "
                     "are (a new sign-in ends them once the sessions file can be written).",
                     settings.port);
      } else if (other_account_held) {
        EP_LOG_WARN(kWebLog,
                    "[WebServer] Another local account held port {} before this agent: every "
                    "earlier session has ended, and answers ask browsers to clear this address's "
                    "cache and storage until the next sign-in.",
                    settings.port);
      }
      // The handle is kept in a local because both the wait and the abort after it need it. When
      // the server ends, the loop ends too: only failed starts are retried.
      TaskHandle<void> server = std::move(*web);
      (void)co_await server.join();
      server.abort();  // when this wait was cancelled, the server goes with it
      co_return;
    }
    const std::string reason = web.error().to_string();
    // Ten failed starts in a row give one error line here but ten updates of the status text
    // below, each with the latest reason.
    if (!failed_before) {
      EP_LOG_ERROR(kWebLog,
                   "[WebServer] Failed to start on {}:{} ({}). Continuing WITHOUT the web UI; "
                   "sync/transfer unaffected. Trying again every {}s.",
                   settings.bind, settings.port, reason, kWebRetryInterval.count());
      failed_before = true;
    }
    show_web_problem(
        *shown, fmt::format("cannot listen on {}:{} ({}); trying again every {}s", settings.bind,
                            settings.port, reason, kWebRetryInterval.count()));
    // Asked after each failed bind until the answer is yes. Without a blocking pool the question
    // is skipped and the flag stays false.
    if (!other_account_held && state->context->blocking_pool) {
      const std::filesystem::path config_path = state->context->config_path;
      other_account_held = co_await held_by_another_account(state->context->blocking_pool,
                                                            settings.port, config_path);
      if (other_account_held) {
        EP_LOG_WARN(kWebLog,
                    "[WebServer] Port {} is held by another local account; the sessions of "
                    "browsers that used this address end before the agent serves it.",
                    settings.port);
      }
    }
    timer.expires_after(kWebRetryInterval);
    // as_tuple hands a cancelled wait back as an error code instead of an exception, so the loop
    // can leave with a plain return.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// What the status snapshot reads of the daemon beyond the context: the heartbeat's tracker and
// the signaling connection.
class DaemonStatusSources final : public pipe::StatusSources {
 public:
  // Each of the four pointers may be null; the method that uses it tests it first and reports "not
  // connected", zero or no value.
  DaemonStatusSources(std::shared_ptr<SharedConnectivity> connectivity,
                      std::shared_ptr<SignalingLink> signaling,
                      std::shared_ptr<sync::SyncActivityTracker> sync_activity,
                      std::shared_ptr<UiDownloadSlot> ui_download)
      : connectivity_(std::move(connectivity)),
        signaling_(std::move(signaling)),
        sync_activity_(std::move(sync_activity)),
        ui_download_(std::move(ui_download)) {}

  asio::awaitable<bool> signaling_connected() override {
    if (!signaling_) co_return false;
    co_return co_await signaling_->connected();
  }

  asio::awaitable<std::optional<web::ConnectivityStatus>> connectivity(SteadyTime now) override {
    if (!connectivity_) co_return std::nullopt;
    // The read guard lives until the status has been computed from the tracker. The caller gets a
    // value of its own and needs no lock afterwards.
    auto guard = co_await connectivity_->lock.read();
    co_return connectivity_status(connectivity_->tracker, now);
  }

  asio::awaitable<std::uint64_t> count_active_sync_runs() override {
    if (!sync_activity_) co_return 0;
    co_return sync_activity_->count_active_sync_runs(std::chrono::system_clock::now());
  }

  asio::awaitable<std::optional<updater::UiDownloadProgress>> ui_download() override {
    if (!ui_download_) co_return std::nullopt;
    auto guard = co_await ui_download_->lock.read();
    // No guard and no progress both count as no download. The progress is copied while the guard
    // is held, so a later change to the slot does not reach the caller.
    if (!guard || !ui_download_->progress) co_return std::nullopt;
    co_return *ui_download_->progress;
  }

  std::optional<datachannel::UdpBufferOptimizationStatus> udp_buffer_status() override {
    return datachannel::udp_buffer_status();
  }

 private:
  std::shared_ptr<SharedConnectivity> connectivity_;
  std::shared_ptr<SignalingLink> signaling_;
  std::shared_ptr<sync::SyncActivityTracker> sync_activity_;
  std::shared_ptr<UiDownloadSlot> ui_download_;
};

// The key-pinning side of the cloud task handler as the local routes change it.
class DaemonEpkControl final : public pipe::EpkControl {
 public:
  explicit DaemonEpkControl(std::shared_ptr<tasks::CloudTaskHandler> handler)
      : handler_(std::move(handler)) {}

  asio::awaitable<void> update_epk_verifier(std::optional<std::string> key) override {
    co_await handler_->gate.update_epk_verifier(std::move(key));
  }
  // Despite its name this sets a flag on the handler's gate and writes no log itself; the same
  // holds for log_epk_removal_pending.
  asio::awaitable<void> log_epk_pending_accept(bool pending) override {
    co_await handler_->gate.set_epk_pending_accept(pending);
  }
  asio::awaitable<void> log_epk_removal_pending(bool pending) override {
    co_await handler_->gate.set_epk_removal_pending(pending);
  }
  asio::awaitable<bool> epk_removal_pending() override {
    co_return co_await handler_->gate.is_epk_removal_pending();
  }

 private:
  // Shared ownership keeps the handler, and the gate inside it, alive for as long as the context
  // holds this object.
  std::shared_ptr<tasks::CloudTaskHandler> handler_;
};

// Copies the daemon's services into the context and returns it as a pointer to const, so its users
// cannot replace the members. Where an assignment stands behind a null test, the context keeps the
// value DaemonApiState starts with instead of being overwritten by null.
std::shared_ptr<const pipe::DaemonApiState> pipe_context(const DaemonServices& services) {
  auto ctx = std::make_shared<pipe::DaemonApiState>();
  ctx->api_url = services.api_url;
  ctx->config_path = services.config_path;
  ctx->ui_dir = services.ui_dir;
  const std::filesystem::path dir = services.config_path.parent_path();
  // A configuration at "conf/config.toml" gives "conf/pending-update.json"; a bare "config.toml"
  // has an empty parent and gives the file name alone, relative to the working directory.
  ctx->pending_update_path =
      dir.empty() ? std::filesystem::path("pending-update.json") : dir / "pending-update.json";
  // A failure is not reported here: the context's slot directory just keeps its initial value and
  // start-up goes on.
  if (Result<std::filesystem::path> slots = updater::update_slots_dir()) {
    ctx->update_slots_dir = std::move(*slots);
  }
  ctx->node = services.node;
  if (services.cloud_standing) ctx->cloud_standing = services.cloud_standing;
  ctx->status_sources = std::make_shared<DaemonStatusSources>(
      services.connectivity, services.signaling, services.sync_activity, services.ui_download);
  // The control exists only together with a handler; the key-pinning routes test for it before
  // they use it.
  if (services.task_handler) ctx->epk = std::make_shared<DaemonEpkControl>(services.task_handler);
  if (services.blocking_pool) ctx->blocking_pool = services.blocking_pool;
  if (services.identity) {
    // Only the signing key is copied out of the identity, so the context does not carry the other
    // endpoint keys.
    ctx->signing_key =
        std::make_shared<const crypto::Ed25519SigningKey>(services.identity->signing);
  }
  ctx->transfer_tuning = services.transfer_tuning;
  ctx->data_channel_connector = services.data_channel_connector;
  ctx->data_channel_launcher = services.data_channel_launcher;
  ctx->peer_connector = services.peer_connector;
  if (services.shared_progress) ctx->shared_progress = services.shared_progress;
  if (services.signaling) ctx->progress_reporter = services.signaling->progress_reporter();
  if (services.active_transfer_count) {
    ctx->running_transfer_count = services.active_transfer_count;
  }
  ctx->draining_for_update = services.draining_for_update;
  ctx->transfer_tasks = services.pipe_transfers;
  ctx->open_transfers = services.open_transfers;
  ctx->update_hint_state = services.update_hint_state;
  ctx->shutdown_signal = services.ipc_shutdown;
  ctx->logout_signal = services.logout_signal;
  // A key-pinning change is read back from the configuration by the next heartbeat.
  ctx->key_pinning_changed = services.heartbeat_wake;
  return ctx;
}

}  // namespace

asio::awaitable<Result<std::vector<TaskHandle<void>>>> start_local_services(
    asio::any_io_executor ex, std::shared_ptr<DaemonServices> services) {
  std::vector<TaskHandle<void>> tasks;
  std::shared_ptr<const pipe::DaemonApiState> context = pipe_context(*services);
  // The local programs must reach the agent: a pipe server that cannot start ends the start-up.
  auto server = pipe::start_pipe_server(ex, services->config_path, context);
  // No other task has been spawned yet, so returning the error here leaves nothing for the caller
  // to abort.
  if (!server) co_return std::move(server).error();
  tasks.push_back(std::move(*server));
  tasks.push_back(
      spawn_task(ex, pipe::run_transfer_monitor(context->shared_progress), "transfer monitor"));

  // The web interface is a convenience: without it, sync and transfers run on.
  auto read_settings = [path = services->config_path] { return load_web_settings(path); };
  // The pool is taken from the context, not from |services|: when the daemon supplied none,
  // pipe_context left the context's own value in place. Waiting here also means the settings are
  // complete before the web loop starts.
  const WebSettings settings = co_await context->blocking_pool->run(std::move(read_settings));
  std::optional<std::filesystem::path> session_file;
  // Sessions are stored beside the configuration file. A bare file name has no parent path, and
  // the store is then opened with nullopt instead of a path.
  if (services->config_path.has_parent_path()) {
    session_file = services->config_path.parent_path() / "sessions.json";
  }
  auto open_store = [session_file, pool = context->blocking_pool] {
    return web::SessionStore::new_session_store(session_file, pool);
  };
  std::shared_ptr<web::SessionStore> sessions =
      co_await context->blocking_pool->run(std::move(open_store));
  // The purge works on the same store that the web server state receives below, so what it removes
  // is gone for the web routes as well.
  tasks.push_back(spawn_task(ex, purge_expired_sessions(sessions), "session purge"));
  auto state =
      std::make_shared<WebServerState>(context, sessions, context->cloud_standing->endpoint_id());
  // The remaining members must be set before the state is moved into the web loop below; after
  // that this pointer is empty.
  state->sync_activity = services->sync_activity;
  if (services->task_handler) state->handler_shares = services->task_handler->share_table;
  // A port that cannot be bound stays inside this task and does not turn into an error of the
  // start-up. The loop writes its problem text to the context's object, the one the status shows.
  tasks.push_back(
      spawn_task(ex, keep_web_interface(settings, std::move(state), context->web_interface_problem),
                 "web server"));
  // The handles come back in starting order: pipe server, transfer monitor, session purge, web
  // server.
  co_return tasks;
}

}  // namespace tarnbeck::agent
