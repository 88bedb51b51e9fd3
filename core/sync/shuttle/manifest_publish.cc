/*
 * Seals a manifest with the pair key, uploads it through a presigned URL and then announces its
 * version to the server. The upload has to succeed first, so that an announced version names an
 * object that is already stored. If the server answers that the version is stale, its own version
 * goes into the index and the call ends with an error. After an accepted announcement the plain
 * text is cached locally, and a failure there is only logged.
 */
#include "core/sync/shuttle/manifest_publish.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/cloud/presign_ops.h"
#include "core/cloud/sync_ops.h"
#include "core/crypto/sealing.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/object_upload.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

// Fails in three ways: the request itself, a refusal, and an answer without a payload. The text in
// what opens the first two errors, which tells a first request from a refresh. The strings are
// by-value parameters so that the coroutine frame owns them after the caller's temporaries are
// gone.
asio::awaitable<Result<std::string>> presign_manifest(const cloud::ApiClient* api, std::string key,
                                                      std::string what) {
  auto answer = co_await cloud::presign_upload_key(*api, key);
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("{} {}: {}", what, key, cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable,
                    fmt::format("{} {}: {}", what, key, answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr) {
    co_return Error(Errc::kProtocol, "presign_upload_key returned no data for manifest");
  }
  co_return data->url;
}

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned keeps its value. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

}  // namespace

asio::awaitable<Result<PublishTimes>> publish_manifest(const CasManifest& manifest,
                                                       const UploadContext& ctx,
                                                       std::string endpoint_id,
                                                       std::uint64_t version) {
  PublishTimes times;
  const auto upload_start = std::chrono::steady_clock::now();
  // The plain text has to live until the end of the function, where it is cached after the
  // publish.
  auto text = serialize_cas_manifest(manifest);
  if (!text) co_return std::move(text).error();
  auto sealed = crypto::seal(
      ctx.pair_key, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!sealed) {
    co_return Error(Errc::kInternal,
                    fmt::format("encrypt manifest v{}: {}", version, sealed.error().to_string()));
  }
  const std::string key = manifest_object_key(ctx.pair_id, endpoint_id, version);
  auto url = co_await presign_manifest(ctx.api, key, "presign upload for manifest");
  if (!url) co_return std::move(url).error();
  // One shared, immutable buffer serves both the upload body and this function, so the sealed
  // bytes aren't copied when the body is handed over.
  auto bytes = std::make_shared<const Bytes>(std::move(*sealed));
  const std::uint64_t sealed_len = bytes->size();
  const cloud::ApiClient* api = ctx.api;
  // Asks for a new URL for the same key, so a refresh cannot move the object away from the key
  // announced below. The pointer and the key are captured by value.
  UrlRefresh refresh = [api, key] {
    return presign_manifest(api, key, "re-presign upload for manifest");
  };
  PutOptions options;
  options.extended_retries = false;
  options.jitter = ctx.jitter;
  PutBody body{bytes, sealed_len};
  std::string label = "manifest PUT failed for " + key;
  auto put = co_await put_object_with_retry(*ctx.http, *ctx.pool, std::move(label), std::move(*url),
                                            std::move(body), refresh, options);
  if (!put) co_return std::move(put).error();
  EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] manifest uploaded to R2: {} ({} bytes)", key,
              sealed_len);
  times.manifest_upload_ms = ms_since(upload_start);

  const auto publish_start = std::chrono::steady_clock::now();
  std::optional<std::string_view> prefix = ctx.prefix();
  auto answer = co_await cloud::publish_sync_manifest(*ctx.api, ctx.pair_id, endpoint_id, version,
                                                      key, prefix);
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    "publish_sync_manifest: " + cloud::describe_api_error(answer.error()));
  }
  if (!answer->success) {
    co_return Error(Errc::kProtocol,
                    "publish_sync_manifest rejected: " + answer->error.value_or("unknown error"));
  }
  const nlohmann::json* data = answer->data ? &*answer->data : nullptr;
  // Each check guards the next, because reading a missing key or a value of the wrong type is an
  // error in the JSON library. A string such as "yes" therefore counts as not stale.
  const bool stale = data != nullptr && data->is_object() && data->contains("stale") &&
                     (*data)["stale"].is_boolean() && (*data)["stale"].get<bool>();
  if (stale) {
    std::string server = "?";
    const auto it = data->find("currentVersion");
    // A missing, negative or textual version leaves the index untouched and "?" in the message.
    if (it != data->end() && it->is_number_unsigned()) {
      const std::uint64_t current = it->get<std::uint64_t>();
      auto record = [&ctx, &endpoint_id, current] {
        return ctx.index->record_published_version(ctx.pair_id, endpoint_id, current);
      };
      if (auto r = co_await ctx.pool->run(std::move(record)); !r) {
        // Returned in place of the stale error, whose text says the local version was
        // fast-forwarded, which would not be true here.
        co_return std::move(r).error().wrap("fast-forward published version after stale publish");
      }
      server = std::to_string(current);
    }
    // If v5 was sent and the server holds v7, the index now records 7 and the error names both
    // versions.
    co_return Error(Errc::kProtocol,
                    fmt::format("[code:stale_publish] server already has manifest v{} for pair {} "
                                "(we sent v{}); local version fast-forwarded, next round "
                                "republishes",
                                server, ctx.pair_id, version));
  }
  // Taken before the cache save, so the time covers the announcement alone.
  times.publish_ms = ms_since(publish_start);
  auto save = [&ctx, &endpoint_id, &text] {
    return ctx.index->cache_manifest(ctx.pair_id, endpoint_id, "published", *text);
  };
  // The server has accepted the version by now, so returning an error would report a completed
  // publish as failed.
  if (auto r = co_await ctx.pool->run(std::move(save)); !r) {
    EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] manifest cache save failed: {}",
                r.error().to_string());
  }
  co_return times;
}

}  // namespace tarnbeck::shuttle
