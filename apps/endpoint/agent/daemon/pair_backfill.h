// OVERVIEW: the delayed backfill of file proofs for bidirectional sync pairs. When a heartbeat
// lists a bidirectional pair that propagates deletions and whose source folder this agent holds,
// the daemon starts, once per pair while it runs, a task that waits a minute (so start-up work
// goes first) and then backfills the pair's proofs on the blocking pool (sync_backfill.h).
//
//   for (auto& pair : pairs_to_backfill(list, set_up))
//     spawn_task(ex, run_delayed_backfill(clock, kPairBackfillDelay, pool, dir, pair), ...);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "core/base/async/blocking_pool.h"
#include "core/sync/engine/sync_pair.h"

namespace tarnbeck::agent {

inline constexpr std::chrono::seconds kPairBackfillDelay{60};

struct BackfillPair {
  std::string id;    // the pair id, which is also its forward leg
  std::string root;  // the local folder of the pair's source share
  bool operator==(const BackfillPair&) const = default;
};

// The pairs of |list|, in order, to set up now: direction "bidirectional", deletions propagated,
// the source share's local path known, and the id not yet in |set_up|; their ids join |set_up|.
std::vector<BackfillPair> pairs_to_backfill(const std::vector<sync::SyncPairConfig>& list,
                                            std::set<std::string>& set_up);

// Waits |delay| of daemon time, then runs the pair's backfill (state directory |sync_dir|) on
// |pool| and waits for it. Aborting the task while it waits skips the backfill.
boost::asio::awaitable<void> run_delayed_backfill(DaemonClock clock, std::chrono::seconds delay,
                                                  std::shared_ptr<BlockingPool> pool,
                                                  std::filesystem::path sync_dir,
                                                  BackfillPair pair);

}  // namespace tarnbeck::agent
