#include "core/transfer/common/disk_space.h"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;

namespace {

std::string normalised(const fs::path& p) {
  std::string s = path_to_utf8_lossy(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  return s;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool contains(const fs::path& mount, const fs::path& probe) {
  if (starts_with_components(probe, mount)) return true;
  return normalised(probe).rfind(normalised(mount), 0) == 0;
}

// The nearest path at or above |path| whose metadata can be read.
fs::path probe_path(const fs::path& absolute) {
  fs::path p = absolute;
  for (;;) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    if (!ec) return p;
    if (!p.has_relative_path()) return absolute;  // no parent left
    fs::path parent = p.parent_path();
    if (parent == p) return absolute;
    p = parent;
  }
}

}  // namespace

std::optional<std::uint64_t> volume_space_for(const fs::path& probe,
                                              const std::vector<platform::MountedVolume>& volumes) {
  const platform::MountedVolume* best = nullptr;
  for (const auto& v : volumes) {
    if (!contains(v.mount_point, probe)) continue;
    if (best == nullptr || v.mount_point.native().size() >= best->mount_point.native().size())
      best = &v;
  }
  if (best == nullptr) return std::nullopt;
  return best->available;
}

Result<void> check_disk_space_with(const fs::path& destination, std::uint64_t bytes, bool doubled,
                                   const std::vector<platform::MountedVolume>& volumes) {
  std::uint64_t needed = bytes;
  if (doubled) needed = bytes > UINT64_MAX / 2 ? UINT64_MAX : bytes * 2;
  const std::uint64_t required =
      needed > UINT64_MAX - kDiskSpaceReserve ? UINT64_MAX : needed + kDiskSpaceReserve;
  fs::path absolute = destination;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    absolute = (ec ? fs::path(".") : cwd) / destination;
  }
  auto available = volume_space_for(probe_path(absolute), volumes);
  if (!available) {
    EP_LOG_WARN(detail::kBulkTarget,
                "[Receiver] disk-space preflight could not resolve volume for {}; continuing",
                destination.string());
    return ok();
  }
  if (*available < required) {
    return Error(
        Errc::kUnavailable,
        fmt::format(
            "[disk_full] insufficient disk space for {}: need {} bytes free, have {} bytes free",
            destination.string(), required, *available));
  }
  return ok();
}

Result<void> check_disk_space(const fs::path& destination, std::uint64_t bytes, bool doubled) {
  auto volumes = platform::list_mounted_volumes();
  if (!volumes) {
    return check_disk_space_with(destination, bytes, doubled, {});
  }
  return check_disk_space_with(destination, bytes, doubled, *volumes);
}

}  // namespace tarnbeck::transfer
