#include "apps/endpoint/agent/daemon/device_identity.h"

#include "core/base/log.h"
#include "core/config/config_error.h"
#include "core/config/config_store.h"

namespace tarnbeck::agent {

namespace {

constexpr char kDeviceIdentityLog[] = "tarnbeck_agent::identity";

// The locked read: the lock stays held in |lock| until the caller drops it.
Result<config::EndpointConfig> locked_read(const config::ConfigStore& store,
                                           config::ConfigLock& lock) {
  EP_ASSIGN_OR_RETURN(lock, store.lock_config_file());
  auto read = store.read_config_file();
  if (!read) {
    if (config::config_error_kind(read.error()) == config::ConfigErrorKind::kNotFound) {
      return store.default_config();
    }
    return std::move(read).error();
  }
  return read;
}

}  // namespace

Result<DeviceIdentity> load_device_identity(const std::filesystem::path& config_path) {
  config::ConfigStore store(config_path);
  config::ConfigLock lock;
  EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, locked_read(store, lock));
  std::optional<DeviceIdentity> identity = crypto::load_endpoint_keys(cfg);
  if (identity) {
    EP_LOG_INFO(kDeviceIdentityLog, "Loaded persistent device identity");
  } else {
    EP_LOG_INFO(kDeviceIdentityLog, "Generating new device identity keypair");
    identity.emplace(crypto::generate_endpoint_keys());
    crypto::store_endpoint_keys(*identity, cfg);
  }
  EP_TRY(store.write_config_file(cfg));
  return std::move(*identity);
}

Result<config::EndpointConfig> persist_login_identity(const std::filesystem::path& config_path) {
  config::ConfigStore store(config_path);
  config::ConfigLock lock;
  EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, locked_read(store, lock));
  bool created = false;
  if (!crypto::load_endpoint_keys(cfg)) {
    DeviceIdentity fresh = crypto::generate_endpoint_keys();
    crypto::store_endpoint_keys(fresh, cfg);
    created = true;
  }
  if (created) EP_TRY(store.write_config_file(cfg));
  return cfg;
}

Result<config::EndpointConfig> persist_endpoint_identity(const std::filesystem::path& config_path) {
  auto cfg = persist_login_identity(config_path);
  if (!cfg) {
    Error e = std::move(cfg).error();
    e.message = "Failed to persist endpoint identity: " + e.to_string();
    e.context.clear();
    return e;
  }
  return cfg;
}

Result<void> update_org_from_heartbeat(const std::filesystem::path& config_path,
                                       const std::optional<std::string>& org_id,
                                       const std::optional<std::string>& org_name) {
  config::ConfigStore store(config_path);
  config::ConfigLock lock;
  EP_ASSIGN_OR_RETURN(config::EndpointConfig cfg, locked_read(store, lock));
  bool changed = false;
  if (org_id && cfg.org_id != org_id) {
    EP_LOG_INFO(kDeviceIdentityLog, "[Heartbeat] Updated org_id: {}", *org_id);
    cfg.org_id = org_id;
    changed = true;
  }
  if (org_name && cfg.org_name != org_name) {
    cfg.org_name = org_name;
    changed = true;
  }
  if (!changed) return ok();
  return store.write_config_file(cfg);
}

}  // namespace tarnbeck::agent
