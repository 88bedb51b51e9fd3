#include "apps/endpoint/desktop/page_bridge.h"

#include <fmt/format.h>

#include "core/codec/json_text.h"

namespace tarnbeck::desktop {

namespace {

bool starts_with_origin(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string_view scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return uri.substr(0, colon);
}

}  // namespace

std::string_view app_asset(std::string_view path, std::string_view* mime_type) {
  if (path == "/" || path == "/index.html") {
    if (mime_type) *mime_type = "text/html";
    return start_page_html();
  }
  if (path == "/shell.js") {
    if (mime_type) *mime_type = "text/javascript";
    return shell_script();
  }
  return {};
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  codec::append_json_string(out, text);
  return out;
}

std::string status_script(std::string_view text, bool final) {
  return fmt::format("{}\nwindow.TarnBeckShell.setStatus({}{});", shell_script(),
                     json_string_literal(text), final ? ", true" : "");
}

std::string reconnect_script() {
  return fmt::format("{}\nwindow.TarnBeckShell.showReconnect();", shell_script());
}

std::string agent_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

bool is_agent_origin(std::string_view uri, std::uint16_t port) {
  return starts_with_origin(uri, agent_url(port));
}

bool is_app_page(std::string_view uri) {
  return starts_with_origin(uri, std::string(kAppScheme) + "://app");
}

NavigationDecision decide_navigation(std::string_view uri, std::uint16_t port) {
  if (is_app_page(uri) || is_agent_origin(uri, port)) return NavigationDecision::kLoadInWindow;
  const std::string_view scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    return NavigationDecision::kOpenInBrowser;
  }
  if (scheme == "about" && uri == "about:blank") return NavigationDecision::kLoadInWindow;
  return NavigationDecision::kRefuse;
}

bool may_send_quit(std::string_view page_uri, std::uint16_t port) {
  return is_app_page(page_uri) || is_agent_origin(page_uri, port);
}

}  // namespace tarnbeck::desktop
