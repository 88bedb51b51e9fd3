/*
 * Settles on one configuration path, then tries the port published beside it, the file's own text
 * and the environment, returning at the first that yields a port. Reader errors are dropped during
 * discovery; only a direct caller of the reader sees them.
 */
#include "apps/endpoint/desktop/web_port.h"

#include <toml++/toml.h>

#include "core/config/endpoint_config.h"
#include "core/config/toml_support.h"
#include "core/config/web_port_file.h"
#include "platform/files.h"

namespace tarnbeck::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> machine_config_path(const config::LocationContext& ctx) {
  const fs::path machine = config::machine_config_dir(ctx) / "config.toml";
  std::error_code ec;
  const fs::file_status st = fs::status(machine, ec);
  // Only the status is asked, so a directory or an unreadable file still counts as present.
  if (!ec && st.type() != fs::file_type::not_found) return machine;
  auto root = config::user_config_root(ctx);
  if (!root) return std::nullopt;
  return *root / config::kProductDirName / "config.toml";
}

Result<std::uint16_t> read_config_web_port(std::string_view toml_text) {
  auto doc = config::tomlx::parse(toml_text);
  if (!doc) return std::move(doc).error();
  const toml::node* node = doc->get("web_port");
  if (node == nullptr) return kDefaultWebPort;
  const auto* value = node->as_integer();
  if (value == nullptr) return Error{Errc::kCorrupt, "web_port is not an integer"};
  // Kept at 64 bits until the range is checked: 70000 narrowed first would wrap to 4464 and pass.
  const std::int64_t n = value->get();
  if (n < 0 || n > 65535) return Error{Errc::kCorrupt, "web_port is out of range"};
  return static_cast<std::uint16_t>(n);
}

std::uint16_t discover_agent_web_port(const config::LocationContext& ctx) {
  if (auto path = machine_config_path(ctx)) {
    const fs::path dir = path->parent_path();
    if (auto published = config::read_published_web_port(dir)) return *published;
    if (auto text = platform::read_file(*path)) {
      if (auto port = read_config_web_port(*text)) return *port;
    }
  }
  if (auto v = config::env_text(ctx.env, "TARNBECK_WEB_PORT")) {
    // A variable that is set but malformed ends in the default.
    return config::parse_port_text(*v).value_or(kDefaultWebPort);
  }
  return kDefaultWebPort;
}

}  // namespace tarnbeck::desktop
