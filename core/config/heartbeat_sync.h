// OVERVIEW: brings "config.toml" in step with what the cloud says about this endpoint: the
// heartbeat's share list, and the wipe of the endpoint's cloud identity when a pairing ends.
// Log lines: target "tarnbeck_core::config::sync", prefixes "[HeartbeatSync]" and
// "[UNPAIR-TRACE]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/config/config_store.h"

namespace tarnbeck::config {

// What this component reads of one share of the heartbeat answer: its cloud id. The record
// readers of the heartbeat fill it.
struct HeartbeatShare {
  std::string id;
  std::string name;
  std::string local_path;
};

struct ShareSyncStats {
  std::uint32_t added = 0;  // always 0: the heartbeat never adds shares
  std::uint32_t removed = 0;
  std::uint32_t total = 0;
  bool changed = false;
  bool operator==(const ShareSyncStats&) const = default;
};

enum class EpkPinOnClear { kReset, kPreserve };
std::string_view epk_pin_on_clear_name(EpkPinOnClear v);  // "Reset" / "Preserve"

// Drops cloud-linked shares the heartbeat no longer lists and duplicates (same name and local
// path), keeping cloud-linked shares first; writes only when something changed. Never fails:
// failures are logged and give all-zero statistics.
ShareSyncStats sync_shares_from_heartbeat(const ConfigStore& store,
                                          const std::vector<HeartbeatShare>& heartbeat);

// Wipes the endpoint's cloud identity (ids, token, owner, organisation, authorised shares)
// while keeping the device identity (machine id, private keys) and the account fields; with
// kReset the key-pinning state too. A missing file becomes the defaults.
// Errors: "Failed to update config: {ConfigError}" (the ConfigError's code).
Result<void> clear_endpoint_data(const ConfigStore& store, EpkPinOnClear pin);

// The pure list rebuild of sync_shares_from_heartbeat (exposed for tests).
ShareSyncStats rebuild_share_list(std::vector<AuthorizedShare>& shares,
                                  const std::vector<HeartbeatShare>& heartbeat);

}  // namespace tarnbeck::config
