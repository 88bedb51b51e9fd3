// OVERVIEW: small routines the daemon calls while it starts and while it handles heartbeats:
// the rule that ends the agent after persistently rejected tokens, its pair of cloud clients,
// the choice of sync pairs that need a manual trigger, splitting peer address lists, the
// owner-only lock-down of the configuration, the folder watcher's flush rule, the machine's
// transfer tuning, and the share-link command's progress line.
//
// All routines are synchronous; none keeps state of its own beyond what it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/cloud/api_client.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/config/endpoint_config.h"
#include "core/config/transfer_tuning.h"
#include "core/peer/multiaddr.h"

namespace tarnbeck::agent {

inline constexpr std::uint32_t kAuthFailureStreakThreshold = 3;
inline constexpr std::chrono::seconds kAuthFailureMinAge{1800};

// True only when |streak| >= 3, at least 1800 whole seconds lie between |first_failure| and
// |now|, and the health cross-check succeeded.
bool auth_failure_exit_due(std::uint32_t streak,
                           std::optional<std::chrono::steady_clock::time_point> first_failure,
                           std::chrono::steady_clock::time_point now, bool health_ok);

// The daemon's two cloud clients for one base URL and token: the standard one (15 s to
// connect, 60 s per request) for every call but the heartbeat, and the heartbeat's own
// (10 s and 15 s, its own transport).
struct ApiClients {
  cloud::ApiClient api_client;
  cloud::ApiClient heartbeat_client;
};
ApiClients new_api_clients(const std::string& api_url, const std::string& token);

// What the daemon remembers between heartbeats to decide which sync pairs need a manual
// trigger: the last trigger reason per pair, and the unscheduled pairs already triggered once.
struct SyncTriggerReason {
  enum class Kind : std::uint8_t { kNeverSynced, kRequestedAt, kGeneration };
  Kind kind = Kind::kNeverSynced;
  std::uint64_t value = 0;
  bool operator==(const SyncTriggerReason&) const = default;
};
struct SyncTriggerMemory {
  std::map<std::string, SyncTriggerReason> reasons;
  std::set<std::string> triggered_unscheduled;
};

// The ids of |pairs| (heartbeat order) that need a manual trigger now; updates |memory|.
// A pair is triggered when its request (generation, else request time) is newer than the
// remembered one, when it never synced (once), and when it has no schedule (once per
// appearance without one). A pair that leaves the list is forgotten.
std::vector<std::string> pairs_needing_sync(const std::vector<cloud::HeartbeatSyncPair>& pairs,
                                            SyncTriggerMemory& memory);

// Splits address texts into the multiaddresses they parse to and the texts that do not parse,
// both in input order.
struct SplitAddresses {
  std::vector<p2p::Multiaddr> parsed;
  std::vector<std::string> rejected;
};
SplitAddresses split_multiaddresses(std::vector<std::string> texts);
// The rejected texts as a bracketed list of quoted texts: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& texts);

// Owner-only access for the configuration directory (|mode|, 0700 unless the caller opens it
// to search by name) and "config.toml" or any other file holding keys or tokens (0600). The
// files hold the endpoint's secrets, so no other local user may read them. Errors: kIo naming
// the path.
Result<void> lock_config_dir_acl(const std::filesystem::path& dir, unsigned mode = 0700);
Result<void> lock_config_file_acl(const std::filesystem::path& file);

// Whether start-up may change the mode of |dir|, the folder of the configuration file |file|
// in use: only a real directory (not a link) that this process's user owns, that is not a
// shared folder (sticky bit set, as /tmp), and that is the agent's own: the configuration
// directory the agent keeps (|agent_dir|, by the location rule) or a folder holding nothing but
// |file|, its lock and temporary siblings and the files the agent keeps beside it. A folder such
// as /etc or /tmp that merely holds a configuration file named with --config is never changed.
bool config_dir_is_agents(const std::filesystem::path& dir, const std::filesystem::path& file,
                          const std::filesystem::path& agent_dir);
// Whether start-up may change the mode of the configuration file |file|: a regular file (not a
// link) that this process's user owns.
bool config_file_is_agents(const std::filesystem::path& file);

// True when at least 0.5 s passed since |latest|, or else at least 30 s since |first|.
bool change_flush_due(std::chrono::steady_clock::time_point first,
                      std::chrono::steady_clock::time_point latest,
                      std::chrono::steady_clock::time_point now);

// The daemon's start-up error when the peer-to-peer node does not start: "Failed to start P2P
// node: {}" with |error|'s text (kUnavailable).
Error node_start_failure(const Error& error);

// auto_tune for this machine: the processor count the system reports (2 when unknown) and the
// physical memory in whole MiB.
config::TransferTuning machine_transfer_tuning();

// "\r  {files_done}/{files_total} files, {bytes_done}/{bytes_total} bytes", no line end.
std::string share_link_progress_text(std::uint64_t files_done, std::uint64_t files_total,
                                     std::uint64_t bytes_done, std::uint64_t bytes_total);
void print_share_link_progress(std::uint64_t files_done, std::uint64_t files_total,
                               std::uint64_t bytes_done, std::uint64_t bytes_total);

}  // namespace tarnbeck::agent
