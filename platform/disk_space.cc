#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "platform/mount_table.h"

namespace tarnbeck::platform {

Result<std::vector<MountedVolume>> list_mounted_volumes() {
  EP_ASSIGN_OR_RETURN(std::vector<MountEntry> table, read_mount_table());
  std::vector<MountedVolume> out;
  for (const MountEntry& entry : table) {
    struct statvfs st {};
    if (::statvfs(entry.mount_point.c_str(), &st) != 0) continue;
    out.push_back(MountedVolume{entry.mount_point, static_cast<std::uint64_t>(st.f_bavail) *
                                                       static_cast<std::uint64_t>(st.f_frsize)});
  }
  return out;
}

bool is_disk_full_error(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return false;
  }
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

}  // namespace tarnbeck::platform
