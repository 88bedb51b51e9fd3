/*
 * Joins the configuration file's pairing facts with the machine's own and writes an absent
 * optional as JSON null, so the object has the same keys in every answer.
 */
#include "apps/endpoint/agent/web/device_info.h"

#include "apps/endpoint/agent/web/status_record.h"
#include "core/config/config_store.h"
#include "core/config/machine_facts.h"

namespace tarnbeck::agent::web {

namespace {
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json device_info_data(const std::filesystem::path& config_path,
                                std::string_view api_url) {
  auto cfg = config::load_config_or_default(config_path);
  // A failed load is replaced by the defaults, since the return type has no room for an error.
  config::EndpointConfig c = cfg ? std::move(*cfg) : config::default_endpoint_config();
  const config::PlatformInfo info = config::platform_info();
  // Either binding alone makes "bound" true: a device with an org_id and no owner counts as bound.
  return nlohmann::json{
      {"hostname", info.hostname},
      {"platform", info.platform},
      {"platformVersion", text_or_null(info.version)},
      {"model", text_or_null(info.model)},
      {"storageInfo", text_or_null(info.storage)},
      {"bound", c.owner_user_id.has_value() || c.org_id.has_value()},
      {"orgName", text_or_null(c.org_name)},
      {"endpointName", text_or_null(c.endpoint_name)},
      {"cloudAppUrl", cloud_app_url(api_url)},
  };
}

}  // namespace tarnbeck::agent::web
