// OVERVIEW: the disk-space preflight receivers run before they accept a transfer's bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "platform/disk_space.h"

namespace tarnbeck::transfer {

// Headroom every preflight keeps free beyond the bytes to write.
inline constexpr std::uint64_t kDiskSpaceReserve = 268'435'456;

// Succeeds when the volume holding |destination| (which need not exist yet; relative paths are
// taken against the working directory) has at least |bytes| (twice that when |doubled|) plus
// 256 MiB available, all saturating at the largest u64. The mount table is the current one
// (read again whenever the kernel reports a change to it) and the chosen volume's space is read
// on each call. A volume that cannot be found, or whose space cannot be read, admits nothing:
// the check logs a warning and refuses.
// Errors: kUnavailable "[disk_full] insufficient disk space for {destination}: need {required}
// bytes free, have {available} bytes free"; kUnavailable "Cannot determine the free disk space
// for {destination}: refusing to receive {bytes} bytes".
Result<void> check_disk_space(const std::filesystem::path& destination, std::uint64_t bytes,
                              bool doubled);

// The volume that holds a destination and the bytes available on it.
struct VolumeSpace {
  std::filesystem::path mount_point;
  std::uint64_t available = 0;
};

// The volume check_disk_space chooses for |destination| and its space, read now; none when no
// volume can be found or its space cannot be read.
std::optional<VolumeSpace> volume_space_of(const std::filesystem::path& destination);

// The bytes |bytes| (twice that when |doubled|) ask of a volume, saturating at the largest u64.
std::uint64_t claimed_bytes(std::uint64_t bytes, bool doubled);

// The preflight of check_disk_space against |volume| (as volume_space_of found it), of which
// |reserved| bytes are already promised to receives still in progress: the volume must hold
// claimed_bytes(bytes, doubled) plus |reserved| plus 256 MiB, and the refusal's "need" counts
// them all. Errors: those of check_disk_space.
Result<void> check_space_on(const std::filesystem::path& destination, std::uint64_t bytes,
                            bool doubled, const std::optional<VolumeSpace>& volume,
                            std::uint64_t reserved);

// The same against a given volume list (for tests and callers that already hold one).
Result<void> check_disk_space_with(const std::filesystem::path& destination, std::uint64_t bytes,
                                   bool doubled,
                                   const std::vector<platform::MountedVolume>& volumes);

// The available bytes of the most specific volume in |volumes| containing |probe|, or none.
// Containment: |probe| starts with the mount point component by component, or its normalised
// text (separators "\", ASCII lower case, no "\\?\" prefix) starts with the mount point's.
std::optional<std::uint64_t> volume_space_for(const std::filesystem::path& probe,
                                              const std::vector<platform::MountedVolume>& volumes);

// The same answer as volume_space_for over the volumes of |mount_points| whose space
// |space_of| can read, asking |space_of| only about the mount points containing |probe|, most
// specific first, until one answers.
std::optional<std::uint64_t> volume_space_among(
    const std::filesystem::path& probe, const std::vector<std::filesystem::path>& mount_points,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& space_of);

// The same search, answering with the mount point that answered as well.
std::optional<VolumeSpace> volume_among(
    const std::filesystem::path& probe, const std::vector<std::filesystem::path>& mount_points,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& space_of);

}  // namespace tarnbeck::transfer
