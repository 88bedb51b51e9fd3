// OVERVIEW: the engine's record of one sync pair (SyncPairConfig), its method and direction, and
// the trigger message (SyncTrigger) that asks the engine to run pairs.
//
// The daemon builds one SyncPairConfig per outbound pair of every heartbeat answer
// (from_heartbeat_pair) and replaces the shared list (SyncPairList) under its write lock. Triggers
// travel on one bounded queue of kSyncTriggerQueueCapacity messages whose single consumer is the
// engine: the daemon's manual triggers and the scheduler never wait for room in it; the
// folder-watch relay and the engine's retry tasks do.
//
// Pure records and functions; thread-safe. The shared list is guarded by its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/rw_lock.h"
#include "core/cloud/records/heartbeat_entries.h"
#include "core/crypto/epk_records.h"
#include "platform/folder_access.h"

namespace tarnbeck::sync {

inline constexpr std::size_t kSyncTriggerQueueCapacity = 100;
inline constexpr std::string_view kReverseLegSuffix = ":reverse";

enum class SyncMethod : std::uint8_t { kP2p, kShuttle };
enum class SyncDirection : std::uint8_t { kPush, kPull, kBidirectional };

std::string_view sync_method_name(SyncMethod method);           // "p2p", "shuttle"
std::string_view sync_direction_name(SyncDirection direction);  // "push", "pull", "bidirectional"

struct SyncPairConfig {
  std::string id;
  std::string direction;                   // "push", "pull" or "bidirectional" as the cloud sent it
  std::optional<std::string> sync_method;  // "p2p", "shuttle"; "r2" is retired
  std::string source_share_id;
  std::optional<std::string> source_share_name;
  std::optional<std::string> source_local_path;
  // The source share's reader (p2p::LocalShare::reader): a run scans and sends only what that
  // account could read beneath source_local_path. None: the agent's own rights.
  std::optional<platform::AccountAccess> source_reader;
  std::optional<std::string> source_endpoint_id;
  std::optional<std::string> source_peer_id;
  std::optional<std::string> source_x25519_public_key;
  std::string target_endpoint_id;
  std::optional<std::string> target_endpoint_name;
  std::string target_share_id;
  std::optional<std::string> target_share_name;
  std::optional<std::string> target_peer_id;
  std::optional<std::vector<std::string>> target_multiaddrs;
  std::optional<std::string> target_x25519_public_key;
  std::vector<std::string> target_sync_capabilities;
  bool sync_delete = false;
  std::optional<std::uint32_t> schedule_secs;
  std::optional<std::uint32_t> max_bandwidth_mbps;
  std::optional<std::uint64_t> sync_request_generation;
  std::optional<crypto::EpkTaskAuthV1> epk_task_auth;
  std::uint64_t epk_task_revision = 0;
  bool operator==(const SyncPairConfig&) const = default;
};

// This endpoint as the source of its outbound pairs.
struct SourceIdentity {
  std::string endpoint_id;
  std::string peer_id;         // text form
  std::string x25519_key_b64;  // base64
};

// The engine's record of |pair|: this endpoint is the source, |local_path|, |share_name| and
// |reader| come from the daemon's share entries (none when the share is not held here).
SyncPairConfig from_heartbeat_pair(const cloud::HeartbeatSyncPair& pair, const SourceIdentity& self,
                                   std::optional<std::string> local_path,
                                   std::optional<std::string> share_name,
                                   std::optional<platform::AccountAccess> reader = std::nullopt);

// A pair with scheduleSecs present, whatever its value: no file-change runs, no retries.
bool is_scheduled_pair(const SyncPairConfig& pair);
// Not scheduled, and syncMethod absent, "p2p" or "shuttle" (exact letter case).
bool is_retry_eligible(const SyncPairConfig& pair);
// "shuttle" exactly gives kShuttle; anything else kP2p.
SyncMethod run_method(const SyncPairConfig& pair);
// "bidirectional" and "pull" exactly; anything else kPush.
SyncDirection run_direction(const SyncPairConfig& pair);
// syncRequestGeneration when present and not 0.
std::optional<std::uint64_t> run_request_generation(const SyncPairConfig& pair);

// The first pair whose id equals |id| exactly, or null.
const SyncPairConfig* find_pair(const std::vector<SyncPairConfig>& pairs, std::string_view id);

// A pair id without a final ":reverse".
std::string_view strip_reverse_suffix(std::string_view pair_id);

struct FileChanged {
  std::string share_id;
  bool operator==(const FileChanged&) const = default;
};
struct Scheduled {
  std::string pair_id;
  bool operator==(const Scheduled&) const = default;
};
struct Manual {
  std::string pair_id;
  bool operator==(const Manual&) const = default;
};
struct ConnectivityRetry {
  std::string pair_id;
  std::uint64_t generation = 0;
  bool operator==(const ConnectivityRetry&) const = default;
};
using SyncTrigger = std::variant<FileChanged, Scheduled, Manual, ConnectivityRetry>;

// "file_changed", "scheduled", "manual", "connectivity_retry".
std::string_view trigger_name(const SyncTrigger& trigger);
// "manual" 4, "scheduled" 3, "connectivity_retry" 2, "file_changed" 1, any other name 0.
int trigger_priority(std::string_view name);
// The name that a run started by both triggers carries: the higher priority, |current| on a tie.
std::string_view merge_trigger_names(std::string_view current, std::string_view incoming);

// The ids of the pairs |trigger| names, in list order: for FileChanged every unscheduled pair
// whose source share is the trigger's share; otherwise the trigger's pair when it is listed.
std::vector<std::string> pairs_named_by(const SyncTrigger& trigger,
                                        const std::vector<SyncPairConfig>& pairs);

using SyncTriggerQueue = Channel<SyncTrigger>;

// The pair list the daemon replaces after every heartbeat and the engine reads.
struct SyncPairList {
  RwLock lock;
  std::vector<SyncPairConfig> pairs;
};

}  // namespace tarnbeck::sync
