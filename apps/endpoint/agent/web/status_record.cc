/*
 * Supplies values for the status record: a fixed capability list, a URL derived by text
 * replacement, and a build read from disk at each call.
 */
#include "apps/endpoint/agent/web/status_record.h"

#include "core/config/env.h"
#include "platform/files.h"

namespace tarnbeck::agent::web {

std::vector<std::string> web_capabilities() {
  return {"web_ui", "shares", "transfers", "filesystem_browse"};
}

namespace {
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps past the inserted text so it is not searched again. |from| must not be empty, or find
    // would match every time and the loop would not end.
    pos += to.size();
  }
  return s;
}
}  // namespace

std::string cloud_app_url(std::string_view api_url) {
  return replace_all(replace_all(std::string(api_url), "://api.", "://app."), "://api-", "://app-");
}

std::optional<std::string> installed_ui_build(const std::filesystem::path& ui_dir) {
  auto text = platform::read_file(ui_dir / ".build");
  if (!text || !config::is_valid_utf8(*text)) return std::nullopt;
  return std::string(config::trim_white_space(*text));
}

}  // namespace tarnbeck::agent::web
