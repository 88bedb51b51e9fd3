// OVERVIEW: the command line's calls to the cloud REST API.
//
//   auto client = new_cli_client(base_url, token);   // 30 s per request, tarnbeck-cli/<version>
//   auto answer = send_cli_request(client, "GET", "/api/shares", std::nullopt);
//   EP_TRY(check_api_response(answer->status, answer->body));
//
// A token beginning "eyJ" travels as "Authorization: Bearer <token>", any other as
// "X-Endpoint-Token". An answer is judged by its status alone; a body that is not JSON becomes
// {"success": false, "error": "Failed to parse response"} with the real status. Nothing here
// retries, prints or logs; a request that the organisation wants signed locally is resent once
// (call_api_task_signed). Requests block the calling thread until the whole answer is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/endpoint/cli/executor/epk_sign.h"
#include "core/base/result.h"
#include "core/cloud/http_client.h"
#include "core/config/locations.h"

namespace tarnbeck::cli {

struct CliApiClient {
  std::string base_url;  // without trailing "/"
  std::optional<std::string> token;
  std::shared_ptr<cloud::HttpClient> http;
};

struct ApiAnswer {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// Sends |request| and waits for its outcome on a private event loop (the command line runs
// one request at a time).
cloud::HttpOutcome send_blocking(const std::shared_ptr<cloud::HttpClient>& client,
                                 cloud::HttpRequest request);

CliApiClient new_cli_client(std::string base_url, std::optional<std::string> token);

// The options of the command line's HTTP clients: its User-Agent, the CA file the environment
// names, and the given limits for connecting and for the whole request.
cloud::HttpClientOptions cli_http_options(std::chrono::milliseconds connect_timeout,
                                          std::chrono::milliseconds request_timeout);

// The client of the commands: TARNBECK_API_URL (trimmed), else the configured api_url (unless
// it holds the build placeholder), else the built-in URL; the user's session token.
CliApiClient build_api_client(const config::LocationContext& ctx);

// |path| begins with "/api/" and may carry a query. Errors: "Unsupported HTTP method: <M>"
// and "Refusing to send <M> <path>: ..." for a path with a "." or ".." segment (nothing sent),
// "Failed to reach <url>" (the transport error beneath).
Result<ApiAnswer> send_cli_request(const CliApiClient& client, std::string_view method,
                                   std::string_view path,
                                   const std::optional<nlohmann::json>& body);

// Success for 2xx; "Not signed in (or session expired). Run `tarnbeck login`." for 401; else
// "API error (<status>): <error>[ — <hint>]".
Result<void> check_api_response(std::uint16_t status, const nlohmann::json& body);

// A 2xx answer whose "success" is the boolean false is the cloud's refusal, not an answer
// without data: it fails with its "error" text (|no_reason| when it has none). Every other
// answer passes.
Result<void> check_not_refused(const nlohmann::json& body, std::string_view no_reason);

// send_cli_request, then the body of a 2xx answer or "API error (<status>): <error>".
Result<nlohmann::json> request_json(const CliApiClient& client, std::string_view method,
                                    std::string_view path,
                                    const std::optional<nlohmann::json>& body);

inline constexpr char kNotLoggedIn[] = "Not logged in. Run `tarnbeck login` first.";

// The configuration's user session token as stored (an empty text included), the one
// build_api_client sends; none when the key is absent or the configuration cannot be loaded.
std::optional<std::string> load_user_token(const config::LocationContext& ctx);
// True when load_user_token finds a token.
bool has_user_token(const config::LocationContext& ctx);

// |ctx| with |api_url| in place of TARNBECK_API_URL, so that build_api_client, and every call
// form below, reaches the base URL the run chose (--api-url included).
config::LocationContext with_api_url(const config::LocationContext& ctx, std::string api_url);

// With a fresh build_api_client.
Result<ApiAnswer> call_api(const config::LocationContext& ctx, std::string_view method,
                           std::string_view path, const std::optional<nlohmann::json>& body);
Result<nlohmann::json> call_api_checked(const config::LocationContext& ctx, std::string_view method,
                                        std::string_view path,
                                        const std::optional<nlohmann::json>& body);
// Ids the caller vouches for besides those of the request, such as the ids of endpoints and
// shares that the body names by name, each with the side's role it fills (an empty role: any);
// asked for only when a challenge comes back.
using VouchedTexts = std::function<std::vector<PlacedId>()>;

// As call_api_checked; an "EPK_TASK_AUTH_REQUIRED" refusal with an "epkTask" challenge that
// matches this request (check_task_challenge, over the body's texts and |vouched|) is signed
// with the automation token and the request is sent once more with "epkTaskAuth" in its body.
Result<nlohmann::json> call_api_task_signed(const config::LocationContext& ctx,
                                            std::string_view method, std::string_view path,
                                            const std::optional<nlohmann::json>& body,
                                            const VouchedTexts& vouched = nullptr);

// A parameter text as the JSON value its schema type asks for ("json", "float", "integer",
// "boolean"; anything else, and text that does not fit, stays a string). Never fails.
nlohmann::json parse_typed_value(std::string_view text, std::string_view type);

// "name=value" per pair, both percent-encoded (unreserved bytes kept, every other byte %XX).
std::vector<std::string> encode_query_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);
std::string percent_encode(std::string_view text);

}  // namespace tarnbeck::cli
