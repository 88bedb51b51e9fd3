/*
 * Decides whether a planned deletion counts as large and counts the files among planned paths.
 */
#include "core/sync/files/large_deletion.h"

#include <limits>

namespace tarnbeck::sync {

bool is_large_deletion(std::uint64_t planned_files, std::uint64_t previously_synced_files) {
  if (planned_files < kLargeDeletionMinFiles) return false;
  // Doubling would wrap here: 2 * 2^63 becomes 0 and would compare as less than half.
  if (planned_files > std::numeric_limits<std::uint64_t>::max() / 2) return true;
  return 2 * planned_files >= previously_synced_files;
}

std::uint64_t count_file_deletions(const std::vector<std::string>& paths,
                                   const std::function<bool(std::string_view)>& is_dir) {
  std::uint64_t files = 0;
  for (const std::string& path : paths) {
    if (!is_dir(path)) ++files;
  }
  return files;
}

}  // namespace tarnbeck::sync
