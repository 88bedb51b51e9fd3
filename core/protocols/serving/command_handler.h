// OVERVIEW: the command handler and the host metrics.
//
// handle_basic_command answers "ping" and "get-status" (the only commands a peer may send over
// the command protocol); handle_command_request, for commands the cloud relays, also answers
// "discover-nas-folders" and "scan-folder" and hands every other action on. Action names are
// exact byte strings. Both are synchronous, may block (file-system walks; "get-status" samples
// the processor load over 200 ms) and never fail: problems become an answer with "success"
// false and the reason in "error". No state is kept between calls.
//
// "scan-folder" bounds its target like every share path (canonical form within the canonical
// share folder) and walks it without following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/protocols/command.h"
#include "core/protocols/local_share.h"
#include "platform/host_metrics.h"

namespace tarnbeck::protocols {

// Host figures of a "get-status" answer (and of the heartbeat). Written as a JSON object whose
// members come in ascending name order.
struct SystemMetrics {
  float cpu_usage = 0;  // percent
  std::uint64_t memory_used = 0;
  std::uint64_t memory_total = 0;
  float memory_usage_percent = 0;
  std::uint64_t disk_used = 0;
  std::uint64_t disk_total = 0;
  float disk_usage_percent = 0;
  std::uint64_t network_rx = 0;
  std::uint64_t network_tx = 0;
  std::uint64_t uptime = 0;            // seconds since the system started
  std::uint64_t active_transfers = 0;  // transfers the agent is running now
};

// The metrics from raw figures: used memory = total - available, disk used = sum of
// (total - available) per disk (never below 0), network totals over every interface whose
// name does not begin with "lo" (a one-character name always counts); sums saturate; the
// percentages are 0 when their total is 0; active_transfers is 0 (the caller knows the count).
SystemMetrics metrics_from(double cpu_load_percent, const platform::MemoryFigures& memory,
                           const std::vector<platform::DiskFigures>& disks,
                           const std::vector<platform::InterfaceCounters>& interfaces,
                           std::uint64_t uptime_seconds);

// Reads the host now: processor load averaged over a 200 ms pause, then memory, disks,
// network counters and uptime. Figures that cannot be read count as 0. Blocks ~200 ms.
// |active_transfers| is the agent's count of running transfers, reported as it is.
SystemMetrics collect_system_metrics(std::uint64_t active_transfers);

// The JSON object of |metrics| (floats written in their shortest 32-bit form).
Result<nlohmann::json> serialize_system_metrics(const SystemMetrics& metrics);
// success true, data = the metrics.
CommandResponse command_metrics_response(const SystemMetrics& metrics);

// |active_transfers|: the agent's count of running transfers, for "get-status".
CommandResponse handle_basic_command(const CommandRequest& request, std::uint64_t active_transfers);

// The four figures of a share-link package scan of a folder.
struct PackageScanFigures {
  std::uint64_t archive_size = 0;
  std::uint64_t total_entries = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_size = 0;
};
// The share-link package scan (folder, entry limit, the share's reader: the scan is made for
// that account and fails on what it could not read, null for the agent's own rights); its error
// message is the answer's text.
using PackageFolderScan = std::function<Result<PackageScanFigures>(
    const std::filesystem::path&, std::uint64_t, std::shared_ptr<const platform::AccountAccess>)>;

// Share id -> registered share. "scan-folder" beneath a share served for an account
// (p2p::LocalShare::reader) refuses a folder it could not list with "Path is not readable by the
// operator's account", and a folder holding a file or folder it could not read with "Failed to
// walk folder: {path}: Not readable by the operator's account": a scan never leaves them out.
using SharePathMap = p2p::ShareTable::Map;

// |package_scan| serves "scan-folder" with "packageIndexVersion" 1; without one such a request
// is answered "Package folder scan is not available".
CommandResponse handle_command_request(const CommandRequest& request, const SharePathMap& shares,
                                       std::uint64_t active_transfers,
                                       const PackageFolderScan& package_scan = {});

}  // namespace tarnbeck::protocols
