#include "apps/endpoint/agent/shared_helpers.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace tarnbeck::agent {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_budget(std::string_view text) {
  text = config::trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb, const config::EnvLookup& env) {
  if (auto text = config::env_text(env, "TARNBECK_R2_INFLIGHT_BUDGET_MB")) {
    if (auto mb = parse_budget(*text); mb && *mb > 0) {
      return *mb > kMax / kMiB ? kMax : *mb * kMiB;
    }
  }
  if (ram_mb < 4096) return 256 * kMiB;
  if (ram_mb <= 16384) return 512 * kMiB;
  return 1024 * kMiB;
}

std::uint64_t r2_inflight_budget_mb(std::uint64_t ram_mb) {
  return r2_inflight_budget_mb(ram_mb, config::process_env());
}

std::pair<std::uint64_t, std::uint64_t> disk_usage_totals(std::span<const DiskFigures> disks) {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  for (const auto& d : disks) {
    const std::uint64_t u = d.available_bytes <= d.total_bytes ? d.total_bytes - d.available_bytes : 0;
    used = add(used, u);
    total = add(total, d.total_bytes);
  }
  return {used, total};
}

std::pair<std::uint64_t, std::uint64_t> disk_usage_totals() {
  std::vector<DiskFigures> disks;
  std::set<std::string> devices;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    if (!(fields >> device >> mount_point)) continue;
    if (!device.starts_with("/dev/") || !devices.insert(device).second) continue;
    // Blanks in mount points appear as "\040"; such mounts are rare and only lose precision.
    std::error_code ec;
    const auto space = std::filesystem::space(mount_point, ec);
    if (ec) continue;
    disks.push_back({space.capacity, space.available});
  }
  return disk_usage_totals(disks);
}

std::uint64_t chunk_progress_bytes(std::uint64_t total_bytes, std::uint64_t total_chunks,
                                   std::uint64_t completed_chunks) {
  if (total_chunks == 0) return 0;
  const unsigned __int128 product =
      static_cast<unsigned __int128>(total_bytes) * completed_chunks / total_chunks;
  return product > total_bytes ? total_bytes : static_cast<std::uint64_t>(product);
}

std::string_view nas_kind_name(NasKind) { return "synology"; }

void sync_pair_ids_of_legs(std::span<const std::string> leg_ids, std::set<std::string>& out) {
  constexpr std::string_view kReverse = ":reverse";
  for (const auto& id : leg_ids) {
    std::string_view v = id;
    if (v.size() >= kReverse.size() && v.ends_with(kReverse)) v.remove_suffix(kReverse.size());
    out.insert(std::string(v));
  }
}

bool line_has_no_private_key(std::string_view line) {
  return line.find("PRIVATE KEY") == std::string_view::npos;
}

std::string drop_private_key_lines(std::string_view text) {
  if (line_has_no_private_key(text)) return std::string(text);
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line_has_no_private_key(line)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool missing_from_key_set(const std::set<std::string>& keys, std::string_view first_field) {
  std::string key(first_field);
  key += ":/";
  return !keys.contains(key);
}

}  // namespace tarnbeck::agent
