// OVERVIEW: the "data" of GET "/api/device-info" on both local HTTP servers: host facts and the
// pairing facts of "config.toml", as a JSON object whose keys come out in ascending byte order
// ("bound", "cloudAppUrl", "endpointName", "hostname", "model", "orgName", "platform",
// "platformVersion", "storageInfo").
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tarnbeck::agent::web {

// Reads "config.toml" at |config_path| (the defaults when it is missing or unreadable) and the
// machine's facts. Blocking: file reads. Never fails.
nlohmann::json device_info_data(const std::filesystem::path& config_path, std::string_view api_url);

}  // namespace tarnbeck::agent::web
