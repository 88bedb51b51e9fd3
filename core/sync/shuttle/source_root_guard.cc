/*
 * Turns the recorded and the present mount state of a source root into a go or stop answer for one
 * run. The lookup comes first, then the refusal, then the write, so a refused root stays on record
 * as mounted and is refused again until a mount is seen. An empty optional lets the run go on;
 * text ends it.
 */
#include "core/sync/shuttle/source_root_guard.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {

std::string source_unmounted_message(std::string_view label, std::string_view path) {
  return fmt::format(
      "[code:source_unavailable] {} path {} was a mounted volume at the last sync but is a plain "
      "directory now — the share is unmounted or its encrypted folder is locked. Refusing to sync "
      "until it is mounted again, because its empty contents would be applied as deletions.",
      label, path);
}

std::optional<std::string> guard_source_root(ChunkIndex& index, std::string_view pair_id,
                                             std::string_view endpoint_id, std::string_view root,
                                             platform::MountState now, std::string_view label) {
  auto recorded = index.source_root_is_mount(pair_id, endpoint_id, root);
  if (!recorded) return recorded.error().to_string();
  if (*recorded == std::optional<bool>(true) && now == platform::MountState::kPlainDirectory) {
    return source_unmounted_message(label, root);
  }
  // Stays empty for a state that is neither mounted nor plain; the return below then leaves an
  // earlier record as it was.
  std::optional<bool> is_mount;
  if (now == platform::MountState::kMounted) is_mount = true;
  if (now == platform::MountState::kPlainDirectory) is_mount = false;
  if (!is_mount) return std::nullopt;
  if (auto saved = index.save_source_root_state(pair_id, endpoint_id, root, is_mount); !saved) {
    EP_LOG_WARN(kShuttleLogTarget,
                "[SyncEngine] failed to record source root mount state for {}: {}", pair_id,
                saved.error().to_string());
  }
  return std::nullopt;
}

}  // namespace tarnbeck::shuttle
