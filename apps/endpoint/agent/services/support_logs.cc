#include "apps/endpoint/agent/services/support_logs.h"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking_job.h"
#include "core/base/async/spawn.h"
#include "core/base/hex.h"
#include "core/base/log.h"
#include "core/cloud/api_response.h"
#include "core/cloud/http_client.h"
#include "core/cloud/path_ids.h"
#include "core/codec/codec.h"
#include "core/crypto/crypto_types.h"

namespace tarnbeck::agent::services {

namespace asio = boost::asio;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(120);
constexpr char kBundleName[] = "agent-logs.tar.gz";

std::string trimmed_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

Result<std::shared_ptr<cloud::HttpClient>> make_client() {
  cloud::HttpClientOptions options;
  options.request_timeout = kRequestTimeout;
  options.ca_file = cloud::ca_file_from_environment().value_or(std::string());
  return cloud::HttpClient::create(std::move(options));
}

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string sha256_hex(std::string_view data) {
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  return hex_encode(ByteSpan(digest.data(), digest.size()));
}

asio::awaitable<cloud::HttpOutcome> send(cloud::HttpClient& client, cloud::HttpMethod method,
                                         std::string url, const std::string& token,
                                         std::optional<std::string> body,
                                         std::string_view content_type) {
  cloud::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.emplace_back("X-Endpoint-Token", token);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  request.fresh_connection = method != cloud::HttpMethod::kGet;
  co_return co_await client.send(std::move(request));
}

asio::awaitable<void> fail_support_log_request(cloud::HttpClient& client, std::string base,
                                               std::string token, std::string encoded_id,
                                               std::string code) {
  nlohmann::json body = {{"errorCode", code}};
  std::string url = base + "/api/support/log-requests/" + encoded_id + "/fail";
  std::string payload = body.dump();
  (void)co_await send(client, cloud::HttpMethod::kPost, std::move(url), token, std::move(payload),
                      "application/json");
}

}  // namespace

std::optional<std::string> claim_refusal(const cloud::HttpOutcome& outcome) {
  if (!outcome) return outcome.error().to_string();
  Result<nlohmann::json> parsed = codec::read<nlohmann::json>(outcome->body);
  if (!parsed) return parsed.error().message;
  const nlohmann::json& body = *parsed;
  auto success = body.is_object() ? body.find("success") : body.end();
  const bool succeeded =
      body.is_object() && success != body.end() && success->is_boolean() && success->get<bool>();
  if (!is_2xx(outcome->status) || !succeeded) {
    std::string code = "None";
    if (body.is_object() && body.contains("code")) code = "Some(" + body["code"].dump() + ")";
    return "status " + cloud::status_with_reason(outcome->status) + " code " + code;
  }
  const nlohmann::json::json_pointer key("/data/r2Key");
  if (!body.contains(key) || !body[key].is_string()) return "missing r2Key";
  return std::nullopt;
}

std::vector<std::string> pending_request_ids(std::string_view body) {
  std::vector<std::string> ids;
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return ids;
  const nlohmann::json::json_pointer where("/data/requests");
  if (!value.contains(where) || !value[where].is_array()) return ids;
  for (const auto& element : value[where]) {
    if (!element.is_object()) continue;
    auto id = element.find("requestId");
    if (id == element.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::string complete_body(std::string_view bundle) {
  nlohmann::ordered_json body;
  body["fileName"] = kBundleName;
  body["fileSize"] = static_cast<std::uint64_t>(bundle.size());
  body["sha256"] = sha256_hex(bundle);
  return body.dump();
}

asio::awaitable<void> poll_pending_support_logs(SupportLogContext context) {
  auto client = make_client();
  if (!client) co_return;
  std::string url = trimmed_base(context.api_url) + "/api/support/log-requests/pending";
  cloud::HttpOutcome answer = co_await send(**client, cloud::HttpMethod::kGet, std::move(url),
                                            context.endpoint_token, std::nullopt, "");
  if (!answer || !is_2xx(answer->status)) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (std::string& id : pending_request_ids(answer->body)) {
    spawn_detached(ex, process_support_log_request(context, std::move(id)), "support logs");
  }
}

asio::awaitable<void> process_support_log_request(SupportLogContext context,
                                                  std::string request_id) {
  auto made = make_client();
  if (!made) {
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] http client build failed: {}",
                made.error().to_string());
    co_return;
  }
  cloud::HttpClient& client = **made;
  // The id comes from the cloud: it becomes exactly one path segment or nothing is sent.
  cloud::ApiResult<std::string> encoded = cloud::encode_path_id("request id", request_id);
  if (!encoded) {
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] claim declined for {}: {}", request_id,
                cloud::describe_api_error(encoded.error()));
    co_return;
  }
  const std::string base = trimmed_base(context.api_url);
  const std::string prefix = base + "/api/support/log-requests/" + *encoded;
  const std::string& token = context.endpoint_token;

  std::string claim_url = prefix + "/claim";
  std::string no_body;
  cloud::HttpOutcome claim = co_await send(client, cloud::HttpMethod::kPost, std::move(claim_url),
                                           token, std::move(no_body), "");
  if (auto refused = claim_refusal(claim)) {
    EP_LOG_INFO(kSupportLogsTarget, "[SupportLogs] claim declined for {}: {}", request_id,
                *refused);
    co_return;
  }

  auto collect = [id = context.endpoint_id, anchor = context.log_anchor, options = context.bundle] {
    return collect_support_bundle(id, anchor, options);
  };
  Result<Result<std::string>> collected =
      co_await run_blocking_job(*context.pool, std::move(collect), "", "support bundle collect");
  if (!collected) {
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] collect task panicked: {}",
                collected.error().message);
    co_await fail_support_log_request(client, base, token, *encoded, "LOG_COLLECT_IO");
    co_return;
  }
  Result<std::string> bundle = std::move(*collected);
  if (!bundle) {
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] collect failed: {}", bundle.error().message);
    co_await fail_support_log_request(client, base, token, *encoded, "LOG_COLLECT_IO");
    co_return;
  }
  std::string done = complete_body(*bundle);
  const std::size_t size = bundle->size();

  std::string bundle_url = prefix + "/bundle";
  cloud::HttpOutcome upload = co_await send(client, cloud::HttpMethod::kPut, std::move(bundle_url),
                                            token, std::move(*bundle), "application/gzip");
  // Only a success answer means the cloud holds the bundle; a redirect or an informational
  // answer does not.
  if (!upload || !is_2xx(upload->status)) {
    const std::string why = !upload ? upload.error().to_string()
                                    : "HTTP status " + cloud::status_with_reason(upload->status);
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] upload failed: {}", why);
    co_await fail_support_log_request(client, base, token, *encoded, "LOG_UPLOAD_FAILED");
    co_return;
  }

  std::string complete_url = prefix + "/complete";
  cloud::HttpOutcome complete =
      co_await send(client, cloud::HttpMethod::kPost, std::move(complete_url), token,
                    std::move(done), "application/json");
  if (!complete || !is_2xx(complete->status)) {
    const std::string why = !complete ? complete.error().to_string()
                                      : "status " + cloud::status_with_reason(complete->status);
    EP_LOG_WARN(kSupportLogsTarget, "[SupportLogs] complete failed: {}", why);
    co_await fail_support_log_request(client, base, token, *encoded, "LOG_COMPLETE_FAILED");
    co_return;
  }
  EP_LOG_INFO(kSupportLogsTarget, "[SupportLogs] uploaded {} bytes for request {}", size,
              request_id);
}

}  // namespace tarnbeck::agent::services
