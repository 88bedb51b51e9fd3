/*
 * Picks the sync pairs that need a backfill and runs the delayed job for one of them. The caller
 * owns |set_up| and must pass the same set each time, as it alone prevents a second start.
 */
#include "apps/endpoint/agent/daemon/pair_backfill.h"

#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/sync/files/sync_backfill.h"

namespace tarnbeck::agent {

std::vector<BackfillPair> pairs_to_backfill(const std::vector<sync::SyncPairConfig>& list,
                                            std::set<std::string>& set_up) {
  std::vector<BackfillPair> out;
  for (const auto& pair : list) {
    if (pair.direction != "bidirectional" || !pair.sync_delete || !pair.source_local_path) continue;
    // Comes after the filter, so a pair that does not qualify yet is not marked and can still be
    // picked from a later list.
    if (!set_up.insert(pair.id).second) continue;
    out.push_back(BackfillPair{pair.id, *pair.source_local_path});
  }
  return out;
}

boost::asio::awaitable<void> run_delayed_backfill(DaemonClock clock, std::chrono::seconds delay,
                                                  std::shared_ptr<BlockingPool> pool,
                                                  std::filesystem::path sync_dir,
                                                  BackfillPair pair) {
  co_await clock.wait(delay);
  // An abort can end the wait early without leaving the coroutine; without this check the job
  // would then start at once.
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
  auto job = [dir = std::move(sync_dir), pair = std::move(pair)] {
    (void)sync::run_sync_backfill(dir, pair.id, pair.root);
  };
  co_await pool->run(std::move(job));
}

}  // namespace tarnbeck::agent
