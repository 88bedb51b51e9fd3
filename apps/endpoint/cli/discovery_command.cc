#include "apps/endpoint/cli/discovery_command.h"

#include <fmt/format.h>

#include "apps/endpoint/cli/discovery_cache.h"

namespace tarnbeck::cli {

Result<std::string> run_discovery_command(const CommandMatch* sub,
                                          const config::LocationContext& ctx,
                                          const std::string& api_url,
                                          const std::function<void(std::string_view)>& out) {
  if (sub == nullptr) return Error(Errc::kInvalidInput, "No discovery subcommand specified");
  if (sub->name == "refresh") {
    out(fmt::format("Refreshing discovery schema from {}...\n", api_url));
    EP_ASSIGN_OR_RETURN(DiscoverySchema schema, refresh_discovery_cache(ctx, api_url));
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
