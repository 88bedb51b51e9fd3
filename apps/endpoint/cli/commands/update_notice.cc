#include "apps/endpoint/cli/commands/update_notice.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "apps/endpoint/cli/config/config_views.h"
#include "core/base/async/spawn.h"
#include "core/cloud/http_client.h"

namespace tarnbeck::cli {

namespace {

// A status answer is a few kilobytes; anything much larger is not the agent.
constexpr std::uint64_t kMaxStatusBody = 256 * 1024;

boost::asio::awaitable<void> ask_status(std::shared_ptr<cloud::HttpClient> client,
                                        cloud::HttpRequest request,
                                        std::optional<std::string>* hint) {
  cloud::HttpOutcome outcome = co_await client->send(std::move(request));
  if (!outcome || outcome->status != 200) co_return;
  *hint = update_hint_from_status(outcome->body);
}

}  // namespace

std::optional<std::string> update_hint_from_status(std::string_view body) {
  // The record reader refuses a repeated member and trailing text; it also takes a list of
  // values in member order, so the answer and its "data" must first be objects.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_object()) return std::nullopt;
  Result<std::optional<std::string>> hint = read_status_update_hint(body);
  if (!hint) return std::nullopt;
  return std::move(*hint);
}

std::optional<std::string> probe_update_hint(std::uint16_t port,
                                             std::chrono::milliseconds timeout) {
  cloud::HttpClientOptions options;
  options.connect_timeout = timeout;
  options.request_timeout = timeout;
  options.direct = true;
  options.http1_only = true;
  auto client = cloud::HttpClient::create(options);
  if (!client) return std::nullopt;

  cloud::HttpRequest request;
  request.method = cloud::HttpMethod::kGet;
  request.url = fmt::format("http://127.0.0.1:{}/api/status", port);
  request.body_watch = [](std::uint64_t received) { return received <= kMaxStatusBody; };

  std::optional<std::string> hint;
  boost::asio::io_context io;
  spawn_detached(io.get_executor(), ask_status(*client, std::move(request), &hint),
                 "update notice");
  io.run();
  return hint;
}

bool hint_names_newer_build(const std::optional<std::string>& hint, std::string_view own_build_id) {
  return hint.has_value() && *hint != own_build_id;
}

}  // namespace tarnbeck::cli
