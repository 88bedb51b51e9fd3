// OVERVIEW: the endpoint's device identity (Ed25519 signing key and X25519 secret) in
// "config.toml", read and created under the configuration's exclusive lock, and the
// organisation facts a heartbeat reports.
//
// Each function holds the configuration lock from before its read until after its write, so it
// never loses a concurrent writer's keys. A missing "config.toml" counts as the default
// configuration; a file that cannot be read or parsed is an error and is never overwritten.
// Synchronous and blocking: call from a blocking-pool thread or at start-up.
// Log target "tarnbeck_agent::identity". No secret reaches a log line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.h"
#include "core/config/endpoint_config.h"
#include "core/crypto/endpoint_keys.h"

namespace tarnbeck::agent {

using DeviceIdentity = crypto::EndpointKeys;

// Loads the identity, creating and storing a new one when either key is missing or malformed
// (both are then replaced). The file is written back in both cases.
// Logs "Loaded persistent device identity" or "Generating new device identity keypair".
// Errors: the configuration store's (Io, TomlParse, ...).
Result<DeviceIdentity> load_device_identity(const std::filesystem::path& config_path);

// Makes sure an identity exists (writing the file only when one was created) and returns the
// whole configuration as it then stands.
Result<config::EndpointConfig> persist_login_identity(const std::filesystem::path& config_path);
// As above; a failure reads "Failed to persist endpoint identity: {}".
Result<config::EndpointConfig> persist_endpoint_identity(const std::filesystem::path& config_path);

// Stores the organisation id and name a heartbeat reports (an absent value never clears a stored
// one); writes only when something changed. Logs "[Heartbeat] Updated org_id: {}".
Result<void> update_org_from_heartbeat(const std::filesystem::path& config_path,
                                       const std::optional<std::string>& org_id,
                                       const std::optional<std::string>& org_name);

}  // namespace tarnbeck::agent
