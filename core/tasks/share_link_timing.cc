#include "core/tasks/share_link_timing.h"

#include <algorithm>
#include <limits>

namespace tarnbeck::tasks {
using std::chrono::nanoseconds;

std::chrono::seconds stall_window(std::uint64_t upload_size) {
  const std::uint64_t secs = std::max<std::uint64_t>(300, upload_size / 65536) + 60;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

nanoseconds retry_delay(std::uint32_t attempt, nanoseconds base) {
  constexpr nanoseconds kCap = std::chrono::seconds(60);
  if (base.count() <= 0) return nanoseconds(0);
  const unsigned shift = std::min<std::uint32_t>(attempt, 4);
  const nanoseconds::rep factor = nanoseconds::rep{1} << shift;
  if (base.count() > std::numeric_limits<nanoseconds::rep>::max() / factor) return kCap;
  return std::min(nanoseconds(base.count() * factor), kCap);
}

std::shared_ptr<config::Watchdog> new_stall_watch(nanoseconds window) {
  return std::make_shared<config::Watchdog>(window, kStallCheckInterval);
}

void mark_progress(const config::Watchdog& watch) { watch.progress().touch(); }

std::optional<std::uint64_t> file_time_millis(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace tarnbeck::tasks
