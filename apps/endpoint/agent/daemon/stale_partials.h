// OVERVIEW: the sweep of stale transfer and sync partials in the shares, run once per daemon
// start on a blocking thread before transfers are accepted.
//
// The walk is depth first with an explicit stack and never follows a directory link, so deep
// trees do not deepen the call stack and link cycles cannot make it loop. Roots themselves are
// never removed. Log target "tarnbeck_agent::cleanup".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/blocking_pool.h"
#include "core/sync/files/transient_artifacts.h"

namespace tarnbeck::agent {

using sync::classify_partial_name;
using sync::list_stale_transient_artifacts;
using sync::TransientArtifact;
using sync::TransientArtifactKind;

// The age at which the daemon's start removes partials: 7 days.
inline constexpr std::chrono::seconds kStalePartialMaxAge{604800};

// A chunked receive younger than the age limit: the sweep keeps it, because a sender that
// resumes the same transfer continues it.
struct HeldReceive {
  std::string transfer_id;
  std::filesystem::path temp;
  std::filesystem::path sidecar;
  std::filesystem::file_time_type sidecar_written;  // when the sweep saw it
  bool operator==(const HeldReceive&) const = default;
};

struct SweepSummary {
  std::size_t removed = 0;
  std::size_t shares = 0;  // the number of roots given
  std::vector<HeldReceive> held;
};

// Every stale partial below |root| (the scan of each directory), sorted by path component by
// component, so a directory comes before what lies inside it. Unreadable directories add
// nothing.
std::vector<TransientArtifact> collect_stale_partials(const std::filesystem::path& root,
                                                      std::chrono::nanoseconds max_age,
                                                      std::filesystem::file_time_type now);

// The chunked receives below |root| whose sidecar confirms them and that are younger than
// |max_age| (older ones are stale partials), sorted by sidecar path.
std::vector<HeldReceive> collect_held_receives(const std::filesystem::path& root,
                                               std::chrono::nanoseconds max_age,
                                               std::filesystem::file_time_type now);

// Removes the stale partials of every root (a temporary directory with its contents). Logs
// "[Cleanup] Removed stale transfer partial {} (age {}d)" per removal and
// "[Cleanup] Failed to remove stale partial {}: {}" per failure; an entry that is already gone is
// skipped silently and not counted. The held receives of the roots come back in the summary.
// Never fails.
SweepSummary sweep_stale_partials(const std::vector<std::filesystem::path>& roots,
                                  std::chrono::nanoseconds max_age);

// The sweep the daemon's start runs (sweep_stale_partials, or a stand-in in tests).
using StalePartialSweep = std::function<SweepSummary(const std::vector<std::filesystem::path>&,
                                                     std::chrono::nanoseconds)>;

// Runs |sweep| over |roots| on |pool| and waits for it. A sweep that removed something logs
// "[Cleanup] Startup sweep removed {} stale transfer partial(s) across {} share(s)"; one that
// throws logs "[Cleanup] Startup stale partial sweep task failed: {}" and gives none, and the
// start goes on without it.
boost::asio::awaitable<std::optional<SweepSummary>> run_startup_sweep(
    BlockingPool& pool, std::vector<std::filesystem::path> roots, std::chrono::nanoseconds max_age,
    StalePartialSweep sweep);

// Whether the running receiver holds a transfer now (a sender took it up again).
using LiveReceiveCheck = std::function<bool(std::string_view transfer_id)>;

// Removes the held receives that no sender will continue: their transfer is not in
// |active_ids| (the cloud's active transfers) and |live| (when given) does not hold it. A sync
// leg's receive is no exception: each run of a pair sends its files under ids of its own, so
// only the run that was cut off could continue it, and only while it still holds it. A receive
// whose sidecar changed since the sweep saw it has been taken up again and stays. Logs
// "[Cleanup] Removed interrupted receive {} of transfer {}" per file. Returns how many files
// were removed. Never fails.
std::size_t release_unclaimed_receives(const std::vector<HeldReceive>& held,
                                       const std::set<std::string, std::less<>>& active_ids,
                                       const LiveReceiveCheck& live = nullptr);

}  // namespace tarnbeck::agent
