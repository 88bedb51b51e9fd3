#include "apps/endpoint/cli/executor/download_records.h"

namespace tarnbeck::cli {

std::vector<std::pair<std::string, std::string>> share_choices(
    const std::vector<nlohmann::json>& shares) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& share : shares) {
    auto text = [&share](const char* key) -> std::string {
      if (!share.is_object()) return {};
      auto it = share.find(key);
      return it != share.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const bool named = share.is_object() && share.contains("name") && share["name"].is_string();
    out.emplace_back(named ? text("name") : "?", "(" + text("localPath") + ")");
  }
  return out;
}

}  // namespace tarnbeck::cli
