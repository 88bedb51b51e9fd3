#include "apps/endpoint/agent/desktop_launch.h"

#include <fmt/format.h>

#include "apps/endpoint/agent/console.h"
#include "apps/endpoint/agent/first_pair.h"
#include "platform/process.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool machine_mode_set(const config::EnvLookup& env) {
  auto v = config::env_text(env, "TARNBECK_MACHINE_MODE");
  if (!v) return false;
  const std::string_view t = config::trim_white_space(*v);
  return t == "1" || t == "on" || t == "yes" || t == "true" || t == "TRUE";
}

}  // namespace

std::string setup_page_url(std::string_view bind, std::uint16_t port,
                           const std::optional<std::string>& token) {
  const std::string host = is_loopback_bind(bind) ? std::string("localhost") : std::string(bind);
  std::string url = fmt::format("http://{}:{}", host, port);
  if (token && !token->empty()) url += "#setup_token=" + percent_encode(*token);
  return url;
}

std::optional<fs::path> desktop_program_path(const config::EnvLookup& env) {
  auto data = config::env_text(env, "XDG_DATA_HOME");
  if (data && fs::path(*data).is_absolute())
    return fs::path(*data) / "TarnBeck" / "tarnbeck-desktop";
  auto home = config::env_text(env, "HOME");
  if (home && !home->empty()) {
    return fs::path(*home) / ".local" / "share" / "TarnBeck" / "tarnbeck-desktop";
  }
  return std::nullopt;
}

void launch_desktop_app(const std::string& api_url, std::string_view bind, std::uint16_t port,
                        const std::optional<std::string>& generated_token,
                        const config::EnvLookup& env) {
  if (machine_mode_set(env)) {
    // Under the supervisor standard output ends up in its log file, so the setup token stays
    // out of this line; pairing then goes through `tarnbeck pair` or a configured token.
    print_line(fmt::format("Open {} in your browser to sign in.",
                           setup_page_url(bind, port, std::nullopt)));
    return;
  }
  const std::string url = setup_page_url(bind, port, generated_token);
  if (auto desktop = desktop_program_path(env)) {
    std::error_code ec;
    if (!fs::exists(*desktop, ec)) {
      print_line("Installing desktop app...");
      const auto cli = config::env_text(env, "TARNBECK_CLI_PATH").value_or("tarnbeck");
      platform::SpawnOptions install;
      install.wait = true;
      install.env = {{"TARNBECK_API_URL", api_url}};
      auto rc = platform::spawn_process(cli, {"gui", "install"}, install);
      if (rc && *rc != 0) print_line("Desktop app install failed. Falling back to browser.");
    }
    if (fs::exists(*desktop, ec)) {
      print_line("Opening TarnBeck desktop app...");
      platform::SpawnOptions detached;
      detached.new_session = true;
      (void)platform::spawn_process(*desktop, {}, detached);
      return;
    }
  }
  print_line(fmt::format("Open {} in your browser to sign in.", url));
  platform::SpawnOptions browser;
  browser.wait = true;
  (void)platform::spawn_process("xdg-open", {url}, browser);
}

}  // namespace tarnbeck::agent
