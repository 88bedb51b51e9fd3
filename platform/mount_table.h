// OVERVIEW: the kernel's table of mounted file systems (/proc/self/mounts), the one reader of
// it that the disk and volume listings share, and the test whether a folder is itself the root
// of a mounted volume. Each read is fresh; thread-safe.
#pragma once

#include <filesystem>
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

// Whether a folder is the root of a mounted volume, as far as this machine can tell.
enum class MountState { kMounted, kPlainDirectory, kUndetermined };

// kMounted when |root| (symbolic links resolved) lies on another device than its parent folder,
// or /proc/self/mountinfo lists it as a mount point; kPlainDirectory when neither holds;
// kUndetermined when |root| or its parent cannot be examined or the table cannot be read.
// Blocking (file-system calls).
MountState mount_state_of(const std::filesystem::path& root);

// The pure half: true when a line of |mountinfo| (the /proc/<pid>/mountinfo format, mount point
// in the fifth field with octal escapes) names exactly |path|.
bool mountinfo_lists(std::string_view mountinfo, std::string_view path);

}  // namespace tarnbeck::platform
