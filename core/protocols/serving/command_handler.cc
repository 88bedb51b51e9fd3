/*
 * Answers commands by action name: handle_command_request takes the two that need the share map
 * and passes the rest to handle_basic_command. A folder scan checks its payload, settles the
 * target within the share, then either asks the supplied package scanner for totals or walks the
 * tree and lists its regular files. For a status request, platform readings go through
 * metrics_from into a SystemMetrics, which is then turned into JSON. The work runs on the calling
 * thread, and a status request blocks it while CPU load is sampled.
 */
#include "core/protocols/serving/command_handler.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/base/utf8.h"
#include "core/config/machine_facts.h"
#include "core/protocols/browse.h"
#include "core/protocols/serving/share_paths.h"
#include "platform/confined_dir.h"
#include "platform/dir_walker.h"
#include "platform/folder_access.h"

namespace tarnbeck::protocols {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPackageScanEntryLimit = 100000;

// Sticks at UINT64_MAX on overflow, so a sum does not wrap round to a small figure.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

// A total of 0, as after a failed reading, gives 0 instead of dividing by zero.
float percent(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(part) / static_cast<double>(total) * 100.0);
}

// A float as JSON in its shortest 32-bit spelling (12.3, not 12.300000190734863).
nlohmann::json float_value(float f) {
  // Widening a float straight to double exposes digits the float never meant. Printing the
  // shortest text that reads back as the same float, then parsing that text as a double, gives the
  // double nearest to 12.3.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

std::string now_rfc3339() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For ns =
  // -1, sec is 0 and frac is -1; borrowing a second gives -1 and 999999999, which fits the
  // unsigned argument.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  return format_modified_at(sec, static_cast<std::uint32_t>(frac));
}

// The first failing check decides the answer, in the order payload, shareId, path, share,
// location, read access and opening the folder. Moving a check changes which message a client
// sees.
CommandResponse scan_folder(const CommandRequest& request, const SharePathMap& shares,
                            const PackageFolderScan& package_scan) {
  if (!request.payload) return command_error_response("Missing payload for scan-folder");
  const nlohmann::json& payload = *request.payload;
  // An array or a string as payload is answered like an object without a shareId.
  if (!payload.is_object()) return command_error_response("Missing shareId in payload");
  auto share_id = payload.find("shareId");
  if (share_id == payload.end() || !share_id->is_string()) {
    return command_error_response("Missing shareId in payload");
  }
  auto path = payload.find("path");
  if (path == payload.end() || !path->is_string()) {
    return command_error_response("Missing path in payload");
  }
  auto share = shares.find(share_id->get_ref<const std::string&>());
  if (share == shares.end()) return command_error_response("Share not found");
  // Leading slashes are dropped because joining an absolute path with operator/ would discard the
  // share folder; "/docs" thus means docs inside it. An empty rest takes the folder as it is,
  // since appending an empty path would add a trailing separator.
  std::string_view rest = path->get_ref<const std::string&>();
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const std::shared_ptr<const platform::AccountAccess> reader = p2p::reader_of(share->second);
  fs::path folder(share->second.path);
  fs::path joined = rest.empty() ? folder : folder / fs::path(std::string(rest));
  // A share whose folder is gone answers so whatever the path; a path that climbs out is then
  // refused before anything outside the share is looked up.
  auto root = platform::canonical_path(folder);
  if (!root) return command_error_response("Invalid share path: " + root.error().message);
  if (climbs_above_start(rest)) return command_error_response("Path traversal not allowed");
  auto target = platform::canonical_path(joined);
  if (!target) return command_error_response("Path not found");
  // Both paths are canonical here, so a link inside the share that leads out of it is caught,
  // which the check on the request's text cannot do.
  if (!is_within_share(*target, *root)) return command_error_response("Path traversal not allowed");
  if (reader && !platform::may_read_entry(*reader, *target)) {
    return command_error_response("Path is not readable by the operator's account");
  }
  auto dir = open_confined_dir(*root, *target, reader);
  if (!dir) {
    // ENOTDIR means the target is there but is no folder; other failures to open it are reported
    // as not found.
    if (dir.error().cause == std::error_code(ENOTDIR, std::generic_category())) {
      return command_error_response("Path is not a directory");
    }
    return command_error_response("Path not found");
  }

  if (auto version = payload.find("packageIndexVersion"); version != payload.end()) {
    // The JSON library stores signed and unsigned integers as separate types, so 1 is accepted in
    // either form. 1.0, "1" and null are refused, while leaving the key out selects the plain
    // listing.
    bool is_one = (version->is_number_unsigned() && version->get<std::uint64_t>() == 1) ||
                  (version->is_number_integer() && version->get<std::int64_t>() == 1);
    if (!is_one) return command_error_response("Unsupported packageIndexVersion");
    if (!package_scan) return command_error_response("Package folder scan is not available");
    auto figures = package_scan(*target, kPackageScanEntryLimit, reader);
    if (!figures) return command_error_response(figures.error().message);
    nlohmann::json data = nlohmann::json::object();
    data["archiveSize"] = figures->archive_size;
    data["totalEntries"] = figures->total_entries;
    data["totalFiles"] = figures->total_files;
    data["totalSize"] = figures->total_size;
    return command_value_response(std::move(data));
  }

  // The walker opens every entry below the root relative to its parent's handle and never
  // follows a link.
  // The scan stands for the whole folder (a share link's manifest is made from it): what the
  // share's account could not read ends it, naming the entry, never a list without it.
  platform::DirWalker walker(*target, 32);
  walker.read_as(reader, platform::UnreadableEntry::kFail);
  nlohmann::json files = nlohmann::json::array();
  std::uint64_t total_size = 0;
  // The target and each entry are split by the same function, so skipping this many parts leaves
  // the relative name: for target /srv/s, the entry /srv/s/a/b.txt becomes "a/b.txt".
  const std::size_t root_parts = path_components(*target).size();
  for (;;) {
    auto next = walker.next();
    // The result has two layers: an error fails the whole scan, while a success holding no entry
    // marks the end of the tree.
    if (!next) return command_error_response("Failed to walk folder: " + next.error().message);
    if (!*next) break;
    const platform::WalkEntry& entry = **next;
    // Folders and links add nothing to the list, so an empty folder leaves no trace in it.
    if (entry.type != platform::WalkEntry::Type::kRegular) continue;
    std::vector<std::string> parts = path_components(entry.path);
    if (parts.size() <= root_parts) {
      return command_error_response("Failed to strip prefix: prefix not found");
    }
    std::string rel;
    for (std::size_t i = root_parts; i < parts.size(); ++i) {
      if (!rel.empty()) rel += '/';
      rel += utf8_lossy(parts[i]);
    }
    nlohmann::json item = nlohmann::json::object();
    item["path"] = rel;
    item["size"] = entry.size;
    files.push_back(std::move(item));
    total_size = sat_add(total_size, entry.size);
  }
  nlohmann::json data = nlohmann::json::object();
  // Must come before the next line, which moves the array away.
  data["totalFiles"] = files.size();
  data["files"] = std::move(files);
  data["totalSize"] = total_size;
  return command_value_response(std::move(data));
}

CommandResponse discover_nas_folders(const SharePathMap& shares) {
  bool synology = config::is_synology_nas("/");
  nlohmann::json folders = nlohmann::json::array();
  if (synology) {
    for (const config::DiscoveredFolder& found : config::list_synology_volumes("/")) {
      nlohmann::json entry = nlohmann::json::object();
      entry["name"] = found.name;
      entry["path"] = found.path;
      entry["volume"] = found.volume;
      entry["share_id"] = nullptr;
      entry["is_shared"] = false;
      // Compares the paths as they are written, with no link resolved, and takes the first share
      // that matches.
      for (const auto& [id, share] : shares) {
        if (share.path == found.path) {
          entry["share_id"] = id;
          entry["is_shared"] = true;
          break;
        }
      }
      std::error_code ec;
      // Opening the folder is itself the access test, made with the rights of this process. The
      // error_code form reports a refusal in ec instead of throwing.
      fs::directory_iterator listing(found.path, ec);
      entry["can_access"] = !ec;
      entry["is_default"] = false;
      folders.push_back(std::move(entry));
    }
  }
  nlohmann::json data = nlohmann::json::object();
  data["platform"] = synology ? "synology" : "unknown";
  data["folders"] = std::move(folders);
  return command_value_response(std::move(data));
}

}  // namespace

// Works only on figures passed in, so it can be given fixed values. It sets active_transfers to 0,
// and collect_system_metrics fills that in afterwards.
SystemMetrics metrics_from(double cpu_load_percent, const platform::MemoryFigures& memory,
                           const std::vector<platform::DiskFigures>& disks,
                           const std::vector<platform::InterfaceCounters>& interfaces,
                           std::uint64_t uptime_seconds) {
  SystemMetrics m;
  m.cpu_usage = static_cast<float>(cpu_load_percent);
  m.memory_total = memory.total;
  // If available is not below total, used is 0, since the unsigned subtraction would otherwise
  // wrap to a huge figure. Disks get the same guard below.
  m.memory_used = memory.total > memory.available ? memory.total - memory.available : 0;
  m.memory_usage_percent = percent(m.memory_used, m.memory_total);
  for (const platform::DiskFigures& d : disks) {
    m.disk_total = sat_add(m.disk_total, d.total);
    m.disk_used = sat_add(m.disk_used, d.total > d.available ? d.total - d.available : 0);
  }
  // Computed from the sums, so large disks weigh more: 50 of 100 and 0 of 300 in use give 12.5,
  // not the average of 25.
  m.disk_usage_percent = percent(m.disk_used, m.disk_total);
  for (const platform::InterfaceCounters& i : interfaces) {
    // Loopback traffic does not leave the machine. The test is by prefix, so every name beginning
    // with "lo" is left out, such as lo and lo0.
    if (i.name.size() > 1 && i.name.starts_with("lo")) continue;
    m.network_rx = sat_add(m.network_rx, i.rx_bytes);
    m.network_tx = sat_add(m.network_tx, i.tx_bytes);
  }
  m.uptime = uptime_seconds;
  m.active_transfers = 0;
  return m;
}

// CPU load comes from the difference between two samples, hence the sleep of 200 ms on the calling
// thread. Readings fail independently: a missing one becomes zero or an empty list, and the others
// are still reported.
SystemMetrics collect_system_metrics(std::uint64_t active_transfers) {
  auto before = platform::read_cpu_times();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = platform::read_cpu_times();
  double load = before && after ? platform::cpu_load_percent(*before, *after) : 0.0;
  auto memory = platform::read_memory_figures();
  auto disks = platform::list_disks();
  auto interfaces = platform::list_network_interfaces();
  auto uptime = platform::uptime_seconds();
  SystemMetrics m = metrics_from(
      load, memory ? *memory : platform::MemoryFigures{},
      disks ? *disks : std::vector<platform::DiskFigures>{},
      interfaces ? *interfaces : std::vector<platform::InterfaceCounters>{}, uptime ? *uptime : 0);
  m.active_transfers = active_transfers;
  return m;
}

Result<nlohmann::json> serialize_system_metrics(const SystemMetrics& m) {
  nlohmann::json out = nlohmann::json::object();
  out["activeTransfers"] = m.active_transfers;
  out["cpuUsage"] = float_value(m.cpu_usage);
  out["diskTotal"] = m.disk_total;
  out["diskUsagePercent"] = float_value(m.disk_usage_percent);
  out["diskUsed"] = m.disk_used;
  out["memoryTotal"] = m.memory_total;
  out["memoryUsagePercent"] = float_value(m.memory_usage_percent);
  out["memoryUsed"] = m.memory_used;
  out["networkRx"] = m.network_rx;
  out["networkTx"] = m.network_tx;
  out["uptime"] = m.uptime;
  return out;
}

CommandResponse command_metrics_response(const SystemMetrics& metrics) {
  CommandResponse r;
  r.success = true;
  auto value = serialize_system_metrics(metrics);
  if (value) r.data = std::move(*value);
  return r;
}

// Needs no share map, so it can also be called without one. An action it does not know is echoed
// in the error text.
CommandResponse handle_basic_command(const CommandRequest& request,
                                     std::uint64_t active_transfers) {
  if (request.action == "ping") {
    nlohmann::json data = nlohmann::json::object();
    data["pong"] = true;
    data["timestamp"] = now_rfc3339();
    return command_value_response(std::move(data));
  }
  if (request.action == "get-status") {
    return command_metrics_response(collect_system_metrics(active_transfers));
  }
  return command_error_response("Unknown action: " + request.action);
}

// Action names must match exactly, case included. An empty package_scan is accepted; it matters
// only when a scan-folder payload asks for a package index.
CommandResponse handle_command_request(const CommandRequest& request, const SharePathMap& shares,
                                       std::uint64_t active_transfers,
                                       const PackageFolderScan& package_scan) {
  if (request.action == "discover-nas-folders") return discover_nas_folders(shares);
  if (request.action == "scan-folder") return scan_folder(request, shares, package_scan);
  return handle_basic_command(request, active_transfers);
}

}  // namespace tarnbeck::protocols
