// OVERVIEW: the cloud requests of the file commands (`cp`, `mv`, `ls`, `rm`, `checksum`,
// `watch`): one JSON request with the signed-in user's token, waited for on the calling
// thread, and the endpoint relay that carries a peer-protocol request to another endpoint's
// agent ("POST /api/endpoints/{id}/request").
//
// No token, body or query string is ever logged or shown.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/cloud/http_client.h"

namespace tarnbeck::cli {

inline constexpr char kNotLoggedIn[] = "Not logged in. Run `tarnbeck login` first.";

struct CloudSession {
  std::string api_url;  // no trailing "/"
  std::optional<std::string> user_token;
};

struct CloudAnswer {
  int status = 0;
  nlohmann::json body;  // null when the answer is not JSON
};

// The user token of config.toml ("user_token"); none when the file cannot be read or has none.
std::optional<std::string> load_user_token(const std::filesystem::path& config_file);

// One request. Errors: kUnavailable "Failed to reach <base URL>: <reason>" for a transport
// failure; kInvalidInput "Not logged in..." without a token.
Result<CloudAnswer> call_api(const CloudSession& session, cloud::HttpMethod method,
                             const std::string& path, const std::optional<nlohmann::json>& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// As call_api; an answer outside 200..299 fails with its "error" text, or "HTTP <status>".
Result<nlohmann::json> call_api_checked(
    const CloudSession& session, cloud::HttpMethod method, const std::string& path,
    const std::optional<nlohmann::json>& body,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The endpoint's answer to |request| on |protocol|, relayed by the cloud: the answer's "data"
// when it has one, else the whole answer. Errors: those of call_api_checked.
Result<nlohmann::json> call_endpoint_rpc(
    const CloudSession& session, std::string_view endpoint_id, std::string_view protocol,
    const nlohmann::json& request, std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The first element of the array |list| whose |key| is the text |value|.
const nlohmann::json* find_by_text(const nlohmann::json& list, const char* key,
                                   std::string_view value);

// The text member |key| of |object|, none when absent or not a text.
std::optional<std::string> text_of(const nlohmann::json& object, const char* key);

}  // namespace tarnbeck::cli
