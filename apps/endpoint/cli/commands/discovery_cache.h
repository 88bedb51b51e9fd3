// OVERVIEW: the cloud's API schema and its cache "discovery-cache.json" in the configuration
// directory. A run of `tarnbeck` takes the schema from the cache while it is at most 3600 s
// old and was fetched from the same API base URL; otherwise it fetches GET
// "<api>/api/discovery" (no credentials, 10 s) and keeps the old cache when the fetch fails.
//
// The cache is {"fetchedAt": RFC 3339 UTC with "+00:00", "apiUrl", "schema"}, two-space
// indented, written atomically. A cache that cannot be read counts as none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/cli/commands/discovery_schema.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct CacheFile {
  std::string fetched_at;
  std::string api_url;
  DiscoverySchema schema;
  bool operator==(const CacheFile&) const = default;
};
EP_RECORD(CacheFile, EP_FIELD(fetched_at, "fetchedAt"), EP_FIELD(api_url, "apiUrl"),
          EP_FIELD(schema, "schema"));

inline constexpr char kDiscoveryLogTarget[] = "tarnbeck::discovery::cache";

std::filesystem::path discovery_cache_path(const config::LocationContext& ctx);

// Errors: "Failed to connect to <url>", "Discovery API returned status <n reason>: <body>",
// "Failed to parse discovery schema" (the reader's text beneath).
Result<DiscoverySchema> refresh_discovery(std::string_view api_url);

std::optional<CacheFile> load_discovery_cache(const config::LocationContext& ctx);
Result<void> save_discovery_cache(const config::LocationContext& ctx, std::string_view api_url,
                                  const DiscoverySchema& schema, WallTime now);
// More than 3600 whole seconds since fetchedAt (a time that does not parse counts as now).
bool discovery_cache_is_stale(const CacheFile& cache, WallTime now);

// True for a name the command line can take from the schema as a command, option or parameter
// name: an ASCII letter or digit, then ASCII letters, digits, "-", "_" or ".". Anything else
// (white space, "=", ":", braces, quotes, "$", "(", control characters) could stop the
// command-line parser or mean something to a shell that completes it.
bool is_usable_schema_name(std::string_view name);

// |schema| without what the command line cannot use: a resource, subresource or method whose
// name is not usable, a subresource whose parent parameter is neither "_none" nor usable, a
// method with a positional or parameter name or a flag that is not usable; a short name whose
// first character after its leading "-" is not an ASCII letter or digit is dropped from its
// parameter. |skipped|
// gets a line for each, naming it by its path ("resource method").
DiscoverySchema usable_schema(DiscoverySchema schema, std::vector<std::string>& skipped);

// The cached-or-refreshed schema, reduced to what the command line can use (usable_schema; one
// warning names what was left out). Errors: the fetch's, only when no cache could be read.
Result<DiscoverySchema> get_discovery_schema(const config::LocationContext& ctx,
                                             std::string_view api_url);
// Fetch and save; either failure is returned.
Result<DiscoverySchema> refresh_discovery_cache(const config::LocationContext& ctx,
                                                std::string_view api_url);

// The written form: two-space indentation, no final line break.
std::string serialize_discovery_schema(const DiscoverySchema& schema);
std::string serialize_cache_file(const CacheFile& cache);
// "2026-01-02T03:04:05.250+00:00" with the fewest of 0, 3, 6 or 9 fraction digits.
std::string format_fetched_at(WallTime now);

}  // namespace tarnbeck::cli
