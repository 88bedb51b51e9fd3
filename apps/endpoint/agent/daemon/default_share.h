// OVERVIEW: the endpoint's default share, made sure of once per daemon start: the folder
// "TarnBeck" in the machine's public place (on a NAS, on a volume) exists as a real directory
// that belongs to the operator with mode 0700, the cloud knows it as this endpoint's default
// share, "config.toml" and the daemon's share list hold it, and the node serves it. A share of
// an earlier installation at another folder is moved to the current one. (Registering with the
// node cannot fail, so there is no failure line for it.)
//
//   shares = co_await ensure_default_share(std::move(ctx), std::move(shares));
//
// Every step logs its own failure ("[DefaultShare] ...", target "tarnbeck_agent::daemon") and
// the start-up goes on: a missing default share never stops the agent. Nothing is retried
// within a run. File work runs on |pool|.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/share_sync.h"
#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_client.h"
#include "core/config/endpoint_config.h"
#include "core/config/env.h"

namespace tarnbeck::agent {

struct DefaultShareContext {
  std::filesystem::path folder;  // config::default_share_folder of this machine
  std::filesystem::path config_path;
  std::string endpoint_id;
  cloud::ApiClient api;
  RegisterShareFn register_share;
  std::shared_ptr<BlockingPool> pool;
  config::EnvLookup env = config::process_env();
};

// The owner the default folder is given: the configuration's local_operator_sid when it holds
// a uid, else SUDO_UID when that holds one, else the effective uid.
std::uint32_t default_share_owner(const std::optional<std::string>& operator_sid,
                                  const config::EnvLookup& env);

// The default share among |shares|: the first entry with an id whose name is "tarnbeck" in any
// ASCII letter case; none otherwise.
const config::AuthorizedShare* find_default_share(
    const std::vector<config::AuthorizedShare>& shares);

// Returns |shares| with the default share added or moved where that succeeded.
boost::asio::awaitable<std::vector<config::AuthorizedShare>> ensure_default_share(
    DefaultShareContext ctx, std::vector<config::AuthorizedShare> shares);

}  // namespace tarnbeck::agent
