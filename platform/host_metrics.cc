#include "platform/host_metrics.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "core/base/ascii.h"
#include "platform/mount_table.h"

namespace tarnbeck::platform {
namespace {

Result<std::string> read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return Error(Errc::kIo, std::string(path) + ": " + std::strerror(err ? err : EIO),
                 std::error_code(err ? err : EIO, std::generic_category()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> out;
  for_each_line(text, [&](std::string_view line) {
    if (out) return;
    auto f = split_blank_fields(line);
    if (f.empty() || f[0] != "cpu" || f.size() < 5) return;
    CpuTimes t;
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto v = number(f[i]);
      if (!v) return;
      // user nice system idle iowait irq softirq steal; guest time is already in user/nice.
      t.total += *v;
      if (i != 4 && i != 5) t.busy += *v;
    }
    out = t;
  });
  return out;
}

double cpu_load_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0.0;
  double busy = static_cast<double>(after.busy - before.busy);
  double total = static_cast<double>(after.total - before.total);
  double load = busy / total * 100.0;
  return load > 100.0 ? 100.0 : load;
}

Result<CpuTimes> read_cpu_times() {
  EP_ASSIGN_OR_RETURN(std::string text, read_proc_file("/proc/stat"));
  auto times = parse_proc_stat(text);
  if (!times) return Error(Errc::kCorrupt, "/proc/stat has no cpu line");
  return *times;
}

std::optional<MemoryFigures> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  for_each_line(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    auto f = split_blank_fields(line.substr(colon + 1));
    if (f.empty()) return;
    auto v = number(f[0]);
    if (!v) return;
    std::uint64_t bytes = f.size() > 1 && f[1] == "kB" ? sat_mul(*v, 1024) : *v;
    if (key == "MemTotal") total = bytes;
    if (key == "MemAvailable") available = bytes;
    if (key == "MemFree") free = bytes;
    if (key == "Buffers") buffers = bytes;
    if (key == "Cached") cached = bytes;
  });
  if (!total) return std::nullopt;
  MemoryFigures m;
  m.total = *total;
  if (available) {
    m.available = *available;
  } else {
    m.available = free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  }
  if (m.available > m.total) m.available = m.total;
  return m;
}

Result<MemoryFigures> read_memory_figures() {
  EP_ASSIGN_OR_RETURN(std::string text, read_proc_file("/proc/meminfo"));
  auto m = parse_meminfo(text);
  if (!m) return Error(Errc::kCorrupt, "/proc/meminfo has no MemTotal line");
  return *m;
}

Result<std::vector<DiskFigures>> list_disks() {
  EP_ASSIGN_OR_RETURN(std::vector<MountEntry> table, read_mount_table());
  std::vector<DiskFigures> out;
  std::set<std::string> devices;
  for (MountEntry& entry : table) {
    if (!entry.device.starts_with("/dev/") || devices.contains(entry.device)) continue;
    struct statvfs vfs {};
    if (::statvfs(entry.mount_point.c_str(), &vfs) != 0) continue;
    devices.insert(entry.device);
    DiskFigures d;
    d.device = std::move(entry.device);
    d.mount_point = std::move(entry.mount_point);
    d.total = sat_mul(vfs.f_blocks, vfs.f_frsize);
    d.available = sat_mul(vfs.f_bavail, vfs.f_frsize);
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::vector<InterfaceCounters>> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  bool bad = false;
  for_each_line(text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string_view name = trim(line.substr(0, colon));
    auto f = split_blank_fields(line.substr(colon + 1));
    if (name.empty() || f.size() < 9) {
      bad = true;
      return;
    }
    auto rx = number(f[0]);
    auto tx = number(f[8]);
    if (!rx || !tx) {
      bad = true;
      return;
    }
    out.push_back(InterfaceCounters{std::string(name), *rx, *tx});
  });
  if (bad) return std::nullopt;
  return out;
}

Result<std::vector<InterfaceCounters>> list_network_interfaces() {
  EP_ASSIGN_OR_RETURN(std::string text, read_proc_file("/proc/net/dev"));
  auto list = parse_net_dev(text);
  if (!list) return Error(Errc::kCorrupt, "/proc/net/dev has an unreadable line");
  return std::move(*list);
}

Result<std::uint64_t> uptime_seconds() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    int err = errno;
    return Error(Errc::kIo, std::strerror(err), std::error_code(err, std::generic_category()));
  }
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace tarnbeck::platform
