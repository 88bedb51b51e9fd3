/*
 * Decides whether the volume a destination will land on has room for a transfer. A destination is
 * made absolute, then walked up to its nearest readable ancestor; the mount point with the longest
 * matching path is taken as its volume, and the verdict comes from check_available.
 * check_disk_space and volume_space_of share one process-wide mount watch, while
 * check_disk_space_with works on a list handed to it. For several receives at once, a caller takes
 * the volume from volume_space_of and passes it with the bytes already promised to check_space_on.
 * An unknown volume ends in refusal on each of these paths.
 */
#include "core/transfer/common/disk_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/base/log.h"
#include "core/transfer/common/log_targets.h"
#include "core/transfer/common/source_file.h"

namespace tarnbeck::transfer {
namespace fs = std::filesystem;

namespace {

// Used for comparison only, never to open a file. Separators are converted before the prefix test,
// so "//?/C:/Data" also loses its prefix and becomes "c:\data".
std::string normalised(const fs::path& p) {
  std::string s = path_to_utf8_lossy(p);
  for (char& c : s) {
    if (c == '/') c = '\\';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  return s;
}

// Compares whole components and respects case: "/mnt/data/x" starts with "/mnt/data", but
// "/MNT/Data/x" does not and is left to the text comparison in contains().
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
  // With only "/data" present, "/data/a/b" goes through "/data/a" to "/data". symlink_status looks
  // at a link itself and not at its target, so the walk can stop at a link whose target is
  // missing. If nothing can be read up to the root, the caller gets its own path back.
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
    // The >= lets a later mount point of equal length replace an earlier one. volume_among has to
    // keep the same tie rule, as the tests compare the two lookups.
    if (best == nullptr || v.mount_point.native().size() >= best->mount_point.native().size())
      best = &v;
  }
  if (best == nullptr) return std::nullopt;
  return best->available;
}

std::optional<std::uint64_t> volume_space_among(
    const fs::path& probe, const std::vector<fs::path>& mount_points,
    const std::function<std::optional<std::uint64_t>(const fs::path&)>& space_of) {
  std::optional<VolumeSpace> found = volume_among(probe, mount_points, space_of);
  if (!found) return std::nullopt;
  return found->available;
}

std::optional<VolumeSpace> volume_among(
    const fs::path& probe, const std::vector<fs::path>& mount_points,
    const std::function<std::optional<std::uint64_t>(const fs::path&)>& space_of) {
  // volume_space_for keeps the longest containing mount point, the later of equally long ones:
  // the same order here, so the first readable one is the volume it would have chosen.
  std::vector<std::size_t> containing;
  for (std::size_t i = 0; i < mount_points.size(); ++i) {
    if (contains(mount_points[i], probe)) containing.push_back(i);
  }
  // Longest first, then highest index. The index makes the order total, so the unstable sort still
  // gives one fixed result: for "/mnt/data/y" over "/", "/mnt" and "/mnt/data" it is 2, 1, 0.
  std::ranges::sort(containing, [&](std::size_t a, std::size_t b) {
    const std::size_t la = mount_points[a].native().size();
    const std::size_t lb = mount_points[b].native().size();
    return la != lb ? la > lb : a > b;
  });
  for (std::size_t i : containing) {
    // An unreadable mount point does not end the search: if "/mnt/data" gives no figure, "/mnt" is
    // asked next. Stopping at the first answer also spares the remaining volumes a query.
    if (auto available = space_of(mount_points[i])) return VolumeSpace{mount_points[i], *available};
  }
  return std::nullopt;
}

namespace {

fs::path absolute_destination(const fs::path& destination) {
  if (destination.is_absolute()) return destination;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a working directory the path stays relative, no absolute mount point contains it, and
  // the check refuses.
  return (ec ? fs::path(".") : cwd) / destination;
}

// The one place where the verdict is made. For 1000 bytes, not doubled and with nothing reserved,
// |required| is 1000 + 268435456 = 268436456; a volume with exactly that much passes and one byte
// less is refused.
Result<void> check_available(const fs::path& destination, std::uint64_t bytes, bool doubled,
                             std::optional<std::uint64_t> available, std::uint64_t reserved = 0) {
  const std::uint64_t needed = claimed_bytes(bytes, doubled);
  // Each sum is tested by subtraction before it is made. A wrapped sum would come out small and
  // admit a transfer far larger than the volume.
  const std::uint64_t promised = needed > UINT64_MAX - reserved ? UINT64_MAX : needed + reserved;
  const std::uint64_t required =
      promised > UINT64_MAX - kDiskSpaceReserve ? UINT64_MAX : promised + kDiskSpaceReserve;
  if (!available) {
    // Without the volume's space nothing bounds what is written: a receive is admitted only
    // against a volume whose room is known.
    EP_LOG_WARN(detail::kBulkTarget,
                "[Receiver] disk-space preflight could not resolve volume for {}; refusing",
                destination.string());
    // The figure in this message is the claim after doubling, without |reserved| or the headroom;
    // the [disk_full] message below gives the full |required|.
    return Error(Errc::kUnavailable,
                 fmt::format("Cannot determine the free disk space for {}: refusing to receive {} "
                             "bytes",
                             destination.string(), needed));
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

}  // namespace

Result<void> check_disk_space_with(const fs::path& destination, std::uint64_t bytes, bool doubled,
                                   const std::vector<platform::MountedVolume>& volumes) {
  // The probe only selects the volume; messages still name |destination| as the caller wrote it.
  return check_available(destination, bytes, doubled,
                         volume_space_for(probe_path(absolute_destination(destination)), volumes));
}

namespace {

// The watch is built on the first call, and C++ runs that initialisation once even when several
// threads arrive together.
platform::MountPointWatch& process_mount_watch() {
  // Never destroyed: pool jobs may still ask while the process exits.
  static auto* const watch = new platform::MountPointWatch;
  return *watch;
}

// The check against the mount points |watch| gives.
Result<void> check_disk_space_in(platform::MountPointWatch& watch, const fs::path& destination,
                                 std::uint64_t bytes, bool doubled) {
  auto points = watch.current();
  // A mount table that cannot be had is passed on as unknown space, so it gets the same warning
  // and refusal as a path without a volume.
  if (!points) return check_available(destination, bytes, doubled, std::nullopt);
  const fs::path probe = probe_path(absolute_destination(destination));
  return check_available(destination, bytes, doubled,
                         volume_space_among(probe, **points, platform::available_space_at));
}

}  // namespace

Result<void> check_disk_space(const fs::path& destination, std::uint64_t bytes, bool doubled) {
  return check_disk_space_in(process_mount_watch(), destination, bytes, doubled);
}

// The figure is a snapshot. check_space_on does not read the disk again, so bytes promised to
// other receives have to reach it through |reserved|.
std::optional<VolumeSpace> volume_space_of(const fs::path& destination) {
  auto points = process_mount_watch().current();
  if (!points) return std::nullopt;
  return volume_among(probe_path(absolute_destination(destination)), **points,
                      platform::available_space_at);
}

std::uint64_t claimed_bytes(std::uint64_t bytes, bool doubled) {
  if (!doubled) return bytes;
  // UINT64_MAX / 2 itself still doubles without overflow, to UINT64_MAX - 1; one byte more
  // saturates.
  return bytes > UINT64_MAX / 2 ? UINT64_MAX : bytes * 2;
}

Result<void> check_space_on(const fs::path& destination, std::uint64_t bytes, bool doubled,
                            const std::optional<VolumeSpace>& volume, std::uint64_t reserved) {
  return check_available(destination, bytes, doubled,
                         volume ? std::optional<std::uint64_t>(volume->available) : std::nullopt,
                         reserved);
}

}  // namespace tarnbeck::transfer
