/*
 * Assembles the agent's status record from three kinds of input: files on disk, live state in the
 * shared context, and answers awaited from a StatusSources object. The disk reads run first, as
 * one job on the blocking pool, so the coroutine's own thread does not wait on the disk. Their
 * results then settle whether the endpoint's identity and connectivity are filled in. The pipe
 * variant runs the same builder as an authenticated caller and turns the record into JSON.
 */
#include "apps/endpoint/agent/pipe/status_snapshot.h"

#include <array>

#include "core/base/version.h"
#include "core/config/config_store.h"
#include "core/config/env.h"
#include "core/node/tarn_node.h"
#include "platform/files.h"

namespace tarnbeck::agent::pipe {

namespace asio = boost::asio;

namespace {

// Whole seconds, rounded down: 2.9 s gives 2. A start at or after |now| gives 0, since a negative
// count cast to unsigned would become a huge number.
std::uint64_t secs_between(SteadyTime from, SteadyTime now) {
  if (from >= now) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

// No heartbeat runs: the status of a heartbeat that has just connected, with the connected
// state's nominal interval.
web::ConnectivityStatus fresh_connectivity() {
  web::ConnectivityStatus s;
  s.state = "connected";
  s.next_retry_in_secs = 120;
  return s;
}

}  // namespace

std::optional<web::RecentUpdate> load_update_notice(const std::filesystem::path& path) {
  Result<std::string> text = ::tarnbeck::platform::read_file(path);
  if (!text) return std::nullopt;
  Result<web::UpdateNoticeFile> file = codec::read<web::UpdateNoticeFile>(*text);
  if (!file) return std::nullopt;
  return std::move(file->notice);
}

std::optional<web::PendingAgentUpdate> read_pending_update(const std::filesystem::path& path) {
  Result<std::string> text = ::tarnbeck::platform::read_file(path);
  if (!text) return std::nullopt;
  Result<web::PendingAgentUpdate> update = codec::read<web::PendingAgentUpdate>(*text);
  if (!update) return std::nullopt;
  return std::move(*update);
}

namespace {

// What the status reads from disk, gathered in one job of the blocking pool.
struct StatusFiles {
  std::optional<config::EndpointConfig> config;
  std::optional<std::string> ui_build;
  std::optional<web::PendingAgentUpdate> pending_update;
  std::optional<web::RecentUpdate> recent_update;
};

// Each piece is read on its own, so a broken configuration does not keep the update files from
// being reported.
StatusFiles read_status_files(const DaemonApiState& ctx) {
  StatusFiles files;
  if (Result<config::EndpointConfig> cfg = config::load_config(ctx.config_path); cfg) {
    files.config = std::move(*cfg);
  }
  files.ui_build = web::installed_ui_build(ctx.ui_dir);
  // An empty path switches off both update reads, because the notice is looked for in the same
  // folder as the pending update.
  if (!ctx.pending_update_path.empty()) {
    files.pending_update = read_pending_update(ctx.pending_update_path);
    files.recent_update =
        load_update_notice(ctx.pending_update_path.parent_path() / "update-notice.json");
  }
  return files;
}

}  // namespace

asio::awaitable<web::StatusSnapshot> build_status_snapshot(
    std::shared_ptr<const DaemonApiState> context, bool authenticated) {
  const DaemonApiState& ctx = *context;
  // Taken before the first suspension, so time spent waiting for the disk job is not counted in
  // the uptime.
  const SteadyTime now = std::chrono::steady_clock::now();
  // Stands in when the context has no sources. It lives in the coroutine frame, so |sources| stays
  // valid across every co_await below.
  StatusSources defaults;
  StatusSources& sources = ctx.status_sources ? *ctx.status_sources : defaults;

  // The job holds its own reference to the context, which therefore lives as long as the job does.
  auto job = [context] { return read_status_files(*context); };
  StatusFiles files = co_await ctx.blocking_pool->run(std::move(job));

  web::StatusSnapshot s;
  s.build = std::string(build_id());
  s.version = std::string(agent_version());
  s.commit = std::string(source_commit());
  s.commit_date = std::string(source_commit_date());
  s.uptime_secs = secs_between(ctx.started_at, now);
  s.authenticated = authenticated;
  s.platform = "linux";
  s.setup_mode = ctx.unpaired;
  if (files.config) {
    s.logged_in = files.config->endpoint_token.has_value();
    s.epk_pending = files.config->epk_pending_key.has_value();
    s.epk_pending_fingerprint = files.config->epk_pending_fingerprint;
  }
  s.cloud_app_url = web::cloud_app_url(ctx.api_url);
  // Needs |logged_in| from the configuration above, so this order matters. An authenticated caller
  // gets these fields even when the configuration could not be read and |logged_in| is still
  // false.
  if (s.logged_in || s.authenticated) {
    s.endpoint_id = ctx.cloud_standing->endpoint_id();
    if (ctx.node) s.peer_id = ctx.node->peer_id().to_base58();
    s.signaling_connected = co_await sources.signaling_connected();
    std::optional<web::ConnectivityStatus> connectivity = co_await sources.connectivity(now);
    s.connectivity = connectivity ? std::move(*connectivity) : fresh_connectivity();
  }
  s.capabilities = web::web_capabilities();
  s.ui_build = std::move(files.ui_build);
  s.ui_update_available = co_await sources.ui_update_available();
  s.ui_download = co_await sources.ui_download();
  s.active_transfers = ctx.running_transfer_count->load();
  s.active_sync_runs = co_await sources.count_active_sync_runs();
  {
    // The block ends the lock right after the copy, and nothing is awaited while it is held.
    std::lock_guard lock(ctx.update_hint_state->mu);
    s.update_hint = ctx.update_hint_state->text;
  }
  {
    std::lock_guard lock(ctx.web_interface_problem->mu);
    s.web_ui_error = ctx.web_interface_problem->text;
  }
  s.draining = ctx.draining_for_update->load();
  s.pending_agent_update = std::move(files.pending_update);
  s.recent_update = std::move(files.recent_update);
  s.udp_buffer_optimization = sources.udp_buffer_status();
  co_return s;
}

asio::awaitable<Result<nlohmann::json>> build_pipe_status(
    std::shared_ptr<const DaemonApiState> context) {
  web::StatusSnapshot s = co_await build_status_snapshot(std::move(context), true);
  co_return codec::to_json_value(s);
}

}  // namespace tarnbeck::agent::pipe
