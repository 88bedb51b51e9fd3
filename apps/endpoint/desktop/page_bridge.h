// OVERVIEW: what the desktop program says to the page in its window, and which pages it trusts.
//
// The program only evaluates script text in the page (the shell script, then one call of
// window.TarnBeckShell) and tells the web view to load the agent's address; nothing comes back
// from the page except the one message "quit_app", which only the program's own pages and the
// agent's exact origin may send. Every other address opens in the user's browser (http, https,
// mailto, tel) or is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnbeck::desktop {

// The program's own pages, served from memory under this scheme.
inline constexpr char kAppScheme[] = "tarnbeck";
inline constexpr char kAppStartPage[] = "tarnbeck://app/index.html";

// The embedded assets: the start page and the shell script.
std::string_view shell_script();
std::string_view start_page_html();
// The asset served for an address path ("/index.html", "/shell.js"); empty for any other.
std::string_view app_asset(std::string_view path, std::string_view* mime_type);

// |text| as a JSON string literal: quotes and backslashes escaped, \b \f \n \r \t, other control
// characters as \u00xx; everything else (non-ASCII and "/" included) unchanged.
std::string json_string_literal(std::string_view text);

// The shell script, a line feed and window.TarnBeckShell.setStatus(<text>); with |final|,
// setStatus(<text>, true), which also stops the page's spinner.
std::string status_script(std::string_view text, bool final = false);
// The shell script, a line feed and window.TarnBeckShell.showReconnect();
std::string reconnect_script();

// "http://127.0.0.1:<port>" (never "localhost": another local user may listen on "[::1]")
std::string agent_url(std::uint16_t port);

// True for an address of the agent's exact origin "http://127.0.0.1:<port>".
bool is_agent_origin(std::string_view uri, std::uint16_t port);
// True for an address of the program's own pages.
bool is_app_page(std::string_view uri);

enum class NavigationDecision : std::uint8_t {
  kLoadInWindow,   // the program's pages and the agent's origin
  kOpenInBrowser,  // other http, https, mailto and tel addresses
  kRefuse,         // everything else
};
NavigationDecision decide_navigation(std::string_view uri, std::uint16_t port);

// Whether a page at |page_uri| may ask the program to quit.
bool may_send_quit(std::string_view page_uri, std::uint16_t port);

}  // namespace tarnbeck::desktop
