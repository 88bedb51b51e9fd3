// OVERVIEW: live figures of the host for status answers: processor time counters, physical
// memory, disk space, network byte counters and the time since boot, read from /proc and
// statvfs. Each read is fresh; nothing is cached. The parse_* functions are the pure halves of
// the readers, for tests.
//
// Every function is thread-safe. Errors: kIo with the system's text when a /proc file cannot be
// read, kCorrupt when its content has an unexpected form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace tarnbeck::platform {

// Aggregate processor time of all processors since boot, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;   // everything but idle and iowait
  std::uint64_t total = 0;  // busy + idle + iowait
};
// The "cpu" line of /proc/stat.
Result<CpuTimes> read_cpu_times();
std::optional<CpuTimes> parse_proc_stat(std::string_view text);
// Load in percent between two readings (0 when no time passed).
double cpu_load_percent(const CpuTimes& before, const CpuTimes& after);

struct MemoryFigures {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};
// MemTotal and MemAvailable of /proc/meminfo (MemFree + Buffers + Cached on kernels without
// MemAvailable).
Result<MemoryFigures> read_memory_figures();
std::optional<MemoryFigures> parse_meminfo(std::string_view text);

struct DiskFigures {
  std::string device;
  std::string mount_point;
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes free for unprivileged writers
};
// The disks: mounted file systems backed by a block device ("/dev/..."), each device once
// (its first mount), with statvfs figures. Pseudo file systems (proc, tmpfs, cgroup, overlay
// layers without a device) are not disks and are left out, as are mounts that cannot be read.
Result<std::vector<DiskFigures>> list_disks();

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};
// Every network interface of /proc/net/dev with its received and transmitted byte totals.
Result<std::vector<InterfaceCounters>> list_network_interfaces();
std::optional<std::vector<InterfaceCounters>> parse_net_dev(std::string_view text);

// Whole seconds since the system started (CLOCK_BOOTTIME).
Result<std::uint64_t> uptime_seconds();

}  // namespace tarnbeck::platform
