/*
 * Brings the user to the sign-in page after setup, through the desktop app or else the browser,
 * and keeps the setup token out of printed text and process arguments. The token is first written
 * to a private file. In machine mode only the address and the place of that file are printed.
 * Otherwise the desktop app is started, after an attempt to install it if it is missing, and
 * failing that the browser opens a private page that forwards to the address with the token. Both
 * files stay on disk until remove_setup_files is called.
 */
#include "apps/endpoint/agent/desktop_launch.h"

#include <fmt/format.h>

#include "apps/endpoint/agent/console.h"
#include "apps/endpoint/agent/first_pair.h"
#include "core/config/desktop_install_dir.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tarnbeck::agent {

namespace fs = std::filesystem;

namespace {

// Keeps the unreserved URL characters and writes every other byte as "%" and two hex digits: "a b"
// becomes "a%20b". The loop variable is unsigned so that bytes from 0x80 up format as two digits
// and not as negative numbers.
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

// "&", "<", ">" and quotes as character references, for text inside an HTML attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The text is walked once, so the "&" of a reference just added is not escaped again.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes an owner-only file; false (with a warning line) when it cannot.
bool write_private_file(const fs::path& path, std::string_view text) {
  if (auto written = platform::write_file_atomically(path, text, 0600); !written) {
    print_err_line(
        fmt::format("Warning: could not write {}: {}", path.string(), written.error().to_string()));
    return false;
  }
  return true;
}

}  // namespace

fs::path setup_token_file_path(const fs::path& config_dir) { return config_dir / "setup-token"; }

fs::path setup_page_file_path(const fs::path& config_dir) { return config_dir / "setup-page.html"; }

void remove_setup_files(const fs::path& config_dir) {
  // Both files are tried, even if removing the first one fails.
  for (const fs::path& path :
       {setup_token_file_path(config_dir), setup_page_file_path(config_dir)}) {
    std::error_code ec;
    // For a file that does not exist fs::remove returns false and leaves |ec| clear, so only a
    // real failure reaches the warning.
    if (fs::remove(path, ec) || !ec) continue;
    print_line(fmt::format("Warning: failed to remove {}: {}", path.string(), ec.message()));
  }
}

std::string setup_redirect_page(std::string_view url) {
  // The address goes into two quoted attributes, so it is escaped once here and used for both the
  // automatic forward and the link.
  const std::string target = html_escape(url);
  return fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>TarnBeck sign-in</title></head>\n"
      "<body><a href=\"{0}\">Continue to TarnBeck sign-in</a></body></html>\n",
      target);
}

std::string setup_page_url(std::string_view bind, std::uint16_t port,
                           const std::optional<std::string>& token) {
  // The address the agent listens on, never "localhost": browsers try "[::1]" for it first,
  // where any local user may listen, and the setup token would go to them.
  std::string host(bind);
  if (is_loopback_bind(bind)) {
    // Any loopback form is reduced to one literal address; a colon tells IPv6 from IPv4.
    host = bind.find(':') != std::string_view::npos ? "[::1]" : "127.0.0.1";
  } else if (bind.find(':') != std::string_view::npos) {
    host = "[" + host + "]";  // an IPv6 address in a URL
  }
  std::string url = fmt::format("http://{}:{}", host, port);
  if (token && !token->empty()) url += "#setup_token=" + percent_encode(*token);
  return url;
}

// Only builds the path; whether the program exists is for the caller to check.
std::optional<fs::path> desktop_program_path(const config::EnvLookup& env) {
  auto dir = config::desktop_install_dir(env);
  if (!dir) return std::nullopt;
  return *dir / "tarnbeck-desktop";
}

void launch_desktop_app(const std::string& api_url, std::string_view bind, std::uint16_t port,
                        const std::optional<std::string>& generated_token,
                        const fs::path& config_dir, bool machine_mode,
                        const config::EnvLookup& env) {
  const std::string plain_url = setup_page_url(bind, port, std::nullopt);
  std::optional<fs::path> token_file;
  if (generated_token && !generated_token->empty()) {
    const fs::path path = setup_token_file_path(config_dir);
    // Set only after a successful write, so later messages never name a file that could not be
    // written.
    if (write_private_file(path, *generated_token + "\n")) token_file = path;
  }
  if (machine_mode) {
    // Standard output ends up in the supervisor's log file: the address, and where an
    // administrator finds the token; never the token itself.
    print_line(fmt::format("Open {} in your browser to sign in.", plain_url));
    if (token_file) {
      print_line(fmt::format("The setup token is in {}.", token_file->string()));
    }
    return;
  }
  if (auto desktop = desktop_program_path(env)) {
    std::error_code ec;
    // The overload with |ec| does not throw; an error counts as not there.
    if (!fs::exists(*desktop, ec)) {
      print_line("Installing desktop app...");
      const auto cli = config::env_text(env, "TARNBECK_CLI_PATH").value_or("tarnbeck");
      platform::SpawnOptions install;
      install.wait = true;
      install.env = {{"TARNBECK_API_URL", api_url}};
      auto rc = platform::spawn_process(cli, {"gui", "install"}, install);
      if (rc && *rc != 0) print_line("Desktop app install failed. Falling back to browser.");
    }
    // Looks on disk again instead of relying on the exit code, so the app starts whenever the
    // program is present.
    if (fs::exists(*desktop, ec)) {
      print_line("Opening TarnBeck desktop app...");
      platform::SpawnOptions detached;
      // The app gets a session of its own and is not waited for, so it does not hang on this
      // terminal.
      detached.new_session = true;
      (void)platform::spawn_process(*desktop, {}, detached);
      return;
    }
  }
  print_line(fmt::format("Open {} in your browser to sign in.", plain_url));
  // With a token the browser opens an owner-only page that forwards to the address with the
  // token, so the token is in no process's arguments.
  std::string target = plain_url;
  if (token_file) {
    print_line(fmt::format("The setup token is in {}.", token_file->string()));
    const fs::path page = setup_page_file_path(config_dir);
    const std::string url = setup_page_url(bind, port, generated_token);
    // Without the page the browser is not opened at all; the address and the token file have
    // already been printed, so the user can still sign in by hand.
    if (!write_private_file(page, setup_redirect_page(url))) return;
    target = page.string();
  }
  platform::SpawnOptions browser;
  browser.wait = true;
  (void)platform::spawn_process("xdg-open", {target}, browser);
}

}  // namespace tarnbeck::agent
