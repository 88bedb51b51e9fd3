#include "core/sharelink/folder_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/staging_ops.h"
#include "core/config/retry.h"
#include "core/sharelink/archive_put.h"
#include "core/sharelink/checkpoint_records.h"
#include "core/sharelink/checkpoint_store.h"
#include "core/sharelink/log.h"
#include "core/sharelink/multipart_resume.h"
#include "core/sharelink/package_index_upload.h"
#include "core/sharelink/package_run.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/package_zip_file.h"
#include "core/sharelink/progress_report.h"
#include "core/sharelink/share_path.h"
#include "core/sharelink/source_check.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

constexpr std::string_view kArchiveKey = "archive.zip";

UploadError from_call(cloud::CloudCallError error) {
  return UploadError{std::move(error.message), error.retryable};
}

// What the end of a folder upload reports and sends.
struct FolderOutcome {
  std::optional<std::uint64_t> reported_bytes;
  std::optional<std::uint64_t> total_files;  // indexed package: the scan's file count
  std::optional<std::vector<UploadedPart>> uploaded_parts;
  std::optional<std::uint32_t> multipart_finalize;  // plain multipart: the part count
  std::optional<cloud::PackageCompletion> package_finalize;
};

std::optional<UploadError> require_durable_part_digests(const PackageCheckpoint& checkpoint,
                                                        const std::vector<std::uint32_t>& parts) {
  const std::uint32_t count = checkpoint.metadata().geometry.expected_part_count;
  const auto digests = checkpoint.part_digests();
  for (std::uint32_t part : parts) {
    if (part == 0 || part > count) {
      return permanent_error("Package checkpoint part number is invalid");
    }
    if (!digests.contains(part)) {
      return permanent_error(fmt::format("Cloud committed part {} has no durable digest", part));
    }
  }
  return std::nullopt;
}

void sort_parts(std::vector<UploadedPart>& parts) {
  std::sort(parts.begin(), parts.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
}

asio::awaitable<std::expected<FolderOutcome, UploadError>> upload_archive_single_put(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    CheckedManifest manifest, std::uint64_t total_bytes, ShareProgressFn progress) {
  const auto url = std::find_if(request.urls.begin(), request.urls.end(),
                                [](const auto& entry) { return entry.key == kArchiveKey; });
  if (url == request.urls.end()) {
    co_return std::unexpected(share_link_error("No archive.zip presigned URL provided"));
  }
  const std::uint64_t total_files = manifest.files.size();
  auto build = [root = manifest.folder, files = manifest.files, total_bytes, total_files, progress,
                reader = manifest.reader] {
    return write_package_zip(root, files, total_bytes, total_files, progress, reader);
  };
  Result<std::expected<TempArchive, std::string>> built =
      co_await run_blocking_job(*ctx->pool, std::move(build), "", "share-link ZIP creation");
  if (!built) {
    co_return std::unexpected(retryable_error(
        fmt::format("ZIP creation task panicked: {}", std::move(built).error().message)));
  }
  std::expected<TempArchive, std::string> made = std::move(*built);
  if (!made) co_return std::unexpected(share_link_error(std::move(made).error()));
  const PooledTempArchive archive(ctx->pool, std::move(*made));
  auto stat_job = [path = archive.path()] {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    return std::make_pair(size, ec);
  };
  const std::pair<std::uint64_t, std::error_code> stat =
      co_await ctx->pool->run(std::move(stat_job));
  const std::uint64_t zip_size = stat.first;
  if (stat.second) {
    co_return std::unexpected(
        share_link_error(fmt::format("Failed to stat zip file: {}", stat.second.message())));
  }
  std::shared_ptr<cloud::HttpClient> client = ctx->transfer_client;
  if (!client) client = new_transfer_client();
  if (!client) {
    co_return std::unexpected(share_link_error("Failed to upload archive.zip: no HTTP client"));
  }
  constexpr std::array<seconds, 2> kDelays = {seconds(1), seconds(2)};
  std::optional<std::pair<std::string, bool>> failure;
  for (std::size_t attempt = 0;; ++attempt) {
    failure = co_await put_archive_once(client, ctx->pool, archive.path(), zip_size, url->url);
    if (!failure || !failure->second || attempt >= kDelays.size()) break;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        config::jittered_delay(kDelays[attempt]));
    co_await scaled_sleep(*ctx, wait);
  }
  if (failure) {
    co_return std::unexpected(
        share_link_error(fmt::format("Failed to upload archive.zip: {}", failure->first)));
  }
  EP_LOG_INFO(kLogTarget, "[ShareLink] ZIP uploaded: {} bytes ({} files)", zip_size, total_files);
  co_return FolderOutcome{};
}

PackagePartsInput parts_input(const ShareLinkUploadContext& ctx, PackageScan plan,
                              const MultipartResume& resume, std::uint64_t part_size,
                              ShareProgressFn progress, std::optional<crypto::Key32> key,
                              CheckpointHandle checkpoint, bool keep_scan_order) {
  PackagePartsInput input;
  input.plan = std::move(plan);
  for (const auto& part : resume.presigned_parts)
    input.urls.emplace_back(part.part_number, part.url);
  input.part_size = part_size;
  input.progress = std::move(progress);
  input.already_uploaded = resume.committed_bytes;
  input.key = std::move(key);
  input.keep_scan_order = keep_scan_order;
  input.concurrency = share_part_concurrency();
  input.client = ctx.transfer_client;
  input.pool = ctx.pool;
  input.time_scale = ctx.time_scale;
  input.checkpoint = std::move(checkpoint);
  return input;
}

asio::awaitable<std::expected<FolderOutcome, UploadError>> upload_plain_multipart(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    CheckedManifest manifest, std::uint64_t total_bytes, ShareProgressFn progress,
    std::optional<crypto::Key32> key) {
  const std::string& staging_id = request.staging_id;
  const std::uint64_t part_size = request.multipart->part_size;
  if (auto refusal = invalid_part_size_error(part_size)) {
    co_return std::unexpected(share_link_error(*refusal));
  }
  EP_LOG_INFO(kLogTarget,
              "[ShareLink] Using multipart upload: {}B parts (endpoint presigns its own URLs)",
              part_size);
  auto verify = [root = manifest.folder, files = manifest.files, total_bytes,
                 reader = manifest.reader] {
    return verify_source_unchanged(root, files, total_bytes, false, reader);
  };
  std::expected<PackageScan, std::string> plan = co_await ctx->pool->run(std::move(verify));
  if (!plan) co_return std::unexpected(share_link_error(std::move(plan).error()));
  const std::uint64_t archive_size = plan->archive_size;
  std::expected<MultipartResume, UploadError> resume = co_await load_multipart_resume(
      ctx->api, staging_id, std::string(kArchiveKey), archive_size, part_size);
  if (!resume) co_return std::unexpected(std::move(resume).error());
  FolderOutcome out;
  out.reported_bytes = archive_size;
  if (resume->ready) {
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud already marked upload ready: stagingId={}",
                staging_id);
    co_return out;
  }
  out.multipart_finalize = resume->part_count;
  if (resume->presigned_parts.empty()) {
    EP_LOG_INFO(kLogTarget,
                "[ShareLink] All multipart parts already uploaded; finalizing cloud row: "
                "stagingId={}",
                staging_id);
    out.uploaded_parts.emplace();
    co_return out;
  }
  const std::uint64_t total_files = manifest.files.size();
  PackagePartsInput input =
      parts_input(*ctx, std::move(*plan), *resume, part_size, progress, key, nullptr, false);
  std::expected<PackagePartsResult, UploadError> result =
      co_await upload_package_parts(std::move(input));
  if (!result) co_return std::unexpected(std::move(result).error());
  EP_LOG_INFO(kLogTarget, "[ShareLink] Multipart upload done: {} bytes, {} parts ({} files)",
              result->archive_bytes, result->part_count, total_files);
  out.reported_bytes = result->archive_bytes;
  sort_parts(result->uploaded_parts);
  out.uploaded_parts = std::move(result->uploaded_parts);
  co_return out;
}

// The index records rebuilt from the archive stream on |pool|; a job that threw is its own
// retryable failure.
asio::awaitable<std::expected<std::vector<PackageIndexEntryV1>, UploadError>> rebuild_package_index(
    std::shared_ptr<BlockingPool> pool, CheckpointHandle checkpoint, PackageScan plan,
    std::uint64_t part_size) {
  auto job = [checkpoint, plan = std::move(plan), part_size] {
    return verify_package_stream(plan, part_size, checkpoint);
  };
  Result<std::expected<std::vector<PackageIndexEntryV1>, UploadError>> ran =
      co_await run_blocking_job(*pool, std::move(job), "", "share-link index rebuild");
  if (!ran) {
    co_return std::unexpected(retryable_error(
        fmt::format("Package index rebuild task panicked: {}", std::move(ran).error().message)));
  }
  co_return std::move(*ran);
}

asio::awaitable<std::expected<FolderOutcome, UploadError>> upload_indexed_package(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    fs::path folder, std::optional<crypto::Key32> key, ShareProgressFn progress,
    ShareReader reader) {
  const std::string staging_id = request.staging_id;
  auto scan_job = [path = folder, reader] { return scan_package_folder_default(path, reader); };
  Result<std::expected<PackageScan, std::string>> scanned =
      co_await run_blocking_job(*ctx->pool, std::move(scan_job), "", "share-link package scan");
  if (!scanned) {
    co_return std::unexpected(retryable_error(
        fmt::format("Package scan task panicked: {}", std::move(scanned).error().message)));
  }
  std::expected<PackageScan, std::string> scan = std::move(*scanned);
  if (!scan) co_return std::unexpected(share_link_error(std::move(scan).error()));
  if (auto mismatch = check_dispatch_summary(*scan, *request.package)) {
    co_return std::unexpected(share_link_error(std::move(*mismatch)));
  }
  const std::uint64_t total_files = scan->file_count;
  const std::uint64_t part_size = request.multipart->part_size;
  if (auto refusal = invalid_part_size_error(part_size)) {
    co_return std::unexpected(share_link_error(*refusal));
  }
  EP_LOG_INFO(kLogTarget,
              "[ShareLink] Using multipart upload: {}B parts (endpoint presigns its own URLs)",
              part_size);
  const std::uint64_t archive_size = scan->archive_size;
  auto geometry = package_geometry(staging_id, part_size, archive_size, scan->entries.size(), key);
  if (!geometry) co_return std::unexpected(std::move(geometry).error());
  auto open_job = [root = ctx->pending_dir, g = *geometry] {
    return PackageCheckpoint::open_package_checkpoint(root, g);
  };
  std::expected<CheckpointHandle, UploadError> checkpoint =
      co_await ctx->pool->run(std::move(open_job));
  if (!checkpoint) co_return std::unexpected(std::move(checkpoint).error());

  std::expected<MultipartResume, UploadError> resume = co_await load_multipart_resume(
      ctx->api, staging_id, std::string(kArchiveKey), archive_size, part_size);
  if (!resume) co_return std::unexpected(std::move(resume).error());
  FolderOutcome out;
  out.reported_bytes = archive_size;
  out.total_files = total_files;
  if (resume->ready) {
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud already marked upload ready: stagingId={}",
                staging_id);
    co_return out;
  }
  if (auto missing = require_durable_part_digests(**checkpoint, resume->committed_parts)) {
    co_return std::unexpected(std::move(*missing));
  }

  std::optional<cloud::ShareLinkArchiveIdentity> identity = resume->archive_identity;
  std::vector<PackageIndexEntryV1> records;
  auto load_records = [cp = *checkpoint, plan = *scan] {
    return load_checkpoint_records(*cp, plan);
  };

  if (identity) {
    auto bind = [cp = *checkpoint, id = *identity] { return cp->bind_archive_identity(id); };
    std::expected<void, UploadError> bound = co_await ctx->pool->run(std::move(bind));
    if (!bound) co_return std::unexpected(std::move(bound).error());
    auto loaded = co_await ctx->pool->run(std::move(load_records));
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    if (*loaded) {
      records = std::move(**loaded);
    } else {
      auto rebuilding = rebuild_package_index(ctx->pool, *checkpoint, *scan, part_size);
      auto rebuilt = co_await std::move(rebuilding);
      if (!rebuilt) co_return std::unexpected(std::move(rebuilt).error());
      records = std::move(*rebuilt);
    }
  } else {
    if (!resume->presigned_parts.empty()) {
      PackagePartsInput input =
          parts_input(*ctx, *scan, *resume, part_size, progress, key, *checkpoint, true);
      std::expected<PackagePartsResult, UploadError> result =
          co_await upload_package_parts(std::move(input));
      if (!result) co_return std::unexpected(std::move(result).error());
      EP_LOG_INFO(kLogTarget,
                  "[ShareLink] Multipart package archive uploaded: {} bytes, {} parts ({} files)",
                  result->archive_bytes, result->part_count, total_files);
      sort_parts(result->uploaded_parts);
      out.uploaded_parts = std::move(result->uploaded_parts);
      if (result->index_entries.size() != scan->entries.size()) {
        co_return std::unexpected(permanent_error(
            "Package dispatch summary mismatch: ZIP did not produce index records"));
      }
      records = std::move(result->index_entries);
    } else {
      auto loaded = co_await ctx->pool->run(std::move(load_records));
      if (!loaded) co_return std::unexpected(std::move(loaded).error());
      if (*loaded) {
        records = std::move(**loaded);
      } else {
        EP_LOG_INFO(kLogTarget,
                    "[ShareLink] Archive parts already committed; verifying package ZIP stream: "
                    "stagingId={}",
                    staging_id);
        auto rebuilding = rebuild_package_index(ctx->pool, *checkpoint, *scan, part_size);
        auto rebuilt = co_await std::move(rebuilding);
        if (!rebuilt) co_return std::unexpected(std::move(rebuilt).error());
        records = std::move(*rebuilt);
      }
    }
    auto publish = [cp = *checkpoint, plan = *scan, entries = records] {
      return publish_checkpoint_records(*cp, plan, entries);
    };
    std::expected<void, UploadError> published = co_await ctx->pool->run(std::move(publish));
    if (!published) co_return std::unexpected(std::move(published).error());

    constexpr std::string_view kArchiveLabel = "Cloud archive completion failed";
    auto reply = co_await cloud::complete_staging_archive(ctx->api, staging_id, resume->part_count);
    if (!reply) {
      co_return std::unexpected(
          from_call(cloud::classify_api_error(kArchiveLabel, std::move(reply).error())));
    }
    auto assembled = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
    if (!assembled) {
      co_return std::unexpected(
          from_call(cloud::cloud_http_error(kArchiveLabel, std::move(assembled).error())));
    }
    identity = std::move(*assembled);
    auto bind = [cp = *checkpoint, id = *identity] { return cp->bind_archive_identity(id); };
    std::expected<void, UploadError> bound = co_await ctx->pool->run(std::move(bind));
    if (!bound) co_return std::unexpected(std::move(bound).error());
  }

  PackageIndexUploadInput index;
  index.identity = *identity;
  index.entries = std::move(records);
  index.staging_id = staging_id;
  index.checkpoint = *checkpoint;
  index.plaintext_size = archive_size;
  index.key = key;
  index.client = ctx->transfer_client;
  index.pool = ctx->pool;
  index.time_scale = ctx->time_scale;
  std::expected<PackageIndexPublished, UploadError> published =
      co_await upload_package_index(ctx->api, std::move(index));
  if (!published) co_return std::unexpected(std::move(published).error());
  out.package_finalize = cloud::PackageCompletion{published->archive_etag, published->version};
  co_return out;
}

}  // namespace

asio::awaitable<std::optional<UploadError>> upload_share_folder(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    fs::path folder, std::optional<crypto::Key32> key, config::ProgressHandle clock,
    ShareReader reader) {
  const std::string staging_id = request.staging_id;
  auto ex = co_await asio::this_coro::executor;
  ShareLinkProgressContext reporter{ex, staging_id, ctx->api, ctx->signaling, clock};
  reporter.with_file_counts = true;
  ShareProgressFn progress = [reporter](std::uint64_t bytes, std::uint64_t total,
                                        std::uint64_t files, std::uint64_t total_files) {
    reporter.report_share_link_progress(bytes, total, files, total_files);
  };

  std::expected<FolderOutcome, UploadError> outcome;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  if (request.package) {
    if (!request.multipart) {
      co_return permanent_error(
          "Invalid multipart part size: package index upload requires multipart configuration");
    }
    outcome = co_await upload_indexed_package(ctx, request, folder, key, progress, reader);
    if (outcome) total_files = outcome->total_files.value_or(0);
  } else {
    if (!request.manifest) co_return share_link_error("Missing manifest for folder upload");
    auto check = [path = folder, manifest = *request.manifest, reader] {
      return check_folder_manifest(path, manifest, reader);
    };
    std::expected<CheckedManifest, std::string> checked = co_await ctx->pool->run(std::move(check));
    if (!checked) co_return share_link_error(std::move(checked).error());
    total_bytes = request.manifest->total_bytes;
    total_files = checked->files.size();
    if (request.multipart) {
      outcome = co_await upload_plain_multipart(ctx, request, std::move(*checked), total_bytes,
                                                progress, key);
    } else {
      // One plain PUT cannot carry sealed data: a keyed link never gets its folder unencrypted.
      if (key) co_return permanent_error(std::string(kSinglePutKeyedText));
      outcome = co_await upload_archive_single_put(ctx, request, std::move(*checked), total_bytes,
                                                   progress);
    }
  }
  if (!outcome) co_return std::move(outcome).error();

  const std::uint64_t reported = outcome->reported_bytes.value_or(total_bytes);
  signaling::SignalingMessage final_progress =
      signaling::msg::ShareLinkProgress{staging_id, reported, reported, total_files, total_files};
  (void)co_await ctx->signaling->send_message(std::move(final_progress));
  ProgressGate final_gate;
  report_durable_progress(ex, ctx->api, final_gate, staging_id, reported, reported);

  if (outcome->package_finalize) {
    constexpr std::string_view kFinalizeLabel = "Cloud package finalize request failed";
    auto reply =
        co_await cloud::complete_staging_upload(ctx->api, staging_id, 0, outcome->package_finalize);
    if (!reply) {
      co_return from_call(cloud::classify_api_error(kFinalizeLabel, std::move(reply).error()));
    }
    // A refusal, and an answer that reports success without its data, both fail the step.
    auto published = cloud::take_api_data_with_status(std::move(reply->response), reply->status);
    if (!published) {
      co_return from_call(cloud::cloud_http_error(kFinalizeLabel, std::move(published).error()));
    }
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud published indexed package: stagingId={}",
                staging_id);
  } else if (outcome->multipart_finalize) {
    auto reply = co_await cloud::complete_staging_multipart(ctx->api, staging_id,
                                                            *outcome->multipart_finalize);
    if (!reply) {
      co_return share_link_error(fmt::format("Cloud finalize request failed: {}",
                                             cloud::describe_api_error(reply.error())));
    }
    if (!reply->response.success) {
      co_return share_link_error(
          reply->response.error.value_or("Cloud failed to finalize share-link upload"));
    }
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud finalized multipart upload: stagingId={} parts={}",
                staging_id, *outcome->multipart_finalize);
  }
  signaling::SignalingMessage complete =
      signaling::msg::ShareLinkComplete{staging_id, std::move(outcome->uploaded_parts)};
  (void)co_await ctx->signaling->send_message(std::move(complete));
  EP_LOG_INFO(kLogTarget, "[ShareLink] Upload complete: stagingId={}", staging_id);
  co_return std::nullopt;
}

}  // namespace tarnbeck::sharelink
