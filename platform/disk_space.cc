#include "platform/disk_space.h"

#include <mntent.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>

namespace tarnbeck::platform {

Result<std::vector<MountedVolume>> list_mounted_volumes() {
  FILE* table = ::setmntent("/proc/self/mounts", "re");
  if (table == nullptr) return io_error("read /proc/self/mounts", errno);
  std::vector<MountedVolume> out;
  struct mntent entry {};
  char buf[4096];
  while (::getmntent_r(table, &entry, buf, sizeof(buf)) != nullptr) {
    struct statvfs st {};
    if (::statvfs(entry.mnt_dir, &st) != 0) continue;
    out.push_back(MountedVolume{entry.mnt_dir, static_cast<std::uint64_t>(st.f_bavail) *
                                                   static_cast<std::uint64_t>(st.f_frsize)});
  }
  ::endmntent(table);
  return out;
}

bool is_disk_full_error(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return false;
  }
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

}  // namespace tarnbeck::platform
