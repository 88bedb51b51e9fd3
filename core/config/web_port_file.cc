/*
 * Stores the web port as a small text file and works out which port a reader should use.
 * agent_web_port tries its sources in turn; a published port that cannot be read only moves it on
 * to the next source, so it ends at a default instead of an error.
 */
#include "core/config/web_port_file.h"

#include <charconv>
#include <string>

#include "core/config/endpoint_config.h"
#include "core/config/env.h"
#include "platform/files.h"

namespace tarnbeck::config {

std::filesystem::path web_port_file_path(const std::filesystem::path& config_dir) {
  return config_dir / kWebPortFileName;
}

Result<void> publish_web_port(const std::filesystem::path& config_dir, std::uint16_t port) {
  const std::string text = std::to_string(port) + "\n";
  return platform::write_file_atomically(web_port_file_path(config_dir), text, 0644);
}

Result<std::uint16_t> read_published_web_port(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = web_port_file_path(config_dir);
  EP_ASSIGN_OR_RETURN(std::string text, platform::read_file(path));
  const std::string_view digits = trim_white_space(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first character that is no digit, so "80x" leaves end short of the
  // text, while "65536" fits an unsigned and needs the range test. The empty test comes first
  // because front() needs a character.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > 65535 || digits.front() == '+') {
    return Error(Errc::kCorrupt, "not a port number: " + path.string());
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t agent_web_port(const LocationContext& ctx) {
  const std::filesystem::path dir = config_dir(ctx);
  const bool own_tree = !env_text(ctx.env, "TARNBECK_CONFIG_DIR") && !is_machine_mode(ctx);
  if (own_tree && !has_paired_config(dir)) {
    if (auto published = read_published_web_port(machine_config_dir(ctx))) return *published;
  }
  const std::filesystem::path file = dir / "config.toml";
  if (auto text = platform::read_file(file)) {
    const ConfigDefaults defaults =
        ConfigDefaults::from_env(ctx.env, [] { return false; });  // the bind is not asked for
    if (auto parsed = parse_endpoint_config(*text, defaults)) return parsed->web_port;
    return default_web_port(ctx.env);
  }
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing too. With no entry
  // at all, a port file left in dir is not consulted.
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    if (auto published = read_published_web_port(dir)) return *published;
  }
  return default_web_port(ctx.env);
}

}  // namespace tarnbeck::config
