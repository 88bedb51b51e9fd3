/*
 * Wraps services in request filters. A layer takes a service and returns another one, which either
 * awaits the inner service or answers by itself; some also change the inner answer on its way out.
 * The cross-origin layer and same_site_only both rest on cors_origin_allowed, while the Host guard
 * combines host_admitted with the machine's own names and addresses. Policies and host lists are
 * built once, then shared as const objects by the requests that follow.
 */
#include "apps/endpoint/agent/web/layers.h"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>

#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "core/base/ascii.h"
#include "core/base/log.h"
#include "core/config/config_store.h"
#include "platform/machine_facts.h"
#include "platform/net_interfaces.h"

namespace tarnbeck::agent::web {

namespace asio = boost::asio;

namespace {

constexpr char kLog[] = "tarnbeck_agent::web_server";

// The empty text passes, so callers that need a value test for emptiness themselves.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ',';
    out += i;
  }
  return out;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Trimming comes before the empty test, so " a, ,b" gives "a" and "b". When no comma is left,
    // substr takes the whole rest and the loop ends after it.
    std::string_view piece = config::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The text in double quotes with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 32 || c == 127) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Lists the methods that do not change state, so a verb Beast does not recognize counts as
// changing it.
bool changes_state(http::verb method) {
  return method != http::verb::get && method != http::verb::head && method != http::verb::options;
}

// The policy and the service are taken by value so that the coroutine's frame owns them across
// suspension. The context is a reference and must outlive the awaited call.
asio::awaitable<Response> run_cors(std::shared_ptr<const CorsPolicy> policy, Service inner,
                                   RequestContext& ctx) {
  const std::optional<std::string_view> origin_header = ctx.header("origin");
  std::string origin(origin_header.value_or(""));
  // An unprintable origin is treated as empty and so not allowed. The refusal below tests whether
  // the header was present, so a POST with an empty or unprintable Origin is still refused.
  if (!visible_ascii_or_tab(origin)) origin.clear();
  const bool allowed =
      !origin.empty() && cors_origin_allowed(origin, ctx.local, ctx.header("host"), *policy);
  Response res;
  if (ctx.request.method() == http::verb::options) {
    // A preflight gets 200 whatever its origin. The browser learns the decision from
    // Access-Control-Allow-Origin, which is added further down for an allowed origin.
    res = make_response(http::status::ok, ctx.request.version());
    res.set(http::field::access_control_allow_methods, join(policy->methods));
    res.set(http::field::access_control_allow_headers, join(policy->request_headers));
    res.prepare_payload();
  } else if (origin_header && !allowed && changes_state(ctx.request.method())) {
    EP_LOG_WARN(kLog, "[WebServer] Refused a {} {} from origin {}",
                std::string(ctx.request.method_string()), debug_quoted(ctx.path()),
                debug_quoted(origin));
    res = make_response(http::status::forbidden, ctx.request.version());
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"error":"Cross-origin request refused","success":false})";
    res.prepare_payload();
  } else {
    // A GET from an origin that is not allowed still runs. What keeps the page from reading the
    // answer is the absent Access-Control-Allow-Origin header.
    res = co_await inner(ctx);
  }
  // Set after all three branches, so refusals carry it too, and it replaces a Vary from the inner
  // service. It keeps a cache from handing one origin's answer to another.
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
  res.set(http::field::access_control_allow_credentials, "true");
  if (allowed) res.set(http::field::access_control_allow_origin, origin);
  co_return res;
}

// The three outcomes of page_verdict. kOtherSiteNoPage is kept apart from kForeign because a proof
// can admit the former but not the latter.
enum class PageVerdict {
  kAllowed,
  kOtherSiteNoPage,  // marked as from another site, naming no page
  kForeign,
};

// Whether a browser tells that the request comes from a page the policy does not allow: it
// says so in Sec-Fetch-Site ("cross-site" or "same-site": another port of this host is the
// same site), or it names a foreign page in Origin or Referer. The page it names (Origin, else
// Referer) is then all that can admit it.
PageVerdict page_verdict(const RequestContext& ctx, const CorsPolicy& policy) {
  std::string_view page;
  // Browsers send "null" for an opaque origin. It names no page, so the Referer is consulted as if
  // Origin were absent.
  if (auto origin = ctx.header("origin"); origin && !origin->empty() && *origin != "null") {
    page = *origin;
  } else if (auto referer = ctx.header("referer")) {
    page = origin_of_url(*referer);
    // The placeholder keeps the page non-empty, so the verdict is settled by the origin check
    // instead of falling through to the Sec-Fetch-Site test.
    if (page.empty()) page = "?";  // a Referer that names no web page is nobody's
  }
  const bool page_allowed =
      !page.empty() && cors_origin_allowed(page, ctx.local, ctx.header("host"), policy);
  // A named page settles the verdict before Sec-Fetch-Site is read, so a request from an allowed
  // cloud origin passes although the browser marks it "cross-site".
  if (!page.empty()) return page_allowed ? PageVerdict::kAllowed : PageVerdict::kForeign;
  if (auto site = ctx.header("sec-fetch-site")) {
    const std::string_view value = config::trim_white_space(*site);
    if (value == "cross-site" || value == "same-site") return PageVerdict::kOtherSiteNoPage;
  }
  // Reached with no Sec-Fetch-Site header, or with another value such as "same-origin" or "none".
  return PageVerdict::kAllowed;
}

asio::awaitable<Response> run_same_site_only(std::shared_ptr<const CorsPolicy> policy,
                                             Service inner, RequestProof proof,
                                             RequestContext& ctx) {
  const PageVerdict verdict = page_verdict(ctx, *policy);
  if (verdict == PageVerdict::kAllowed) co_return co_await inner(ctx);
  // The proof is tested before it is called, because calling an empty std::function throws. It is
  // awaited for this verdict alone, so a foreign page cannot trigger it.
  if (verdict == PageVerdict::kOtherSiteNoPage && proof && co_await proof(ctx)) {
    co_return co_await inner(ctx);
  }
  EP_LOG_WARN(kLog, "[WebServer] Refused a cross-site {} {}",
              std::string(ctx.request.method_string()), debug_quoted(ctx.path()));
  Response res = make_response(http::status::forbidden, ctx.request.version());
  res.set(http::field::content_type, "application/json");
  res.body() = R"({"error":"Cross-origin request refused","success":false})";
  res.prepare_payload();
  co_return res;
}

asio::awaitable<Response> run_connection_close(Service inner, RequestContext& ctx) {
  Response res = co_await inner(ctx);
  // Set once the inner service has answered, so it replaces a Connection value chosen there.
  res.set(http::field::connection, "close");
  co_return res;
}

asio::awaitable<Response> run_clear_site_data(Service inner, std::function<bool()> active,
                                              RequestContext& ctx) {
  Response res = co_await inner(ctx);
  // Asked after the inner service has finished, so a change made by this very request already
  // counts.
  if (active()) add_clear_site_data(res, kClearSiteDataValue);
  co_return res;
}

// What the guard compares a Host with. Entries in allowed may carry a port and are matched by
// host_admitted; machine_names holds bare names, matched after the port and a final dot are
// removed.
struct GuardHosts {
  std::vector<std::string> allowed;
  std::vector<std::string> machine_names;
};

// The Host header's host part: the text inside "[...]", else the text before a ":digits" port.
std::string_view host_without_port(std::string_view host) {
  // "[::1]:8080" gives "::1". An unclosed bracket gives the empty text, which names_this_machine
  // refuses.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // An empty port also passes this test, so "nas:" gives "nas". A tail with other characters is
    // left as part of the host.
    if (port.find_first_not_of("0123456789") == std::string_view::npos) {
      return host.substr(0, colon);
    }
  }
  return host;
}

// True when |host| names this machine: one of its own names, the address the connection
// reached, or an address of one of its interfaces. A page under any of these is served by the
// machine itself, so no other site's name can stand behind it.
bool names_this_machine(std::optional<std::string_view> host_header,
                        const asio::ip::tcp::endpoint& local, const GuardHosts& hosts) {
  std::string_view host = host_header.value_or("");
  if (!visible_ascii_or_tab(host)) return false;
  host = host_without_port(config::trim_white_space(host));
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  for (const auto& name : hosts.machine_names) {
    if (ascii_iequals(name, host)) return true;
  }
  std::optional<asio::ip::address> address = parse_ip_literal(host);
  if (!address || address->is_unspecified()) return false;
  const asio::ip::address wanted = unmapped_address(*address);
  // The address already at hand is tried first, which spares the interface lookup for most direct
  // visits by address.
  if (wanted == unmapped_address(local.address())) return true;
  for (const auto& bytes : platform::local_ip_addresses()) {
    // The length has to match the family before std::equal runs, because it reads as many bytes
    // from the second array as the first range holds.
    if (bytes.size() == 4 && wanted.is_v4()) {
      const auto own = wanted.to_v4().to_bytes();
      if (std::equal(bytes.begin(), bytes.end(), own.begin())) return true;
    } else if (bytes.size() == 16 && wanted.is_v6()) {
      const auto own = wanted.to_v6().to_bytes();
      if (std::equal(bytes.begin(), bytes.end(), own.begin())) return true;
    }
  }
  return false;
}

// The host name and its first label, each once. Not the label under ".local": any host of the
// local network can answer for that name, so only web_allowed_hosts admits it.
std::vector<std::string> machine_names() {
  std::vector<std::string> out;
  auto add = [&out](std::string name) {
    while (name.ends_with('.')) name.pop_back();
    // Blanks, colons and brackets are delimiters when a Host is taken apart, so a name holding one
    // is not kept.
    if (name.empty() || !visible_ascii_or_tab(name) || name.find_first_of(" \t:[]") != name.npos) {
      return;
    }
    for (const auto& known : out) {
      if (ascii_iequals(known, name)) return;
    }
    out.push_back(std::move(name));
  };
  Result<std::string> host = platform::physical_hostname();
  // Without a host name the list stays empty, and the guard still works from addresses and the
  // allowed hosts.
  if (!host) return out;
  add(*host);
  // "nas.example.net" adds "nas". A name without a dot is passed whole a second time and dropped
  // as a duplicate.
  add(host->substr(0, host->find('.')));
  return out;
}

asio::awaitable<Response> run_host_guard(std::shared_ptr<const GuardHosts> hosts, Service inner,
                                         RequestContext& ctx) {
  // A page that rebinds a name to this machine runs in a browser on this machine; another
  // machine's requests pass whatever their Host (their sessions need the secret as well).
  auto host = ctx.header("host");
  // The order puts the cheap tests first: names_this_machine may list the network interfaces, and
  // runs when the other two have not admitted the request.
  if (ctx.account == PeerAccount::kRemote || host_admitted(host, hosts->allowed) ||
      names_this_machine(host, ctx.local, *hosts)) {
    co_return co_await inner(ctx);
  }
  // A missing or unprintable Host is logged as a pair of empty quotes.
  std::string shown(host && visible_ascii_or_tab(*host) ? config::trim_white_space(*host) : "");
  EP_LOG_WARN(kLog,
              "[WebServer] Rejected request with non-local Host {} (DNS-rebinding guard; allow "
              "via web_allowed_hosts in config.toml if this is your reverse proxy)",
              debug_quoted(shown));
  Response res = bad_host();
  // bad_host takes no request, so the version to answer with is copied in here.
  res.version(ctx.request.version());
  co_return res;
}

}  // namespace

std::string_view origin_of_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "http" && scheme != "https") return {};
  const auto end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end == std::string_view::npos ? url.size() : end);
}

std::vector<std::string> cloud_app_origins(const config::EnvLookup& env) {
  if (auto text = config::env_text(env, "TARNBECK_CLOUD_APP_ORIGINS")) return split_list(*text);
  return {std::begin(kBuiltinCloudAppOrigins), std::end(kBuiltinCloudAppOrigins)};
}

bool is_own_origin(std::string_view origin, const asio::ip::tcp::endpoint& local) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view authority = origin.substr(kScheme.size());
  const std::string port = local.port() == 80 ? "" : fmt::format(":{}", local.port());
  if (!authority.ends_with(port)) return false;
  const std::string_view host = authority.substr(0, authority.size() - port.size());
  const asio::ip::address address = unmapped_address(local.address());
  if (address.is_unspecified()) return false;
  const std::string own = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host == own;
}

bool cors_origin_allowed(std::string_view origin, const asio::ip::tcp::endpoint& local,
                         std::optional<std::string_view> host_header, const CorsPolicy& policy) {
  // Repeated here because page_verdict passes header text that has not been checked.
  if (!visible_ascii_or_tab(origin)) origin = {};
  if (origin.empty()) return false;
  if (is_own_origin(origin, local)) return true;
  for (const auto& o : policy.cloud_origins) {
    if (o == origin) return true;
  }
  // A reverse proxy named in web_allowed_hosts: the page's authority is the Host it sends.
  if (host_header && !policy.proxy_hosts.empty()) {
    const std::string_view host = config::trim_white_space(*host_header);
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos || host.empty()) return false;
    const std::string_view scheme = origin.substr(0, sep);
    if ((scheme != "http" && scheme != "https") || !ascii_iequals(origin.substr(sep + 3), host)) {
      return false;
    }
    std::string_view without_port = host;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      without_port = host.substr(0, colon);
    }
    for (const auto& entry : policy.proxy_hosts) {
      // An entry without a port admits the host on whatever port it uses; an entry with a port
      // admits that port alone.
      if (ascii_iequals(entry, host) || ascii_iequals(entry, without_port)) return true;
    }
  }
  return false;
}

Layer cors_layer(CorsPolicy policy) {
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared](Service inner) -> Service {
    // This lambda is no coroutine itself: it hands copies of its captures to run_cors, so the
    // running request does not depend on the lambda staying alive.
    return [shared, inner](RequestContext& ctx) { return run_cors(shared, inner, ctx); };
  };
}

Service same_site_only(CorsPolicy policy, Service inner) {
  // The empty proof makes run_same_site_only refuse requests marked as from another site that name
  // no page.
  return same_site_only(std::move(policy), std::move(inner), RequestProof());
}

Service same_site_only(CorsPolicy policy, Service inner, RequestProof proof) {
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared, inner, proof](RequestContext& ctx) {
    return run_same_site_only(shared, inner, proof, ctx);
  };
}

Layer connection_close() {
  return [](Service inner) -> Service {
    return [inner](RequestContext& ctx) { return run_connection_close(inner, ctx); };
  };
}

void add_clear_site_data(Response& res, std::string_view types) {
  std::string value;
  if (auto it = res.find("Clear-Site-Data"); it != res.end()) {
    // Copied into a string because set below removes the old field, and with it the memory the
    // view points to. An existing "cookies" followed by "cache", "storage" ends as one header
    // naming all three.
    value = std::string(it->value().data(), it->value().size());
  }
  if (!value.empty()) value += ", ";
  value += types;
  res.set("Clear-Site-Data", value);
}

Layer clear_site_data_layer(std::function<bool()> active) {
  return [active = std::move(active)](Service inner) -> Service {
    return [inner, active](RequestContext& ctx) { return run_clear_site_data(inner, active, ctx); };
  };
}

bool is_loopback_host(std::string_view host) {
  host = config::trim_white_space(host);
  std::string_view candidate = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // Refuses an unclosed bracket and the empty "[]", where close is 1.
    if (close == std::string_view::npos || close == 1) return false;
    candidate = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // Unlike host_without_port, this needs at least one digit: "localhost:" keeps its colon and
    // does not match below.
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      candidate = host.substr(0, colon);
    }
  }
  // The whole candidate must match, so "localhost.example.com" or "127.0.0.1.example.com" is not
  // taken for loopback.
  return candidate == "localhost" || candidate == "127.0.0.1" || candidate == "::1";
}

bool host_admitted(std::optional<std::string_view> host_header,
                   const std::vector<std::string>& allowed_hosts) {
  std::string_view host = host_header.value_or("");
  // An unprintable Host is handled like an absent one: both become empty, which is not a loopback
  // host.
  if (!visible_ascii_or_tab(host)) host = {};
  host = config::trim_white_space(host);
  std::string_view without_port = host;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    without_port = host.substr(0, colon);
  }
  if (is_loopback_host(host)) return true;
  for (const auto& entry : allowed_hosts) {
    // With the Host "nas.example:8443", both the entry "nas.example:8443" and the entry
    // "nas.example" match, in any letter case.
    if (ascii_iequals(entry, host) || ascii_iequals(entry, without_port)) return true;
  }
  return false;
}

Layer host_guard(std::vector<std::string> allowed_hosts) {
  auto shared =
      std::make_shared<const GuardHosts>(GuardHosts{std::move(allowed_hosts), machine_names()});
  return [shared](Service inner) -> Service {
    return [shared, inner](RequestContext& ctx) { return run_host_guard(shared, inner, ctx); };
  };
}

std::vector<std::string> web_allowed_hosts(const config::EnvLookup& env,
                                           const std::filesystem::path& config_path) {
  // A set variable wins outright, and the configuration file is then not read.
  if (auto text = config::env_text(env, "TARNBECK_WEB_ALLOWED_HOSTS")) return split_list(*text);
  auto cfg = config::load_config_or_default(config_path);
  if (!cfg) return {};
  return cfg->web_allowed_hosts;
}

Service apply_layers(Service service, const std::vector<Layer>& layers) {
  // Each layer wraps the result so far: {a, b} gives b(a(service)), and a request meets b first.
  // The Host guard therefore has to come after the cross-origin layer in the list to be outside
  // it.
  for (const auto& layer : layers) service = layer(std::move(service));
  return service;
}

}  // namespace tarnbeck::agent::web
