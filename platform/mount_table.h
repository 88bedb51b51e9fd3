// OVERVIEW: the kernel's table of mounted file systems (/proc/self/mounts), the one reader of
// it that the disk and volume listings share. Each read is fresh; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

struct MountEntry {
  std::string device;       // "/dev/sda1", "proc", "tmpfs", ...
  std::string mount_point;  // absolute path
  std::string fs_type;      // "ext4", ...
  bool operator==(const MountEntry&) const = default;
};

// The entries of /proc/self/mounts in the kernel's order. Errors: kIo with the system's text.
Result<std::vector<MountEntry>> read_mount_table();

// The pure half of read_mount_table: one entry per line of at least three blank-separated
// fields; device and mount point have the table's octal escapes ("\040" for a blank) undone.
// Shorter lines are skipped.
std::vector<MountEntry> parse_mount_table(std::string_view text);

}  // namespace tarnbeck::platform
