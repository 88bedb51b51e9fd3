// OVERVIEW: NAS share discovery at start-up. On a NAS whose configuration asks for it
// ([shares] auto_discover_shares = true), every top-level folder of its volumes that is not
// shared yet becomes a share: created in the cloud, registered with the cloud task handler and
// appended to "config.toml". Failures are logged per folder and never stop the start-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/config/endpoint_config.h"

namespace tarnbeck::agent {

struct NasDiscoveryParts {
  cloud::ApiClient api;
  std::string endpoint_id;
  std::filesystem::path config_path;
  std::filesystem::path machine_root;  // "/" outside tests
  std::shared_ptr<BlockingPool> pool;
  // Registers a created share with the cloud task handler (id, name, local path).
  std::function<boost::asio::awaitable<void>(std::string, std::string, std::string)> register_share;
};

// Returns how many folders were added. Logs nothing and adds nothing when the configuration
// cannot be read, has no [shares] table or does not ask for discovery, or this is no NAS.
boost::asio::awaitable<std::size_t> discover_nas_shares(
    NasDiscoveryParts parts, std::vector<config::AuthorizedShare> startup_shares);

}  // namespace tarnbeck::agent
