// OVERVIEW: mounted volumes and the space available on them, and recognising "disk full".
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct MountedVolume {
  std::filesystem::path mount_point;
  std::uint64_t available = 0;  // bytes the calling user may still write
};

// A fresh list of the mounted volumes in the order the kernel lists them (/proc/self/mounts),
// with the space available to unprivileged writers (statvfs f_bavail x f_frsize). Volumes whose
// space cannot be read (a vanished or inaccessible mount point) are left out.
// Errors: kIo when the mount table cannot be read.
Result<std::vector<MountedVolume>> list_mounted_volumes();

// True for the errors a full disk or an exhausted quota produce (ENOSPC, EDQUOT), the codes
// the Windows "disk full" and "quota" errors stand for here.
bool is_disk_full_error(std::error_code ec);

}  // namespace tarnbeck::platform
