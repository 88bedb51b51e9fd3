// OVERVIEW: what `tarnbeck` reads before it parses its command line: the program's keys of
// "config.toml" that start-up needs, the cloud API base URL chosen from the environment and that
// file, the label of a cloud environment, and the agent's web port for the local status probe.
//
// Nothing here fails: an unreadable or malformed file reads as one with every key absent, and
// every lookup falls back to a default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/env.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

// The placeholder a packaged build leaves in "api_url" until an installer fills in the host; a
// value holding it counts as not configured.
inline constexpr char kApiHostPlaceholder[] = "__TARNBECK_API_HOST__";

// The program's view of "config.toml" at start-up.
struct StartupConfig {
  std::optional<std::string> api_url;
  bool operator==(const StartupConfig&) const = default;
};

// Reads |path|. The file must be UTF-8 TOML (a leading byte-order mark is skipped); each of the
// program's keys (api_url, endpoint_token, local_operator_sid, user_id, user_token, user_email,
// endpoint_id, endpoint_name, machine_id, default_org_id, epk_grant_token) that is present must
// hold a string. A missing file, one that cannot be read and one that breaks these rules all
// give a StartupConfig with every key absent.
StartupConfig load_startup_config(const std::filesystem::path& path);

// The cloud API base URL for this run, before --api-url: TARNBECK_API_URL trimmed of white space
// when that leaves text; else the configured api_url as written, unless it holds the build
// placeholder; else the built-in URL.
std::string resolve_api_base_url(const StartupConfig& config, const config::EnvLookup& env);

struct StartupConfigAndApiUrl {
  StartupConfig config;
  std::string api_url;
};

// What the router reads before it parses: load_startup_config of the configuration file of
// |ctx|, and resolve_api_base_url of it with the environment of |ctx|.
StartupConfigAndApiUrl startup_config_and_api_url(const config::LocationContext& ctx);

// The configured cloud API base URL alone (the environment is not looked at): api_url unless it
// is absent or holds the build placeholder, else the built-in URL.
std::string config_api_base_url(const StartupConfig& config);

// The staging service's API.
inline constexpr char kStagingApiUrl[] = "https://api-staging.tarnbeck.com";

// A short name of the cloud environment behind |url|: "Local development" for the host
// "localhost", "127.0.0.1" or "[::1]", "Production" for the built-in API host, "Staging" for the
// staging one, otherwise the host itself. The host is what follows "://" (the whole text without
// one) up to the first "/", less a query, a user name and password, and a trailing port; it is
// compared as written, letter case included.
std::string api_environment_label(std::string_view url);

}  // namespace tarnbeck::cli
