#include "apps/endpoint/cli/commands/discovery_cache.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "apps/endpoint/cli/commands/router.h"
#include "apps/endpoint/cli/config/cli_config.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/rfc3339.h"
#include "core/base/utf8.h"
#include "core/cloud/api_response.h"
#include "core/cloud/http_client.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

boost::asio::awaitable<void> fetch(std::shared_ptr<cloud::HttpClient> client,
                                   cloud::HttpRequest request,
                                   std::optional<cloud::HttpOutcome>* out) {
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  *out = std::move(outcome);
}

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string stripped_dashes(std::string_view text) {
  while (text.starts_with('-')) text.remove_prefix(1);
  return std::string(text);
}

// Removes from |methods| each method the command line cannot use, naming it (after |prefix|)
// in |skipped|, and drops each short name it cannot use.
void drop_unusable_methods(std::map<std::string, MethodDef>& methods, const std::string& prefix,
                           std::vector<std::string>& skipped) {
  for (auto it = methods.begin(); it != methods.end();) {
    MethodDef& method = it->second;
    bool usable = is_usable_schema_name(it->first);
    for (const std::string& pos : method.positional) usable = usable && is_usable_schema_name(pos);
    for (auto& [name, param] : method.params) {
      usable = usable && is_usable_schema_name(name) &&
               (!param.flag || is_usable_schema_name(stripped_dashes(*param.flag)));
      if (param.short_name) {
        const std::string s = stripped_dashes(*param.short_name);
        // The short option is the first character after the dashes ("-sx" gives -s).
        if (!s.empty() && !ascii_alnum(s[0])) {
          skipped.push_back(fmt::format("{}{} --{} -{}", prefix, it->first, name, s));
          param.short_name.reset();
        }
      }
    }
    if (usable) {
      ++it;
      continue;
    }
    skipped.push_back(prefix + it->first);
    it = methods.erase(it);
  }
}

}  // namespace

bool is_usable_schema_name(std::string_view name) {
  if (name.empty() || !ascii_alnum(name.front())) return false;
  for (char c : name) {
    if (!ascii_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

DiscoverySchema usable_schema(DiscoverySchema schema, std::vector<std::string>& skipped) {
  for (auto it = schema.resources.begin(); it != schema.resources.end();) {
    if (!is_usable_schema_name(it->first)) {
      skipped.push_back(it->first);
      it = schema.resources.erase(it);
      continue;
    }
    ResourceDef& resource = it->second;
    const std::string prefix = it->first + " ";
    drop_unusable_methods(resource.methods, prefix, skipped);
    for (auto sub = resource.subresources.begin(); sub != resource.subresources.end();) {
      const bool usable =
          is_usable_schema_name(sub->first) &&
          (sub->second.parent_param == "_none" || is_usable_schema_name(sub->second.parent_param));
      if (!usable) {
        skipped.push_back(prefix + sub->first);
        sub = resource.subresources.erase(sub);
        continue;
      }
      drop_unusable_methods(sub->second.methods, prefix + sub->first + " ", skipped);
      ++sub;
    }
    ++it;
  }
  return schema;
}

fs::path discovery_cache_path(const config::LocationContext& ctx) {
  return config::config_dir(ctx) / "discovery-cache.json";
}

std::string format_fetched_at(WallTime now) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
      1000000000;
  FractionDigits digits = FractionDigits::kNanos;
  if (ns == 0) {
    digits = FractionDigits::kSeconds;
  } else if (ns % 1000000 == 0) {
    digits = FractionDigits::kMillis;
  } else if (ns % 1000 == 0) {
    digits = FractionDigits::kMicros;
  }
  return format_rfc3339(now, digits, UtcSuffix::kPlusZero);
}

std::string serialize_discovery_schema(const DiscoverySchema& schema) {
  return codec::write_pretty(schema);
}

std::string serialize_cache_file(const CacheFile& cache) { return codec::write_pretty(cache); }

Result<DiscoverySchema> refresh_discovery(std::string_view api_url) {
  const std::string url = std::string(api_url) + "/api/discovery";
  EP_LOG_DEBUG(kDiscoveryLogTarget, "Fetching discovery schema from {}", url_for_log(url));
  cloud::HttpClientOptions options;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  options.request_timeout = std::chrono::seconds(10);
  options.connect_timeout = std::chrono::seconds(10);
  auto client = cloud::HttpClient::create(options);
  if (!client) return std::move(client).error().wrap(fmt::format("Failed to connect to {}", url));
  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = url;
  std::optional<cloud::HttpOutcome> outcome;
  {
    boost::asio::io_context io;
    spawn_detached(io.get_executor(), fetch(*client, std::move(request), &outcome), "discovery");
    io.run();
  }
  if (!outcome || !*outcome) {
    if (outcome && !*outcome && outcome->error().in_body) {
      return Error(Errc::kCorrupt, outcome->error().to_string())
          .wrap("Failed to parse discovery schema");
    }
    std::string cause = outcome ? outcome->error().to_string() : "no answer";
    return Error(Errc::kUnavailable, std::move(cause))
        .wrap(fmt::format("Failed to connect to {}", url));
  }
  const cloud::HttpResponse& answer = **outcome;
  if (answer.status < 200 || answer.status > 299) {
    const std::string reason = cloud::status_with_standard_reason(answer.status);
    return Error(Errc::kProtocol, fmt::format("Discovery API returned status {}: {}", reason,
                                              utf8_lossy(answer.body)));
  }
  auto schema = codec::read<DiscoverySchema>(answer.body);
  if (!schema) return std::move(schema).error().wrap("Failed to parse discovery schema");
  return schema;
}

std::optional<CacheFile> load_discovery_cache(const config::LocationContext& ctx) {
  auto text = platform::read_file(discovery_cache_path(ctx));
  if (!text) return std::nullopt;
  auto cache = codec::read<CacheFile>(*text);
  if (!cache) return std::nullopt;
  return std::move(*cache);
}

Result<void> save_discovery_cache(const config::LocationContext& ctx, std::string_view api_url,
                                  const DiscoverySchema& schema, WallTime now) {
  const fs::path path = discovery_cache_path(ctx);
  if (auto dir = path.parent_path(); !dir.empty()) EP_TRY(platform::ensure_directory(dir, 0700));
  CacheFile cache{format_fetched_at(now), std::string(api_url), schema};
  EP_TRY(platform::write_file_atomically(path, serialize_cache_file(cache), 0600));
  EP_LOG_DEBUG(kDiscoveryLogTarget, "Discovery cache saved to {}", path.string());
  return ok();
}

bool discovery_cache_is_stale(const CacheFile& cache, WallTime now) {
  // The date and the time may also stand apart by a blank.
  std::string fetched_at = cache.fetched_at;
  if (fetched_at.size() > 10 && fetched_at[10] == ' ') fetched_at[10] = 'T';
  auto fetched = parse_rfc3339(fetched_at);
  const WallTime at = fetched ? *fetched : now;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
  return age > 3600;
}

namespace {

Result<DiscoverySchema> cached_or_fetched_schema(const config::LocationContext& ctx,
                                                 std::string_view api_url) {
  const WallTime now = std::chrono::system_clock::now();
  auto cache = load_discovery_cache(ctx);
  if (cache && cache->api_url == api_url && !discovery_cache_is_stale(*cache, now)) {
    EP_LOG_DEBUG(kDiscoveryLogTarget, "Using cached discovery schema (fresh)");
    return std::move(cache->schema);
  }
  if (cache) EP_LOG_DEBUG(kDiscoveryLogTarget, "Discovery cache is stale, refreshing...");
  auto fetched = refresh_discovery(api_url);
  if (!fetched) {
    if (!cache) return fetched;
    EP_LOG_WARN(kDiscoveryLogTarget, "Failed to refresh discovery schema: {}. Using stale cache.",
                outer_message(fetched.error()));
    return std::move(cache->schema);
  }
  if (auto saved = save_discovery_cache(ctx, api_url, *fetched, now); !saved) {
    EP_LOG_WARN(kDiscoveryLogTarget, "Failed to save discovery cache: {}",
                outer_message(saved.error()));
  }
  return fetched;
}

}  // namespace

Result<DiscoverySchema> get_discovery_schema(const config::LocationContext& ctx,
                                             std::string_view api_url) {
  EP_ASSIGN_OR_RETURN(DiscoverySchema schema, cached_or_fetched_schema(ctx, api_url));
  std::vector<std::string> skipped;
  DiscoverySchema usable = usable_schema(std::move(schema), skipped);
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) {
      names += fmt::format("{}{:?}", names.empty() ? "" : ", ", name);
    }
    EP_LOG_WARN(kDiscoveryLogTarget,
                "Skipped {} API schema entries whose names the command line cannot use: {}",
                skipped.size(), names);
  }
  return usable;
}

Result<DiscoverySchema> refresh_discovery_cache(const config::LocationContext& ctx,
                                                std::string_view api_url) {
  EP_ASSIGN_OR_RETURN(DiscoverySchema schema, refresh_discovery(api_url));
  EP_TRY(save_discovery_cache(ctx, api_url, schema, std::chrono::system_clock::now()));
  return schema;
}

}  // namespace tarnbeck::cli
