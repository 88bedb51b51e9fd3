/*
 * Turns a method, a path and an optional JSON body into one blocking HTTP exchange, and the answer
 * into a JSON body or an error. The call forms all funnel into send_cli_request, which sends
 * through send_blocking; they differ in where the client comes from and how they judge the status.
 * Those that take a LocationContext build a new client from the configuration for each request, so
 * no connection or token is kept between calls. call_api_task_signed adds a second round when the
 * first is refused with a challenge. The text helpers at the end do no I/O.
 */
#include "apps/endpoint/cli/executor/executor.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "apps/endpoint/cli/config/cli_config.h"
#include "apps/endpoint/cli/config/startup_config.h"
#include "apps/endpoint/cli/executor/epk_sign.h"
#include "apps/endpoint/cli/executor/json_fields.h"
#include "core/base/async/spawn.h"
#include "core/base/version.h"

namespace tarnbeck::cli {

namespace {

constexpr char kNotSignedIn[] = "Not signed in (or session expired). Run `tarnbeck login`.";

// The match is case-sensitive, so send_cli_request upper-cases the method first. A verb outside
// these five, such as HEAD, gives nullopt and is refused before anything is sent.
std::optional<cloud::HttpMethod> method_of(std::string_view upper) {
  if (upper == "GET") return cloud::HttpMethod::kGet;
  if (upper == "PUT") return cloud::HttpMethod::kPut;
  if (upper == "POST") return cloud::HttpMethod::kPost;
  if (upper == "PATCH") return cloud::HttpMethod::kPatch;
  if (upper == "DELETE") return cloud::HttpMethod::kDelete;
  return std::nullopt;
}

// True when a segment of |path| (the part before any query) is "." or "..": an id that is a dot
// segment, which the HTTP client would remove, so the request would reach another route.
bool has_dot_segment(std::string_view path) {
  // Dots in a query are harmless to routing, so "/api/x?next=../y" passes. Without a "?", find
  // returns npos and the whole path is kept.
  path = path.substr(0, path.find('?'));
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Tested before the end-of-path check so that the last segment counts too: "/api/shares/.."
    // splits into "", "api", "shares" and "..", and the fourth returns true. percent_encode leaves
    // dots as they are, so an encoded id of ".." is still caught here.
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A body that is not an object, or whose "error" is missing or not a string, gives the fixed text,
// so callers can pass any parsed answer.
std::string error_text(const nlohmann::json& body) {
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "Unknown error";
}

}  // namespace

namespace {

// The client and request are taken by value so that the coroutine frame owns them across the
// suspension. |out| is a plain pointer: its target must outlive the coroutine.
boost::asio::awaitable<void> exchange(std::shared_ptr<cloud::HttpClient> client,
                                      cloud::HttpRequest request,
                                      std::optional<cloud::HttpOutcome>* out) {
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  *out = std::move(outcome);
}

}  // namespace

cloud::HttpOutcome send_blocking(const std::shared_ptr<cloud::HttpClient>& client,
                                 cloud::HttpRequest request) {
  // Declared before the io_context, so it is destroyed after it and the pointer held by the
  // coroutine stays valid as long as the context can run it.
  std::optional<cloud::HttpOutcome> outcome;
  boost::asio::io_context io;
  spawn_detached(io.get_executor(), exchange(client, std::move(request), &outcome),
                 "blocking request");
  // Returns once the context has no work left, which is what makes the call blocking. The outcome
  // is still empty afterwards if the coroutine ended without reaching its assignment.
  io.run();
  if (!outcome) {
    cloud::HttpError error;
    error.message = "the request did not complete";
    return std::unexpected(std::move(error));
  }
  return std::move(*outcome);
}

cloud::HttpClientOptions cli_http_options(std::chrono::milliseconds connect_timeout,
                                          std::chrono::milliseconds request_timeout) {
  cloud::HttpClientOptions options;
  options.user_agent = fmt::format("tarnbeck-cli/{}", agent_version());
  options.connect_timeout = connect_timeout;
  options.request_timeout = request_timeout;
  if (auto ca = cloud::ca_file_from_environment()) options.ca_file = *ca;
  return options;
}

// Creating the HTTP client can fail, yet this function returns no error: the client then carries a
// null |http|, which send_cli_request reports as kUnavailable when a request is made.
CliApiClient new_cli_client(std::string base_url, std::optional<std::string> token) {
  auto http = cloud::HttpClient::create(
      cli_http_options(std::chrono::seconds(30), std::chrono::seconds(30)));
  if (!http) http = cloud::HttpClient::create(cloud::HttpClientOptions{});
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return CliApiClient{std::move(base_url), std::move(token),
                      http ? std::move(*http) : std::shared_ptr<cloud::HttpClient>()};
}

// A configuration that cannot be loaded is not an error here: the startup values keep their
// defaults, the token is absent, and the request goes out without a token header.
CliApiClient build_api_client(const config::LocationContext& ctx) {
  auto loaded = load_cli_config(ctx);
  StartupConfig startup;
  if (loaded) startup.api_url = loaded->api_url;
  return new_cli_client(resolve_api_base_url(startup, ctx.env), load_user_token(ctx));
}

Result<ApiAnswer> send_cli_request(const CliApiClient& client, std::string_view method,
                                   std::string_view path,
                                   const std::optional<nlohmann::json>& body) {
  // Only ASCII letters are changed, independent of the locale. "get" is therefore accepted, and
  // errors show the upper-case form.
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto verb = method_of(upper);
  if (!verb) return Error(Errc::kInvalidInput, fmt::format("Unsupported HTTP method: {}", upper));
  if (has_dot_segment(path)) {
    // The message quotes the path only up to the "?", so query values stay out of it.
    return Error(Errc::kInvalidInput,
                 fmt::format("Refusing to send {} {}: \".\" and \"..\" cannot be used as ids",
                             upper, path.substr(0, path.find('?'))));
  }
  cloud::HttpRequest request;
  request.method = *verb;
  request.url = client.base_url + std::string(path);
  request.fresh_connection = *verb != cloud::HttpMethod::kGet;
  if (client.token) {
    if (client.token->size() >= 3 && client.token->starts_with("eyJ")) {
      request.headers.emplace_back("Authorization", "Bearer " + *client.token);
    } else {
      request.headers.emplace_back("X-Endpoint-Token", *client.token);
    }
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // By default dump throws on a string that is not valid UTF-8. The replace handler writes
    // U+FFFD for the bad bytes instead, so odd input cannot end the command with an exception.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Checked only after the request is built, because the error names its full URL.
  if (!client.http) {
    return Error(Errc::kUnavailable, "no HTTP client")
        .wrap(fmt::format("Failed to reach {}", request.url));
  }
  // Copied because the request is moved away on the next line and the failure text below still
  // needs the URL.
  const std::string url = request.url;
  cloud::HttpOutcome outcome = send_blocking(client.http, std::move(request));
  // This case must come before the general failure below. A 401 whose body broke off then still
  // reads as "not signed in", where the general branch would say the server could not be reached.
  if (!outcome && outcome.error().in_body && outcome.error().partial) {
    // The answer arrived but its body broke off: its status stands, its body is unreadable.
    return ApiAnswer{outcome.error().partial->status,
                     nlohmann::json{{"success", false}, {"error", "Failed to parse response"}}};
  }
  if (!outcome) {
    return Error(Errc::kUnavailable, outcome.error().to_string())
        .wrap(fmt::format("Failed to reach {}", url));
  }
  ApiAnswer answer;
  answer.status = outcome->status;
  // With exceptions off, bad JSON comes back as a discarded value. An empty body, as with a 204,
  // is also discarded and replaced by the error object, so a 2xx status can accompany "success":
  // false.
  answer.body = nlohmann::json::parse(outcome->body, nullptr, false);
  if (answer.body.is_discarded()) {
    answer.body = nlohmann::json{{"success", false}, {"error", "Failed to parse response"}};
  }
  return answer;
}

// The order decides the wording: 401 is answered before the body is looked at, so its own error
// and hint are dropped. For other failures a hint from the server wins over the built-in one for
// USER_CREDENTIAL_REQUIRED.
Result<void> check_api_response(std::uint16_t status, const nlohmann::json& body) {
  if (status >= 200 && status <= 299) return ok();
  if (status == 401) return Error(Errc::kPermission, kNotSignedIn);
  const std::string message = error_text(body);
  std::optional<std::string> hint;
  if (const nlohmann::json* h = member(body, "hint"); h != nullptr && h->is_string()) {
    hint = h->get<std::string>();
  } else if (code_is(body, "USER_CREDENTIAL_REQUIRED")) {
    hint = "run `tarnbeck login`";
  }
  if (hint) {
    return Error(Errc::kProtocol, fmt::format("API error ({}): {} — {}", status, message, *hint));
  }
  return Error(Errc::kProtocol, fmt::format("API error ({}): {}", status, message));
}

// Looks at the body alone, so the status has to be checked separately. A missing "success", or one
// that is not a boolean, such as the text "false", passes.
Result<void> check_not_refused(const nlohmann::json& body, std::string_view no_reason) {
  const nlohmann::json* success = member(body, "success");
  if (success == nullptr || !success->is_boolean() || success->get<bool>()) return ok();
  return Error(Errc::kProtocol, text_of(body, "error").value_or(std::string(no_reason)));
}

// Unlike check_api_response, this gives 401 no special text and adds no hints: a 401 with error
// "x" becomes "API error (401): x".
Result<nlohmann::json> request_json(const CliApiClient& client, std::string_view method,
                                    std::string_view path,
                                    const std::optional<nlohmann::json>& body) {
  EP_ASSIGN_OR_RETURN(ApiAnswer answer, send_cli_request(client, method, path, body));
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  return Error(Errc::kProtocol,
               fmt::format("API error ({}): {}", answer.status, error_text(answer.body)));
}

std::optional<std::string> load_user_token(const config::LocationContext& ctx) {
  auto loaded = load_cli_config(ctx);
  if (!loaded) return std::nullopt;
  return std::move(loaded->user_token);
}

bool has_user_token(const config::LocationContext& ctx) { return load_user_token(ctx).has_value(); }

config::LocationContext with_api_url(const config::LocationContext& ctx, std::string api_url) {
  config::LocationContext out = ctx;
  // The lambda owns copies of the previous lookup and the URL, so the returned context does not
  // depend on |ctx| staying alive. Other names go to the previous lookup; if that is unset, they
  // read as absent instead of calling an empty function.
  out.env = [env = ctx.env,
             url = std::move(api_url)](std::string_view name) -> std::optional<std::string> {
    if (name == "TARNBECK_API_URL") return url;
    return env ? env(name) : std::nullopt;
  };
  return out;
}

Result<ApiAnswer> call_api(const config::LocationContext& ctx, std::string_view method,
                           std::string_view path, const std::optional<nlohmann::json>& body) {
  CliApiClient client = build_api_client(ctx);
  return send_cli_request(client, method, path, body);
}

Result<nlohmann::json> call_api_checked(const config::LocationContext& ctx, std::string_view method,
                                        std::string_view path,
                                        const std::optional<nlohmann::json>& body) {
  EP_ASSIGN_OR_RETURN(ApiAnswer answer, call_api(ctx, method, path, body));
  EP_TRY(check_api_response(answer.status, answer.body));
  return std::move(answer.body);
}

Result<nlohmann::json> call_api_task_signed(const config::LocationContext& ctx,
                                            std::string_view method, std::string_view path,
                                            const std::optional<nlohmann::json>& body,
                                            const VouchedTexts& vouched) {
  EP_ASSIGN_OR_RETURN(ApiAnswer answer, call_api(ctx, method, path, body));
  if (answer.status >= 200 && answer.status <= 299) return std::move(answer.body);
  const nlohmann::json* challenge = member(answer.body, "epkTask");
  // Both the code and the challenge are needed to go on. Any other refusal ends as the usual API
  // error, since the status is already known to be outside 2xx.
  if (!code_is(answer.body, "EPK_TASK_AUTH_REQUIRED") || challenge == nullptr) {
    EP_TRY(check_api_response(answer.status, answer.body));
    return std::move(answer.body);
  }
  auto text = load_automation_token(ctx);
  if (!text) return local_signing_required_error();
  EP_ASSIGN_OR_RETURN(AutomationToken token, parse_automation_token(*text));
  std::vector<std::string> texts;
  std::vector<PlacedId> placed;
  if (body) {
    collect_texts(*body, texts);
    collect_placed_ids(*body, placed);
  }
  if (vouched) {
    for (PlacedId& id : vouched()) {
      // The id is copied into the texts before the move below empties it. One without a role
      // counts only as a text and is not tied to a side.
      texts.push_back(id.id);
      if (!id.role.empty()) placed.push_back(std::move(id));
    }
  }
  // Must precede signing: the token may sign only a challenge that fits this path, these ids and
  // its own grant. A mismatch returns here and nothing is resent.
  EP_TRY(check_task_challenge(*challenge, path, texts, token.grant, placed));
  EP_ASSIGN_OR_RETURN(nlohmann::json signed_auth, sign_epk_task(token, *challenge));
  // A copy, because |body| is const; the resend differs from the first request only by the added
  // "epkTaskAuth" member.
  std::optional<nlohmann::json> resend = body;
  if (resend && resend->is_object()) (*resend)["epkTaskAuth"] = std::move(signed_auth);
  EP_ASSIGN_OR_RETURN(ApiAnswer second, call_api(ctx, method, path, resend));
  // The second answer is judged without looking for a challenge, so a repeated one becomes an
  // ordinary error and cannot start a loop.
  EP_TRY(check_api_response(second.status, second.body));
  return std::move(second.body);
}

nlohmann::json parse_typed_value(std::string_view text, std::string_view type) {
  if (type == "json") {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_discarded() ? nlohmann::json(std::string(text)) : doc;
  }
  if (type == "float") {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // On a range error from_chars leaves |value| untouched, hence the second conversion. Requiring
    // ptr == end keeps text with a tail, such as "1e400x", a string. strtod needs a terminated
    // text, which a string_view does not promise.
    if (!text.empty() && ec == std::errc::result_out_of_range && ptr == end) {
      // A number beyond the range of a double: strtod rounds it to infinity or toward zero.
      value = std::strtod(std::string(text).c_str(), nullptr);
      ec = std::errc();
    }
    if (text.empty() || ec != std::errc() || ptr != end) {
      // Accept a leading "+", which from_chars does not.
      if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') {
        return parse_typed_value(text.substr(1), type);
      }
      return std::string(text);
    }
    // JSON has no infinity or NaN, so "inf", which from_chars accepts, and "1e400" both become
    // null.
    if (!std::isfinite(value)) return nullptr;
    return value;
  }
  if (type == "integer") {
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    // A minus is allowed only if no plus was stripped: "-12" equals its digits and goes on, while
    // "+-1" has become "-1" and stays text. A lone "+" leaves nothing and stays text too.
    if (digits.empty() || digits.starts_with('+') || (digits.starts_with('-') && text != digits)) {
      return std::string(text);
    }
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    // Overflow also lands here, so 9223372036854775808, one past the largest int64, keeps its
    // exact digits as a string.
    if (ec != std::errc() || ptr != end) return std::string(text);
    return value;
  }
  // Exact and case-sensitive: every other text, "Yes" included, is false and never stays a string.
  if (type == "boolean") return text == "1" || text == "yes" || text == "true";
  return std::string(text);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // The unsigned type matters: a byte above 0x7F must format as two hex digits, not as a negative
  // number. "é" is the bytes C3 A9 and gives "%C3%A9". "%" and "/" are escaped too, so encode
  // single values once, not whole paths.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> encode_query_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& [name, value] : pairs) {
    // Any "=" or "&" inside a name or value is escaped, so the bare "=" is the only separator.
    // Order and repeated names are kept.
    out.push_back(percent_encode(name) + "=" + percent_encode(value));
  }
  return out;
}

}  // namespace tarnbeck::cli
