#include "apps/endpoint/cli/discovery_command.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/cli_config.h"
#include "apps/endpoint/cli/discovery_cache.h"
#include "apps/endpoint/cli/executor.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace {

const nlohmann::json* data_array(const Result<nlohmann::json>& answer) {
  if (!answer || !answer->is_object()) return nullptr;
  auto data = answer->find("data");
  return data != answer->end() && data->is_array() ? &*data : nullptr;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Renews "completion-cache.json" from the account's endpoints and shares; every failure is
// ignored (completion then offers what the old file held).
void renew_completion_cache(const config::LocationContext& ctx) {
  auto loaded = load_cli_config(ctx);
  if (!loaded || !loaded->user_token) return;
  const auto endpoints_answer = call_api_checked(ctx, "GET", "/api/endpoints", std::nullopt);
  const nlohmann::json* endpoints = data_array(endpoints_answer);
  if (endpoints == nullptr) return;
  const auto shares_answer = call_api_checked(ctx, "GET", "/api/shares", std::nullopt);
  write_completion_cache(ctx, *endpoints, data_array(shares_answer));
}

}  // namespace

void write_completion_cache(const config::LocationContext& ctx, const nlohmann::json& endpoints,
                            const nlohmann::json* shares) {
  nlohmann::json records = nlohmann::json::array();
  for (const auto& endpoint : endpoints) {
    const std::string name = text_member(endpoint, "name");
    if (name.empty()) continue;
    const std::string id = text_member(endpoint, "id");
    nlohmann::json names = nlohmann::json::array();
    if (shares != nullptr) {
      for (const auto& share : *shares) {
        const std::string share_name = text_member(share, "name");
        if (!share_name.empty() && !id.empty() && text_member(share, "endpointId") == id) {
          names.push_back(share_name);
        }
      }
    }
    records.push_back({{"name", name}, {"shares", std::move(names)}});
  }
  const auto path = config::config_dir(ctx) / "completion-cache.json";
  if (!platform::ensure_directory(path.parent_path(), 0700)) return;
  (void)platform::write_file_atomically(
      path, records.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

Result<std::string> run_discovery_command(const CommandMatch* sub,
                                          const config::LocationContext& ctx,
                                          const std::string& api_url,
                                          const std::function<void(std::string_view)>& out) {
  if (sub == nullptr) return Error(Errc::kInvalidInput, "No discovery subcommand specified");
  if (sub->name == "refresh") {
    out(fmt::format("Refreshing discovery schema from {}...\n", api_url));
    EP_ASSIGN_OR_RETURN(DiscoverySchema schema, refresh_discovery_cache(ctx, api_url));
    renew_completion_cache(ctx);
    return fmt::format("Done. {} resources loaded.\n", schema.resources.size());
  }
  if (sub->name == "show") {
    auto cache = load_discovery_cache(ctx);
    if (!cache) {
      return Error(Errc::kNotFound, "No cached schema. Run `tarnbeck discovery refresh` first.");
    }
    return serialize_discovery_schema(cache->schema) + "\n";
  }
  return Error(Errc::kInvalidInput, fmt::format("Unknown discovery subcommand: {}", sub->name));
}

}  // namespace tarnbeck::cli
