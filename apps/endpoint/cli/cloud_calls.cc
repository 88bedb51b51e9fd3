#include "apps/endpoint/cli/cloud_calls.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/base/async/spawn.h"
#include "core/config/toml_support.h"
#include "platform/files.h"

namespace tarnbeck::cli {

namespace {

boost::asio::awaitable<void> exchange(std::shared_ptr<cloud::HttpClient> client,
                                      cloud::HttpRequest request, cloud::HttpOutcome* outcome) {
  *outcome = co_await client->send(std::move(request));
}

}  // namespace

std::optional<std::string> load_user_token(const std::filesystem::path& config_file) {
  auto text = platform::read_file(config_file);
  if (!text) return std::nullopt;
  auto table = config::tomlx::parse(*text);
  if (!table) return std::nullopt;
  const toml::node* token = table->get("user_token");
  if (token == nullptr) return std::nullopt;
  return token->value<std::string>();
}

Result<CloudAnswer> call_api(const CloudSession& session, cloud::HttpMethod method,
                             const std::string& path, const std::optional<nlohmann::json>& body,
                             std::chrono::milliseconds timeout) {
  if (!session.user_token) return Error(Errc::kInvalidInput, kNotLoggedIn);
  cloud::HttpClientOptions options;
  options.connect_timeout = std::min(timeout, std::chrono::milliseconds(15000));
  options.request_timeout = timeout;
  options.ca_file = cloud::ca_file_from_environment().value_or("");
  auto client = cloud::HttpClient::create(options);
  if (!client) return std::move(client).error();
  cloud::HttpRequest request;
  request.method = method;
  request.url = session.api_url + path;
  request.headers.emplace_back("Authorization", "Bearer " + *session.user_token);
  request.headers.emplace_back("Accept", "application/json");
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
    request.fresh_connection = true;
  }
  cloud::HttpOutcome outcome = std::unexpected(cloud::HttpError{});
  boost::asio::io_context io;
  spawn_detached(io.get_executor(), exchange(*client, std::move(request), &outcome),
                 "cloud request");
  io.run();
  if (!outcome) {
    return Error(Errc::kUnavailable,
                 fmt::format("Failed to reach {}: {}", session.api_url, outcome.error().message));
  }
  CloudAnswer answer;
  answer.status = outcome->status;
  auto parsed = nlohmann::json::parse(outcome->body, nullptr, false);
  if (!parsed.is_discarded()) answer.body = std::move(parsed);
  return answer;
}

Result<nlohmann::json> call_api_checked(const CloudSession& session, cloud::HttpMethod method,
                                        const std::string& path,
                                        const std::optional<nlohmann::json>& body,
                                        std::chrono::milliseconds timeout) {
  EP_ASSIGN_OR_RETURN(CloudAnswer answer, call_api(session, method, path, body, timeout));
  if (answer.status < 200 || answer.status > 299) {
    auto text = answer.body.is_object() ? text_of(answer.body, "error") : std::nullopt;
    return Error(answer.status == 401 ? Errc::kPermission : Errc::kUnavailable,
                 text ? *text : fmt::format("HTTP {}", answer.status));
  }
  return std::move(answer.body);
}

Result<nlohmann::json> call_endpoint_rpc(const CloudSession& session, std::string_view endpoint_id,
                                         std::string_view protocol, const nlohmann::json& request,
                                         std::chrono::milliseconds timeout) {
  nlohmann::json body = {{"protocol", protocol}, {"request", request}};
  EP_ASSIGN_OR_RETURN(
      nlohmann::json answer,
      call_api_checked(session, cloud::HttpMethod::kPost,
                       fmt::format("/api/endpoints/{}/request", endpoint_id), body, timeout));
  if (answer.is_object()) {
    if (auto data = answer.find("data"); data != answer.end()) return *data;
  }
  return answer;
}

const nlohmann::json* find_by_text(const nlohmann::json& list, const char* key,
                                   std::string_view value) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == value) {
      return &item;
    }
  }
  return nullptr;
}

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace tarnbeck::cli
