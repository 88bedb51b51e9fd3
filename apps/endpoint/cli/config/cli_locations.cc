/*
 * Picks the program's folders from the environment in a fixed order: TARNBECK_CONFIG_DIR first,
 * then the machine directory in machine mode, then the user's product folder. state_dir and ui_dir
 * must keep the same order, or the two would point into different installations. web_port_of
 * touches no file; it judges a text the caller has already read.
 */
#include "apps/endpoint/cli/config/cli_locations.h"

#include "core/base/utf8.h"
#include "core/config/endpoint_config.h"
#include "core/config/toml_support.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace fs = std::filesystem;

namespace {

// The last choice of both state_dir and ui_dir, so an unknown home gives the same error from
// either.
Result<fs::path> user_product_dir(const config::LocationContext& ctx) {
  auto root = config::user_config_root(ctx);
  if (!root) {
    return Error(Errc::kNotFound,
                 "no home folder is known for the configuration; set TARNBECK_CONFIG_DIR");
  }
  return *root / config::kProductDirName;
}

}  // namespace

Result<fs::path> state_dir(const config::LocationContext& ctx) {
  if (auto v = config::env_text(ctx.env, "TARNBECK_CONFIG_DIR")) return fs::path(*v);
  if (config::is_machine_mode(ctx)) return config::machine_config_dir(ctx);
  return user_product_dir(ctx);
}

Result<fs::path> ui_dir(const config::LocationContext& ctx) {
  if (auto v = config::env_text(ctx.env, "TARNBECK_CONFIG_DIR")) {
    return fs::path(*v) / ".config" / config::kProductDirName / "ui";
  }
  if (config::is_machine_mode(ctx)) return config::machine_config_dir(ctx) / "ui";
  EP_ASSIGN_OR_RETURN(fs::path dir, user_product_dir(ctx));
  return dir / "ui";
}

fs::path agent_config_path(const config::LocationContext& ctx) {
  fs::path parent = config::config_path(ctx).parent_path();
  return parent.empty() ? fs::path("config.toml") : parent / "config.toml";
}

// Works on a copy because the byte-order mark is cut off before parsing.
std::optional<std::uint16_t> web_port_of(std::string_view raw) {
  std::string text(raw);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  if (!is_valid_utf8(text)) return std::nullopt;
  auto table = config::tomlx::parse(text);
  if (!table) return std::nullopt;
  const toml::node* node = table->get("web_port");
  if (node == nullptr) return 9090;
  // value_exact does no conversion: 8080 passes, while 8080.0 and "8080" give none instead of the
  // default.
  auto port = node->value_exact<std::int64_t>();
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace tarnbeck::cli
