#include "core/sharelink/package_index_upload.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "core/base/async/blocking_pool.h"
#include "core/cloud/api_error.h"
#include "core/cloud/staging_ops.h"
#include "core/config/retry.h"
#include "core/sharelink/legacy_chunks.h"
#include "core/transfer/backends/object_store/r2_backend.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

constexpr std::array<seconds, 3> kIndexPutDelays = {seconds(1), seconds(3), seconds(10)};
constexpr std::string_view kPresignLabel = "Failed to presign package index";

UploadError from_call_package_index_upload(cloud::CloudCallError error) {
  return UploadError{std::move(error.message), error.retryable};
}

}  // namespace

std::expected<PackageSidecar, UploadError> prepare_package_index(
    PackageCheckpoint& checkpoint, const cloud::ShareLinkArchiveIdentity& identity,
    std::vector<PackageIndexEntryV1> entries, std::uint64_t plaintext_size,
    const std::optional<crypto::Key32>& key) {
  if (auto bound = checkpoint.bind_archive_identity(identity); !bound) {
    return std::unexpected(bound.error());
  }
  auto stored = load_checkpoint_sidecar(checkpoint);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    // The bytes an earlier run may have sent: reused as they are, never rebuilt.
    if ((*stored)->metadata.archive_identity != identity) {
      return std::unexpected(permanent_error(std::string(kSidecarIdentityText)));
    }
    return std::move(**stored);
  }
  if (auto unexposed = ensure_sidecar_unexposed(checkpoint); !unexposed) {
    return std::unexpected(unexposed.error());
  }
  PackageIndexV1 index;
  index.package_id = checkpoint.package_id();
  index.archive.etag = identity.etag;
  index.archive.plaintext_size = plaintext_size;
  index.archive.stored_size = identity.stored_size;
  index.archive.encrypted = key.has_value();
  index.entries = std::move(entries);
  auto built = build_package_index(index, key);
  if (!built) return std::unexpected(permanent_error(std::move(built).error()));
  return publish_checkpoint_sidecar(checkpoint, identity, *built);
}

asio::awaitable<std::expected<PackageIndexPublished, UploadError>> upload_package_index(
    const cloud::ApiClient& api, PackageIndexUploadInput input) {
  auto prepare = [checkpoint = input.checkpoint, identity = input.identity,
                  entries = std::move(input.entries), size = input.plaintext_size,
                  key = input.key]() mutable {
    return prepare_package_index(*checkpoint, identity, std::move(entries), size, key);
  };
  std::expected<PackageSidecar, UploadError> sidecar = co_await input.pool->run(std::move(prepare));
  if (!sidecar) co_return std::unexpected(std::move(sidecar).error());
  const std::uint64_t stored_size = sidecar->body.size();

  auto reply = co_await cloud::presign_package_index(api, input.staging_id, stored_size);
  if (!reply) {
    co_return std::unexpected(from_call_package_index_upload(
        cloud::classify_api_error(kPresignLabel, std::move(reply).error())));
  }
  auto answer = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
  if (!answer) {
    co_return std::unexpected(from_call_package_index_upload(
        cloud::cloud_http_error(kPresignLabel, std::move(answer).error())));
  }
  if (!cloud::check_package_index_key(*answer)) {
    co_return std::unexpected(permanent_error("Cloud package index key mismatch"));
  }

  auto mark = [checkpoint = input.checkpoint] { return checkpoint->mark_sidecar_put_started(); };
  std::expected<void, UploadError> marked = co_await input.pool->run(std::move(mark));
  if (!marked) co_return std::unexpected(std::move(marked).error());
  if (stored_size == 0 || stored_size > kPackageIndexMaxBytes) {
    co_return std::unexpected(permanent_error(std::string(kStoredIndexSizeText)));
  }

  // One body for every attempt, held once: a retry sends the same buffer, never a copy of it.
  const auto body = std::make_shared<const std::string>(
      reinterpret_cast<const char*>(sidecar->body.data()), stored_size);
  Bytes().swap(sidecar->body);
  std::string last_error;
  bool retryable = true;
  for (std::size_t attempt = 0;; ++attempt) {
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = answer->url;
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    request.shared_body = body;
    cloud::HttpOutcome outcome = co_await input.client->send(std::move(request));
    if (outcome) {
      if (outcome->status >= 200 && outcome->status <= 299) {
        co_return PackageIndexPublished{input.identity.etag, kPackageIndexVersion};
      }
      last_error = fmt::format("Package index upload {}", chunk_status_text(outcome->status));
      retryable = !is_final_chunk_status(outcome->status);
    } else {
      // Without the URL: a presigned query string never reaches a message.
      last_error = transfer::relay_unreachable_error(outcome.error()).text;
      retryable = true;
    }
    if (!retryable || attempt >= kIndexPutDelays.size()) break;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        config::jittered_delay(kIndexPutDelays[attempt]));
    if (input.time_scale > 1.0) {
      wait = std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(wait.count()) / input.time_scale));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::unexpected(
      UploadError{fmt::format("Failed to upload package index: {}", last_error), retryable});
}

}  // namespace tarnbeck::sharelink
