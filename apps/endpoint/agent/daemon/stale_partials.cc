#include "apps/endpoint/agent/daemon/stale_partials.h"

#include <algorithm>
#include <system_error>

#include "core/base/log.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {
constexpr char kLog[] = "tarnbeck_agent::cleanup";
}  // namespace

std::vector<StalePartial> collect_stale_partials(const fs::path& root,
                                                 std::chrono::nanoseconds max_age,
                                                 fs::file_time_type now) {
  std::vector<StalePartial> found;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (auto stale = sync_temp_names(dir, max_age, now)) {
      found.insert(found.end(), stale->begin(), stale->end());
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      const auto status = it->symlink_status(sec);
      if (!sec && fs::is_directory(status)) stack.push_back(it->path());
    }
  }
  // fs::path compares component by component.
  std::sort(found.begin(), found.end(),
            [](const StalePartial& a, const StalePartial& b) { return a.path < b.path; });
  return found;
}

SweepSummary sweep_stale_partials(const std::vector<fs::path>& roots,
                                  std::chrono::nanoseconds max_age) {
  const auto now = fs::file_time_type::clock::now();
  SweepSummary summary;
  summary.shares = roots.size();
  for (const auto& root : roots) {
    for (const auto& entry : collect_stale_partials(root, max_age, now)) {
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(entry.path, ec))) continue;
      bool removed = false;
      if (entry.kind == PartialKind::kTempDir) {
        removed = fs::remove_all(entry.path, ec) > 0 && !ec;
      } else {
        removed = fs::remove(entry.path, ec) && !ec;
      }
      if (removed) {
        ++summary.removed;
        const auto days =
            std::chrono::duration_cast<std::chrono::seconds>(entry.age).count() / 86400;
        EP_LOG_INFO(kLog, "[Cleanup] Removed stale transfer partial {} (age {}d)",
                    entry.path.string(), days);
      } else if (ec == std::errc::no_such_file_or_directory || !ec) {
        continue;  // gone meanwhile
      } else {
        EP_LOG_WARN(kLog, "[Cleanup] Failed to remove stale partial {}: {}", entry.path.string(),
                    ec.message());
      }
    }
  }
  return summary;
}

}  // namespace tarnbeck::agent
