#include "apps/endpoint/agent/web/device_registration.h"

#include "core/config/config_store.h"

namespace tarnbeck::agent::web {

bool sign_in_allowed(const config::EndpointConfig& config, const ApprovingAccount& account) {
  const bool known = !account.user_id.empty();
  const bool is_owner = known && config.owner_user_id && *config.owner_user_id == account.user_id;
  if (config.org_id) {
    return is_owner || (known && account.org_id && *account.org_id == *config.org_id);
  }
  return !config.owner_user_id || is_owner;
}

std::optional<std::string> merge_device_registration(config::EndpointConfig& config,
                                                     const DeviceRegistration& reg) {
  if (!sign_in_allowed(config, reg.account)) return std::string(kBoundToOtherAccount);
  if (reg.endpoint_id) {
    config.endpoint_id = reg.endpoint_id;
    config.endpoint_name = reg.endpoint_name;
  }
  if (reg.endpoint_token) config.endpoint_token = reg.endpoint_token;
  if (reg.account.org_id) config.org_id = reg.account.org_id;
  if (reg.org_name) config.org_name = reg.org_name;
  if (!config.owner_user_id && !reg.account.user_id.empty()) {
    config.owner_user_id = reg.account.user_id;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> persist_device_registration(
    const std::filesystem::path& config_path, const DeviceRegistration& reg) {
  return config::update_config(config_path, [&](config::EndpointConfig& file) {
    return merge_device_registration(file, reg);
  });
}

}  // namespace tarnbeck::agent::web
