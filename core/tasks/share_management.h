// OVERVIEW: the two relayed commands with which the cloud manages the shares of a NAS endpoint,
// answered by the cloud task handler itself:
//
//   "get-share-management-status"  share_management_status: supported (a NAS) and enabled (the
//                                  local switch `auto_authorize` of the `shares` table)
//   "sync-shares"                  reconcile_cloud_shares: checks the payload, the
//                                  configuration, the NAS and the switch, queues the wanted
//                                  shares for the shares worker and waits for its result
//
// Both return the answer object of the relayed request (members in ascending key order):
// {"data": ..., "success": true}, {"shares": [...], "success": true} or
// {"code": ..., "error": ..., "success": false} ("code" only where one exists). Neither logs,
// writes "config.toml" or fails otherwise than through its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/base/async/blocking_pool.h"
#include "core/tasks/share_reconcile_queue.h"

namespace tarnbeck::tasks {

inline constexpr std::string_view kShareManagementUnsupportedCode =
    "CLOUD_SHARE_MANAGEMENT_UNSUPPORTED";
inline constexpr std::string_view kShareManagementDisabledCode = "CLOUD_SHARE_MANAGEMENT_DISABLED";
inline constexpr std::string_view kShareReconciliationTimeoutCode = "SHARE_RECONCILIATION_TIMEOUT";
inline constexpr std::chrono::seconds kShareReconcileWait{120};

struct ShareManagementContext {
  // "config.toml"; absent when the daemon did not give one.
  std::optional<std::filesystem::path> config_path;
  // The file-system root under which the NAS is detected ("/" on a real machine).
  std::filesystem::path machine_root = "/";
  // The worker's queue; absent when no worker runs.
  std::shared_ptr<ShareReconcileQueue> share_reconcile_tx;
  // How long a sync-shares waits for the worker's result, in real time.
  std::chrono::steady_clock::duration reconcile_wait = kShareReconcileWait;
  // Runs the configuration reads. REQUIRES: not null.
  std::shared_ptr<BlockingPool> pool;
};

boost::asio::awaitable<nlohmann::json> share_management_status(const ShareManagementContext& ctx);

// REQUIRES: |ctx| outlives the call.
boost::asio::awaitable<nlohmann::json> reconcile_cloud_shares(
    const ShareManagementContext& ctx, std::optional<nlohmann::json> payload);

// {"error": text, "success": false}, with "code" when given.
nlohmann::json relay_refusal(std::string_view text,
                             std::optional<std::string_view> code = std::nullopt);

}  // namespace tarnbeck::tasks
