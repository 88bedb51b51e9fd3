#include "apps/endpoint/cli/config/startup_config.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "core/base/utf8.h"
#include "core/config/api_url_check.h"
#include "core/config/endpoint_config.h"
#include "core/config/toml_support.h"

namespace tarnbeck::cli {

namespace {

constexpr std::array<std::string_view, 11> kProgramKeys = {
    "api_url",    "endpoint_token", "local_operator_sid", "user_id",
    "user_token", "user_email",     "endpoint_id",        "endpoint_name",
    "machine_id", "default_org_id", "epk_grant_token"};

// The file's table, or none when it cannot be read or is not UTF-8 TOML.
std::optional<toml::table> read_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buffer).str();
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!is_valid_utf8(text)) return std::nullopt;
  auto table = config::tomlx::parse(text);
  if (!table) return std::nullopt;
  return std::move(*table);
}

}  // namespace

StartupConfig load_startup_config(const std::filesystem::path& path) {
  auto table = read_table(path);
  if (!table) return {};
  for (std::string_view key : kProgramKeys) {
    const toml::node* node = table->get(key);
    if (node != nullptr && !node->is_string()) return {};
  }
  StartupConfig config;
  if (auto url = (*table)["api_url"].value<std::string>()) config.api_url = std::move(*url);
  return config;
}

std::string config_api_base_url(const StartupConfig& config) {
  if (config.api_url && config.api_url->find(kApiHostPlaceholder) == std::string::npos) {
    return *config.api_url;
  }
  return config::kBuiltinApiUrl;
}

std::string resolve_api_base_url(const StartupConfig& config, const config::EnvLookup& env) {
  if (auto from_env = config::env_text(env, "TARNBECK_API_URL")) {
    std::string_view trimmed = config::trim_white_space(*from_env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return config_api_base_url(config);
}

StartupConfigAndApiUrl startup_config_and_api_url(const config::LocationContext& ctx) {
  StartupConfigAndApiUrl startup;
  startup.config = load_startup_config(config::config_path(ctx));
  startup.api_url = resolve_api_base_url(startup.config, ctx.env);
  return startup;
}

std::string api_environment_label(std::string_view url) {
  const auto host_text = [](std::string_view text) {
    if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
      text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, text.find('/'));
    // A query or a user name and password are no part of the host, and are never shown.
    text = text.substr(0, text.find_first_of("?#"));
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
      text.remove_prefix(at + 1);
    }
    // A port: digits after the last colon, at least one ("[::1]" and "host:" stay whole).
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
      const std::string_view port = text.substr(colon + 1);
      if (!port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
        text = text.substr(0, colon);
      }
    }
    return std::string(text);
  };
  const std::string host = host_text(url);
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return "Local development";
  if (host == host_text(config::kBuiltinApiUrl)) return "Production";
  if (host == host_text(kStagingApiUrl)) return "Staging";
  return host;
}

}  // namespace tarnbeck::cli
