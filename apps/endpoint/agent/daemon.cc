#include "apps/endpoint/agent/daemon.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>

#include "apps/endpoint/agent/exit_codes.h"
#include "apps/endpoint/agent/pid_file.h"
#include "apps/endpoint/agent/stale_partials.h"
#include "core/base/log.h"
#include "core/config/config_store.h"
#include "core/config/locations.h"
#include "core/config/share_store.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kLog[] = "tarnbeck_agent::daemon";

// The local paths of the shares this machine has authorised: "shares.toml" (the configured one,
// else the default location) and the authorised shares of "config.toml". Until the daemon
// learns its shares from the cloud at start, these are the roots of the start-up sweep.
std::vector<std::filesystem::path> local_share_roots(const DaemonConfig& config) {
  std::vector<std::filesystem::path> roots;
  auto add = [&](const std::string& path) {
    if (path.empty()) return;
    std::filesystem::path p(path);
    if (std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(std::move(p));
  };
  const auto store_path = config.shares_config_path.value_or(config::share_store_path());
  if (auto store = config::read_share_store(store_path)) {
    for (const auto& share : store->shares) add(share.local_path);
  }
  if (auto cfg = config::load_config(config.config_path)) {
    for (const auto& share : cfg->authorized_shares) add(share.local_path);
  }
  return roots;
}

asio::awaitable<SweepSummary> sweep_on_pool(std::vector<std::filesystem::path> roots) {
  co_return sweep_stale_partials(roots, kStalePartialMaxAge);
}

}  // namespace

DaemonConfig new_daemon_config(std::string api_url, std::string endpoint_token,
                               std::string endpoint_id) {
  DaemonConfig c;
  c.api_url = std::move(api_url);
  c.endpoint_token = std::move(endpoint_token);
  c.endpoint_id = std::move(endpoint_id);
  return c;
}

void set_config_path(DaemonConfig& config, std::filesystem::path path) {
  config.config_path = std::move(path);
}

void set_shares_config_path(DaemonConfig& config, std::filesystem::path path) {
  config.shares_config_path = std::move(path);
}

asio::awaitable<Result<int>> run_daemon(DaemonConfig config) {
  EP_LOG_INFO(kLog, "Starting endpoint daemon...");
  if (auto pid = acquire_pid_file(); !pid) co_return std::move(pid).error();

  // Stale partials of interrupted transfers go before any transfer is accepted.
  std::vector<std::filesystem::path> roots = local_share_roots(config);
  if (!roots.empty()) {
    asio::thread_pool blocking(1);
    auto sweep = sweep_on_pool(std::move(roots));
    SweepSummary summary =
        co_await asio::co_spawn(blocking.get_executor(), std::move(sweep), asio::use_awaitable);
    blocking.join();
    if (summary.removed > 0) {
      EP_LOG_INFO(kLog, "[Cleanup] Startup sweep removed {} stale transfer partial(s) across {} share(s)",
                  summary.removed, summary.shares);
    }
  }
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  EP_LOG_INFO(kLog, "[Daemon] endpoint {} waiting for a shutdown signal", config.endpoint_id);
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  EP_LOG_INFO(kLog, "Shutting down...");
  remove_pid_file();
  co_return kExitOk;
}

}  // namespace tarnbeck::agent
