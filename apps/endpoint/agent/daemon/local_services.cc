#include "apps/endpoint/agent/daemon/local_services.h"

namespace tarnbeck::agent {

// No local service is built into this agent yet: the daemon runs without them.
boost::asio::awaitable<Result<std::vector<TaskHandle<void>>>> start_local_services(
    boost::asio::any_io_executor ex, std::shared_ptr<DaemonServices> services) {
  (void)ex;
  (void)services;
  co_return std::vector<TaskHandle<void>>{};
}

}  // namespace tarnbeck::agent
