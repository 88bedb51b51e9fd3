// OVERVIEW: the layers of the local HTTP server: the cross-origin layer, the Host guard against
// DNS rebinding, and the layer that closes the connection after every answer.
//
// Layer order, outermost first: Host guard, cross-origin layer, then
// whatever the router's owner puts inside (the setup server adds connection_close). A request
// the Host guard refuses therefore carries no cross-origin headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/agent/web/http_types.h"
#include "core/config/env.h"

namespace tarnbeck::agent::web {

// The cloud web application's own origins ("https://" + host, compared byte for byte). A
// setting: TARNBECK_CLOUD_APP_ORIGINS (comma-separated) replaces the built-in three.
inline constexpr const char* kBuiltinCloudAppOrigins[] = {
    "https://app.tarnbeck.com", "https://app-staging.tarnbeck.com", "https://app.tarnbeck.io"};
std::vector<std::string> cloud_app_origins(const config::EnvLookup& env);

// True when |origin| is the agent's own, byte for byte: "http://" + host + ":" + port of |local|
// (the address and port the connection reached; no ":port" for port 80), where host is that
// address (IPv6 in brackets, an IPv4-mapped address as IPv4). "localhost" is never the agent's:
// browsers try "[::1]" for it first, where any local user may listen, so a page of that origin
// may be another user's.
bool is_own_origin(std::string_view origin, const boost::asio::ip::tcp::endpoint& local);

struct CorsPolicy {
  std::vector<std::string> methods;          // preflight Access-Control-Allow-Methods
  std::vector<std::string> request_headers;  // preflight Access-Control-Allow-Headers
  std::vector<std::string> cloud_origins;    // allowed besides the agent's own origin
  // The agent's own host names (web_allowed_hosts: a reverse proxy, or the machine's name on
  // the network): an origin whose authority is the request's Host, when that Host is one of
  // these, is the agent's own.
  std::vector<std::string> proxy_hosts;
};

// An Origin value (visible ASCII and tab only, else empty) is allowed when it is the agent's
// own origin for a connection that reached |local| (or that of a reverse proxy, see
// CorsPolicy), or one of the policy's cloud origins.
bool cors_origin_allowed(std::string_view origin, const boost::asio::ip::tcp::endpoint& local,
                         std::optional<std::string_view> host_header, const CorsPolicy& policy);

// Every answer gets "Vary: origin, access-control-request-method, access-control-request-headers"
// and "Access-Control-Allow-Credentials: true", and "Access-Control-Allow-Origin" (the request's
// origin) when the origin is allowed. Every OPTIONS request is a preflight answered here with 200,
// an empty body and the allowed methods and headers; it never reaches |inner|. A request that
// can change state (any method but GET, HEAD and OPTIONS) carrying an Origin header that is not
// allowed is refused here with 403 {"error":"Cross-origin request refused","success":false}:
// browsers always name the page's origin on such requests, so a page of another origin (another
// local port included) cannot drive the routes; programs that send no Origin are not affected.
Layer cors_layer(CorsPolicy policy);

// "scheme://authority" of an absolute http or https URL, or empty for anything else.
std::string_view origin_of_url(std::string_view url);

// |inner| for a GET route that changes state (a sign-in step), which browsers send without
// Origin on a navigation: a request a browser marks as coming from another site (Sec-Fetch-Site
// "cross-site" or "same-site") or from a page it names in Origin or Referer is refused with 403
// {"error":"Cross-origin request refused","success":false} unless that page (Origin, else the
// Referer's origin) is allowed by |policy| as cors_origin_allowed decides. Requests that name
// no page (programs, a typed address) pass.
Service same_site_only(CorsPolicy policy, Service inner);

// A request's own proof that this agent sent the browser (a sign-in state it issued, say).
using RequestProof = std::function<boost::asio::awaitable<bool>(RequestContext&)>;

// As same_site_only, except that a request marked as coming from another site that names no
// page at all (a site whose pages send no Referer) passes when |proof| holds for it. A request
// that names a page the policy does not allow is refused whatever it carries.
Service same_site_only(CorsPolicy policy, Service inner, RequestProof proof);

// Sets "Connection: close" on every answer that comes back from |inner|.
Layer connection_close();

// True when |host| (trimmed) names a loopback host: "[x]..." with x "::1"; else the text with a
// ":digits" port removed is "localhost" or "127.0.0.1" (case-sensitive).
bool is_loopback_host(std::string_view host);

// True when the guard admits a request with this Host header value (none: absent).
bool host_admitted(std::optional<std::string_view> host_header,
                   const std::vector<std::string>& allowed_hosts);

// The Host guard, on every bind: a page under a name that some site points at this machine
// must not read or drive the agent from a browser on this machine. Requests from another
// machine (PeerAccount::kRemote) pass whatever their Host: their sessions need the secret too,
// and a LAN bind is reached under whatever name the network gives it. From this machine, admitted:
// what host_admitted admits, the machine's own names (its host name and the first label of it;
// any case, a final dot ignored; not the label under ".local", which any host of the network
// can answer for, unless web_allowed_hosts names it) and its own addresses (the one the
// connection reached, or an address of one of its interfaces), with or without a port.
// Refused requests get bad_host() (403) and the
// warning "[WebServer] Rejected request with non-local Host "<host>" (DNS-rebinding guard;
// allow via web_allowed_hosts in config.toml if this is your reverse proxy)".
Layer host_guard(std::vector<std::string> allowed_hosts);

// TARNBECK_WEB_ALLOWED_HOSTS split at "," (trimmed, empty pieces dropped) when set; otherwise
// the "web_allowed_hosts" of the configuration at |config_path| (empty when it cannot be read).
std::vector<std::string> web_allowed_hosts(const config::EnvLookup& env,
                                           const std::filesystem::path& config_path);

// Applies |layers| to |service|, the last layer outermost.
Service apply_layers(Service service, const std::vector<Layer>& layers);

// The header value that asks a browser to drop what pages of this origin cached and stored
// (service workers included).
inline constexpr char kClearSiteDataValue[] = "\"cache\", \"storage\"";
// The header value that asks a browser to drop every cookie of the host.
inline constexpr char kClearCookiesValue[] = "\"cookies\"";
// Adds |types| to |res|'s "Clear-Site-Data" header (after those it names already).
void add_clear_site_data(Response& res, std::string_view types);
// Adds "cache" and "storage" to the "Clear-Site-Data" header of every answer while |active| is
// true.
Layer clear_site_data_layer(std::function<bool()> active);

}  // namespace tarnbeck::agent::web
