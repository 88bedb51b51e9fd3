/*
 * Decides whether a sign-in fits the device's binding and writes the result to the configuration
 * file. The registration path runs check and change inside one update_config callback, so both see
 * the same file contents. Learning an owner takes two steps: command_line_owner reads the raw
 * TOML, and record_owner checks the pairing again before writing.
 */
#include "apps/endpoint/agent/web/device_registration.h"

#include "core/config/config_store.h"
#include "core/config/toml_support.h"
#include "platform/files.h"

namespace tarnbeck::agent::web {

bool sign_in_allowed(const config::EndpointConfig& config, const ApprovingAccount& account) {
  // Has to come first: on an unbound device the last return would let an empty id through.
  if (account.user_id.empty()) return false;
  const bool is_owner = config.owner_user_id && *config.owner_user_id == account.user_id;
  // An org_id settles the answer here, so an organisation device without an owner never reaches
  // the unbound case below.
  if (config.org_id) return is_owner || (account.org_id && *account.org_id == *config.org_id);
  return !config.owner_user_id || is_owner;
}

std::optional<std::string> merge_device_registration(config::EndpointConfig& config,
                                                     const DeviceRegistration& reg) {
  // sign_in_allowed refuses an empty id too; testing it first gives this case its own text.
  if (reg.account.user_id.empty()) return std::string(kNoApprovingUser);
  if (!sign_in_allowed(config, reg.account)) return std::string(kBoundToOtherAccount);
  if (reg.endpoint_id) {
    config.endpoint_id = reg.endpoint_id;
    config.endpoint_name = reg.endpoint_name;
  }
  if (reg.endpoint_token) config.endpoint_token = reg.endpoint_token;
  if (reg.account.org_id) config.org_id = reg.account.org_id;
  if (reg.org_name) config.org_name = reg.org_name;
  // An existing owner stays when another member of the organisation registers the device.
  if (!config.owner_user_id) config.owner_user_id = reg.account.user_id;
  return std::nullopt;
}

Result<std::optional<std::string>> persist_device_registration(
    const std::filesystem::path& config_path, const DeviceRegistration& reg) {
  return config::update_config(config_path, [&](config::EndpointConfig& file) {
    return merge_device_registration(file, reg);
  });
}

std::optional<std::string> command_line_owner(const std::filesystem::path& config_path) {
  auto text = platform::read_file(config_path);
  if (!text) return std::nullopt;
  auto table = config::tomlx::parse(*text);
  if (!table) return std::nullopt;
  const toml::node* node = table->get("user_id");
  if (node == nullptr || !node->is_string()) return std::nullopt;
  const std::string& id = node->as_string()->get();
  if (id.empty()) return std::nullopt;
  return id;
}

Result<bool> record_owner(const std::filesystem::path& config_path,
                          const std::optional<std::string>& endpoint_id,
                          const std::string& user_id) {
  bool recorded = false;
  auto updated = config::update_config(config_path, [&](config::EndpointConfig& file) {
    // The pairing may have changed since the caller learnt the owner. Two absent ids compare
    // equal.
    if (file.owner_user_id || !file.endpoint_token || file.endpoint_id != endpoint_id) return;
    file.owner_user_id = user_id;
    recorded = true;
  });
  if (!updated) return std::move(updated).error();
  return recorded;
}

}  // namespace tarnbeck::agent::web
