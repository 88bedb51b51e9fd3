// OVERVIEW: mounted volumes and the space available on them, and recognising "disk full".
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// The space available to unprivileged writers on the volume mounted at |mount_point| (statvfs
// f_bavail x f_frsize), or none when it cannot be read.
std::optional<std::uint64_t> available_space_at(const std::filesystem::path& mount_point);

// The mount points of /proc/self/mounts in the kernel's order, read again only when the kernel
// reports that this process's mount table changed since the last read (a mount, an unmount or a
// move), so a caller asking for every transfer pays one poll, not a parse of the whole table.
// Where the change cannot be watched the table is read on every call. Thread-safe.
class MountPointWatch {
 public:
  using Points = std::vector<std::filesystem::path>;

  MountPointWatch() = default;
  MountPointWatch(const MountPointWatch&) = delete;
  MountPointWatch& operator=(const MountPointWatch&) = delete;
  ~MountPointWatch();

  // The current mount points. Errors: kIo when the table cannot be read.
  Result<std::shared_ptr<const Points>> current();

 private:
  std::mutex mutex_;
  int watch_fd_ = -1;  // /proc/self/mounts kept open: poll reports a change as POLLPRI
  bool watch_tried_ = false;
  std::shared_ptr<const Points> points_;
};

// True for the errors a full disk or an exhausted quota produce (ENOSPC, EDQUOT), the codes
// the Windows "disk full" and "quota" errors stand for here.
bool is_disk_full_error(std::error_code ec);

}  // namespace tarnbeck::platform
