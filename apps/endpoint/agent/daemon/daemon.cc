#include "apps/endpoint/agent/daemon/daemon.h"

#include "apps/endpoint/agent/daemon/daemon_run.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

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
  co_return co_await run_daemon_impl(std::move(config));
}

}  // namespace tarnbeck::agent
