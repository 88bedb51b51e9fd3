#include "platform/disk_space.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mount_table.h"

namespace tarnbeck::platform {

Result<std::vector<MountedVolume>> list_mounted_volumes() {
  EP_ASSIGN_OR_RETURN(std::vector<MountEntry> table, read_mount_table());
  std::vector<MountedVolume> out;
  for (const MountEntry& entry : table) {
    auto available = available_space_at(entry.mount_point);
    if (!available) continue;
    out.push_back(MountedVolume{entry.mount_point, *available});
  }
  return out;
}

std::optional<std::uint64_t> available_space_at(const std::filesystem::path& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

MountPointWatch::~MountPointWatch() {
  if (watch_fd_ >= 0) ::close(watch_fd_);
}

Result<std::shared_ptr<const MountPointWatch::Points>> MountPointWatch::current() {
  std::lock_guard lock(mutex_);
  if (!watch_tried_) {
    // Opened before the first read, so a change made while the table is read shows on the next
    // poll.
    watch_tried_ = true;
    watch_fd_ = ::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC);
  }
  if (points_ && watch_fd_ >= 0) {
    // The kernel marks the open table POLLPRI | POLLERR once after each change; the poll that
    // reports it clears the mark.
    pollfd pfd{watch_fd_, POLLPRI, 0};
    const int ready = ::poll(&pfd, 1, 0);
    if (ready == 0 || (ready > 0 && (pfd.revents & (POLLPRI | POLLERR)) == 0)) return points_;
  }
  Result<std::vector<MountEntry>> table = read_mount_table();
  if (!table) {
    points_.reset();  // the poll has taken the change mark: read again next time
    return std::move(table).error();
  }
  auto points = std::make_shared<Points>();
  points->reserve(table->size());
  for (MountEntry& entry : *table) points->emplace_back(std::move(entry.mount_point));
  points_ = std::move(points);
  return points_;
}

bool is_disk_full_error(std::error_code ec) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return false;
  }
  return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

}  // namespace tarnbeck::platform
