#include "apps/endpoint/agent/daemon/cloud_share_management.h"

#include <chrono>
#include <utility>

#include "apps/endpoint/agent/daemon/shares_worker.h"
#include "core/sharelink/package_scan.h"
#include "core/updater/slots.h"

namespace tarnbeck::agent {
namespace asio = boost::asio;

std::filesystem::path machine_root_from_env(const config::EnvLookup& env) {
  std::optional<std::string> root = config::env_text(env, "TARNBECK_MACHINE_ROOT");
  if (!root || root->empty()) return "/";
  return *root;
}

Result<protocols::PackageScanFigures> scan_package_figures(
    const std::filesystem::path& folder, std::uint64_t max_entries,
    std::shared_ptr<const platform::AccountAccess> reader) {
  auto scan = sharelink::scan_package_folder(folder, max_entries, std::move(reader));
  if (!scan) return Error(Errc::kInvalidInput, std::move(scan).error());
  return protocols::PackageScanFigures{scan->archive_size, scan->entries.size(), scan->file_count,
                                       scan->logical_size};
}

std::shared_ptr<tasks::CloudRelay> make_cloud_relay(
    const tasks::CloudTaskHandler& handler, std::filesystem::path machine_root,
    const DaemonClock& clock, std::shared_ptr<const std::atomic<std::uint64_t>> active_transfers) {
  tasks::CloudRelay::Parts extra;
  extra.share_management.machine_root = std::move(machine_root);
  extra.share_management.reconcile_wait = clock.real(tasks::kShareReconcileWait);
  extra.active_transfers = std::move(active_transfers);
  extra.package_scan = scan_package_figures;
  return std::make_shared<tasks::CloudRelay>(tasks::relay_parts_of(handler, std::move(extra)));
}

namespace {

asio::awaitable<ShareReconcileResult> reconcile_once(std::shared_ptr<const SharesWorkerParts> p,
                                                     std::vector<ShareReconcileEntry> entries) {
  tasks::ShareReconcileContext ctx(p->api->get());
  ctx.endpoint_id = p->endpoint_id;
  ctx.config_path = p->config_path;
  if (Result<std::filesystem::path> slots = updater::update_slots_dir()) ctx.slots_dir = *slots;
  ctx.machine_root = p->machine_root;
  ctx.handler_shares = p->handler_shares;
  ctx.node_shares = p->node_shares;
  ctx.pool = p->pool;
  ctx.sync_watchers = p->sync_watchers;
  ctx.current_shares = p->current_shares;
  ctx.share_mutation_lock = p->heartbeat_lock;
  co_return co_await tasks::reconcile_endpoint_shares(std::move(entries), ctx);
}

}  // namespace

TaskHandle<void> start_shares_worker(const asio::any_io_executor& ex,
                                     std::shared_ptr<tasks::ShareReconcileQueue> queue,
                                     SharesWorkerParts parts) {
  auto shared = std::make_shared<const SharesWorkerParts>(std::move(parts));
  ShareReconcileRoutine routine = [shared](std::vector<ShareReconcileEntry> entries) {
    return reconcile_once(shared, std::move(entries));
  };
  return spawn_task(ex, run_shares_reconciliation(std::move(queue), std::move(routine)),
                    "shares worker");
}

}  // namespace tarnbeck::agent
