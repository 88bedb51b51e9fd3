#include "core/config/web_port_file.h"

#include <charconv>
#include <string>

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
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value > 65535 || digits.front() == '+') {
    return Error(Errc::kCorrupt, "not a port number: " + path.string());
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarnbeck::config
