#include "apps/endpoint/agent/daemon.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "apps/endpoint/agent/exit_codes.h"
#include "apps/endpoint/agent/pid_file.h"
#include "core/base/log.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {
constexpr char kLog[] = "tarnbeck_agent::daemon";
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
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  EP_LOG_INFO(kLog, "[Daemon] endpoint {} waiting for a shutdown signal", config.endpoint_id);
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  EP_LOG_INFO(kLog, "Shutting down...");
  remove_pid_file();
  co_return kExitOk;
}

}  // namespace tarnbeck::agent
