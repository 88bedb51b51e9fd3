#include "core/cloud/sync_ops.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/cloud/ops_support.h"
#include "core/cloud/path_ids.h"

namespace tarnbeck::cloud {

using detail::copy;
using detail::send_body;
using detail::send_empty;

ApiCall<nlohmann::json> publish_sync_manifest(const ApiClient& client,
                                              std::string_view sync_pair_id,
                                              std::string_view endpoint_id, std::uint64_t version,
                                              std::string_view r2_key,
                                              std::optional<std::string_view> payload_prefix) {
  codec::ManifestPublishRequest body{std::string(sync_pair_id), std::string(endpoint_id), version,
                                     std::string(r2_key), copy(payload_prefix)};
  co_return co_await send_body<nlohmann::json>(client, HttpMethod::kPost,
                                               "/api/sync/manifests/publish", body);
}

ApiCall<nlohmann::json> gc_sync_chunks(const ApiClient& client, std::string_view sync_pair_id,
                                       std::string_view endpoint_id,
                                       std::span<const std::string> hashes,
                                       std::span<const std::string> pack_ids) {
  ManifestGcRequest body;
  body.sync_pair_id = std::string(sync_pair_id);
  body.endpoint_id = std::string(endpoint_id);
  body.hashes.assign(hashes.begin(), hashes.end());
  body.pack_ids.assign(pack_ids.begin(), pack_ids.end());
  co_return co_await send_body<nlohmann::json>(client, HttpMethod::kPost,
                                               "/api/sync/manifests/gc-chunks", body);
}

ApiCall<nlohmann::json> gc_sync_chunk_hashes(const ApiClient& client, std::string_view sync_pair_id,
                                             std::string_view endpoint_id,
                                             std::span<const std::string> hashes) {
  co_return co_await gc_sync_chunks(client, sync_pair_id, endpoint_id, hashes, {});
}

ApiCall<SyncPairDetail> get_sync_pair(const ApiClient& client, std::string_view sync_pair_id) {
  auto id = encode_path_id("sync pair id", sync_pair_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/sync/pairs/" + *id;
  co_return co_await send_empty<SyncPairDetail>(client, HttpMethod::kGet, path);
}

ApiCall<std::vector<PendingManifest>> list_pending_manifests(const ApiClient& client,
                                                             std::string_view endpoint_id) {
  auto id = encode_path_id("endpoint id", endpoint_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/sync/manifests/pending?endpointId=" + *id;
  co_return co_await send_empty<std::vector<PendingManifest>>(client, HttpMethod::kGet, path);
}

ApiCall<nlohmann::json> report_sync_run(const ApiClient& client, const SyncRunReport& report) {
  namespace asio = boost::asio;
  std::optional<ApiError> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               client.scaled(std::chrono::seconds(2 * attempt)));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    auto reply =
        co_await client.request<nlohmann::json>(HttpMethod::kPost, "/api/sync/runs", report);
    if (!reply) {
      const auto kind = reply.error().kind;
      if (kind != ApiError::Kind::kNetwork && kind != ApiError::Kind::kApi) {
        co_return std::unexpected(std::move(reply.error()));
      }
      last = std::move(reply.error());
      continue;
    }
    auto& response = reply->response;
    if (reply->status >= 500) {
      last = ApiError::api(fmt::format("sync run report got {}: {}", reply->status,
                                       response.error.value_or("internal server error")));
      continue;
    }
    if (response.success) co_return std::move(response);
    co_return std::unexpected(
        ApiError::api(fmt::format("sync run report rejected ({}): {}", reply->status,
                                  response.error.value_or("unknown error"))));
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace tarnbeck::cloud
