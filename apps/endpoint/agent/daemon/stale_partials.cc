/*
 * Finds what interrupted transfers left below the share roots, deletes what has gone stale and
 * reports the chunked receives still young enough to resume. Both collectors run on walk_share,
 * one working per folder and the other per file, and only read the disk; sweep_stale_partials does
 * the deleting. The held list in its summary is the input for release_unclaimed_receives, which
 * compares sidecar write times to notice receives resumed in between. run_startup_sweep puts the
 * sweep on a blocking pool and turns an exception into an empty result.
 */
#include "apps/endpoint/agent/daemon/stale_partials.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>

#include "core/base/log.h"
#include "core/transfer/receiver/io/chunk_accounting.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {
constexpr char kStalePartialsLog[] = "tarnbeck_agent::cleanup";
// The start-up's own lines about the sweep.
constexpr char kStartupLog[] = "tarnbeck_agent::daemon";
}  // namespace

namespace {

// Visits every folder below |root|, |root| included, without following links: |on_dir| once per
// folder, then |on_entry| for each entry in it that is not a folder. Unreadable folders are
// skipped.
void walk_share(const fs::path& root, const std::function<void(const fs::path&)>& on_dir,
                const std::function<void(const fs::path&, const fs::directory_entry&,
                                         fs::file_status)>& on_entry) {
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    on_dir(dir);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A missing root ends here too, after on_dir has already been called for it.
    if (ec) continue;
    // The error_code form of increment keeps a listing that fails midway from throwing; entries
    // already visited still count.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      // symlink_status describes the link itself, so a link to a folder goes to on_entry instead
      // of onto the stack.
      const auto status = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else {
        on_entry(dir, *it, status);
      }
    }
  }
}

}  // namespace

std::vector<TransientArtifact> collect_stale_partials(const fs::path& root,
                                                      std::chrono::nanoseconds max_age,
                                                      fs::file_time_type now) {
  std::vector<TransientArtifact> found;
  walk_share(
      root,
      [&](const fs::path& dir) {
        if (auto stale = list_stale_transient_artifacts(dir, max_age, now)) {
          found.insert(found.end(), stale->begin(), stale->end());
        }
      },
      [](const fs::path&, const fs::directory_entry&, fs::file_status) {});
  // fs::path compares component by component.
  std::sort(found.begin(), found.end(),
            [](const TransientArtifact& a, const TransientArtifact& b) { return a.path < b.path; });
  return found;
}

std::vector<HeldReceive> collect_held_receives(const fs::path& root,
                                               std::chrono::nanoseconds max_age,
                                               fs::file_time_type now) {
  std::vector<HeldReceive> held;
  walk_share(
      root, [](const fs::path&) {},
      [&](const fs::path& dir, const fs::directory_entry& entry, fs::file_status status) {
        const std::string name = entry.path().filename().string();
        // The name only suggests a sidecar. Links drop out here because |status| is that of the
        // link, not of its target.
        if (!fs::is_regular_file(status) ||
            classify_partial_name(name, false) != TransientArtifactKind::kProgressFile) {
          return;
        }
        std::error_code ec;
        const fs::file_time_type written = fs::last_write_time(entry.path(), ec);
        // An age of exactly max_age is already too old, and a write time in the future counts as
        // young. With a limit of 7 days, a sidecar 24 hours old is held and one 8 days old is not.
        if (ec || (written < now && now - written >= max_age)) return;
        std::optional<std::string> id = sync::own_sidecar_transfer_id(entry.path());
        if (!id) return;
        // The temporary file's name is derived from the sidecar's: ".t-1.a.bin.progress" gives
        // ".t-1.a.bin.tmp". Its existence is not checked here.
        std::string base = name.substr(0, name.size() - std::string_view(".progress").size());
        held.push_back({std::move(*id), dir / (base + ".tmp"), entry.path(), written});
      });
  std::sort(held.begin(), held.end(),
            [](const HeldReceive& a, const HeldReceive& b) { return a.sidecar < b.sidecar; });
  return held;
}

std::size_t release_unclaimed_receives(const std::vector<HeldReceive>& held,
                                       const std::set<std::string, std::less<>>& active_ids,
                                       const LiveReceiveCheck& live) {
  std::size_t removed = 0;
  for (const HeldReceive& r : held) {
    if (active_ids.contains(r.transfer_id) || (live && live(r.transfer_id))) continue;
    std::error_code ec;
    // The exact write time serves as a mark: any difference from what the sweep recorded leaves
    // both files in place.
    const fs::file_time_type written = fs::last_write_time(r.sidecar, ec);
    if (ec || written != r.sidecar_written) continue;  // gone, or taken up again
    // The temporary file goes first, so a stop between the two leaves the sidecar, which is the
    // file collect_held_receives looks for. A failure on one does not keep the other from being
    // tried.
    for (const fs::path& path : {r.temp, r.sidecar}) {
      std::error_code rec;
      if (fs::remove(path, rec)) {
        ++removed;
        EP_LOG_INFO(kStalePartialsLog, "[Cleanup] Removed interrupted receive {} of transfer {}",
                    path.string(), r.transfer_id);
      } else if (rec && rec != std::errc::no_such_file_or_directory) {
        EP_LOG_WARN(kStalePartialsLog, "[Cleanup] Failed to remove stale partial {}: {}",
                    path.string(), rec.message());
      }
    }
  }
  return removed;
}

SweepSummary sweep_stale_partials(const std::vector<fs::path>& roots,
                                  std::chrono::nanoseconds max_age) {
  // One clock reading for all roots and both collectors, so they judge age against the same
  // moment.
  const auto now = fs::file_time_type::clock::now();
  SweepSummary summary;
  summary.shares = roots.size();
  for (const auto& root : roots) {
    std::vector<HeldReceive> held = collect_held_receives(root, max_age, now);
    summary.held.insert(summary.held.end(), held.begin(), held.end());
    for (const auto& entry : collect_stale_partials(root, max_age, now)) {
      std::error_code ec;
      // Parents sort before their contents, so an entry inside a staging folder removed earlier in
      // this loop is gone by now.
      if (!fs::exists(fs::symlink_status(entry.path, ec))) continue;
      bool removed = false;
      if (entry.kind == TransientArtifactKind::kStagingDir) {
        // On failure remove_all returns the largest uintmax_t value, which is also above zero, so
        // |ec| has to be checked as well.
        removed = fs::remove_all(entry.path, ec) > 0 && !ec;
      } else {
        removed = fs::remove(entry.path, ec) && !ec;
      }
      if (removed) {
        // A staging folder counts as one, however many files it held.
        ++summary.removed;
        const auto days =
            std::chrono::duration_cast<std::chrono::seconds>(entry.age).count() / 86400;
        EP_LOG_INFO(kStalePartialsLog, "[Cleanup] Removed stale transfer partial {} (age {}d)",
                    entry.path.string(), days);
      } else if (ec == std::errc::no_such_file_or_directory || !ec) {
        continue;  // gone meanwhile
      } else {
        EP_LOG_WARN(kStalePartialsLog, "[Cleanup] Failed to remove stale partial {}: {}",
                    entry.path.string(), ec.message());
      }
    }
  }
  return summary;
}

boost::asio::awaitable<std::optional<SweepSummary>> run_startup_sweep(
    BlockingPool& pool, std::vector<fs::path> roots, std::chrono::nanoseconds max_age,
    StalePartialSweep sweep) {
  // The job owns the roots and the sweep, so nothing it uses on the pool thread refers to this
  // coroutine's parameters.
  auto job = [roots = std::move(roots), max_age, sweep = std::move(sweep)] {
    return sweep(roots, max_age);
  };
  std::optional<SweepSummary> summary;
  std::string failure;
  try {
    summary = co_await pool.run(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  // Empty only when one of the handlers above ran, so |failure| is set by then.
  if (!summary) {
    EP_LOG_WARN(kStartupLog, "[Cleanup] Startup stale partial sweep task failed: {}", failure);
    co_return std::nullopt;
  }
  // A sweep that removed nothing logs no total, but its summary is still returned because it may
  // carry held receives.
  if (summary->removed > 0) {
    EP_LOG_INFO(kStartupLog,
                "[Cleanup] Startup sweep removed {} stale transfer partial(s) across {} share(s)",
                summary->removed, summary->shares);
  }
  co_return summary;
}

}  // namespace tarnbeck::agent
