/*
 * Runs the discovery subcommands on two local caches, the API schema and the names offered by
 * shell completion. A refresh fetches the schema first and then, for a signed-in user, asks the
 * cloud for endpoints and shares; a failure in that second half does not change the command's
 * result. Showing the schema reads the cache and sends no request from here.
 */
#include "apps/endpoint/cli/commands/discovery_command.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/commands/completions.h"
#include "apps/endpoint/cli/commands/discovery_cache.h"
#include "apps/endpoint/cli/executor/executor.h"

namespace tarnbeck::cli {

namespace {

// The pointer returned points into |answer|, so the caller must keep the answer in a named
// variable for as long as the array is used. A failed call, a non-object answer and a "data" that
// is not an array give null.
const nlohmann::json* data_array(const Result<nlohmann::json>& answer) {
  if (!answer || !answer->is_object()) return nullptr;
  auto data = answer->find("data");
  return data != answer->end() && data->is_array() ? &*data : nullptr;
}

// Renews "completion-cache.json" from the account's endpoints and shares; every failure is
// ignored (completion then offers what the old file held).
void renew_completion_cache(const config::LocationContext& ctx) {
  if (!has_user_token(ctx)) return;
  const auto endpoints_answer = call_api_checked(ctx, "GET", "/api/endpoints", std::nullopt);
  const auto shares_answer = call_api_checked(ctx, "GET", "/api/shares", std::nullopt);
  const nlohmann::json* endpoints = data_array(endpoints_answer);
  // The endpoint list is required and the share list optional: without endpoints nothing is saved,
  // without shares the endpoints are saved alone.
  if (endpoints == nullptr) return;
  const nlohmann::json* shares = data_array(shares_answer);
  save_completion_cache(config::config_dir(ctx), *endpoints,
                        shares != nullptr ? std::optional<nlohmann::json>(*shares) : std::nullopt);
}

}  // namespace

Result<std::string> run_discovery_command(const CommandMatch* sub,
                                          const config::LocationContext& ctx,
                                          const std::string& api_url,
                                          const std::function<void(std::string_view)>& out) {
  if (sub == nullptr) return Error(Errc::kInvalidInput, "No discovery subcommand specified");
  if (sub->name == "refresh") {
    out(fmt::format("Refreshing discovery schema from {}...\n", api_url));
    // A failed fetch returns here, so the completion cache is renewed only after a new schema
    // arrived. The next line passes |api_url| on, so both caches come from the same cloud.
    EP_ASSIGN_OR_RETURN(DiscoverySchema schema, refresh_discovery_cache(ctx, api_url));
    renew_completion_cache(with_api_url(ctx, api_url));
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
