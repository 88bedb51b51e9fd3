#include "core/sharelink/file_multipart.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/api_error.h"
#include "core/cloud/staging_ops.h"
#include "core/sharelink/log.h"
#include "core/sharelink/multipart_resume.h"
#include "core/sharelink/package_scan.h"
#include "core/sharelink/progress_report.h"
#include "core/sharelink/share_path.h"
#include "platform/file_reader.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using UploaderOutcome = std::expected<std::vector<UploadedPart>, std::string>;

asio::awaitable<Result<UploaderOutcome>> uploader_task(PartUploadRun run) {
  UploaderOutcome outcome = co_await upload_share_link_parts(std::move(run));
  co_return outcome;
}

}  // namespace

std::expected<std::uint64_t, std::string> read_file_parts(const platform::ConfinedFile& file,
                                                          const std::set<std::uint32_t>& wanted,
                                                          const PartSender& sender,
                                                          std::uint64_t part_size,
                                                          std::uint64_t file_size,
                                                          std::uint32_t part_count) {
  std::uint64_t total = 0;
  for (std::uint32_t n = 1; n <= part_count; ++n) {
    const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * part_size;
    const std::uint64_t length = offset < file_size ? std::min(part_size, file_size - offset) : 0;
    if (length == 0) break;
    if (!wanted.contains(n)) continue;
    std::string bytes(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
      auto got = file.read_at(
          offset + done,
          std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + done, length - done));
      if (!got) return std::unexpected(fmt::format("Failed to read file: {}", got.error().message));
      if (*got == 0)
        return std::unexpected(std::string("Failed to read file: failed to fill whole buffer"));
      done += *got;
    }
    if (auto error = sender(SharePart{n, std::move(bytes)})) return std::unexpected(error->message);
    total += length;
  }
  return total;
}

asio::awaitable<std::optional<UploadError>> upload_single_file_multipart(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::shared_ptr<platform::ConfinedFile> file, std::optional<crypto::Key32> key,
    config::ProgressHandle clock) {
  const std::string staging_id = request.staging_id;
  const std::uint64_t part_size = request.multipart->part_size;
  const std::uint64_t file_size = request.file_size;
  EP_LOG_INFO(kLogTarget,
              "[ShareLink] Single file multipart upload: {}B parts (endpoint presigns its own "
              "URLs)",
              part_size);
  auto ex = co_await asio::this_coro::executor;

  // The open handle's own status: the file that is read is the file that is checked.
  auto stat_job = [file] { return file->status(); };
  Result<platform::EntryInfo> info = co_await ctx->pool->run(std::move(stat_job));
  if (!info)
    co_return share_link_error(fmt::format("Failed to stat file: {}", info.error().message));
  const platform::FileStatus status = file_status_of(*info);
  if (!status.regular) co_return permanent_error("Upload path is not a file");
  if (status.size != file_size) {
    co_return permanent_error(fmt::format("File size changed before upload (expected {}, got {})",
                                          file_size, status.size));
  }
  if (request.source_mtime_ms) {
    if (auto now_ms = file_mtime_ms(status); now_ms && *now_ms != *request.source_mtime_ms) {
      co_return permanent_error(fmt::format("source file changed before upload (mtime {} → {})",
                                            *request.source_mtime_ms, *now_ms));
    }
  }
  ShareLinkProgressContext reporter{ex, staging_id, ctx->api, ctx->signaling, clock};
  ShareProgressFn progress = [reporter](std::uint64_t bytes, std::uint64_t total,
                                        std::uint64_t files, std::uint64_t total_files) {
    reporter.report_share_link_progress(bytes, total, files, total_files);
  };

  std::expected<MultipartResume, UploadError> resume =
      co_await load_multipart_resume(ctx->api, staging_id, "_file", file_size, part_size);
  if (!resume) co_return std::move(resume).error();

  std::uint64_t reported = file_size;
  std::optional<std::uint32_t> finalize_count;
  std::optional<std::vector<UploadedPart>> uploaded;
  if (resume->ready) {
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud already marked upload ready: stagingId={}",
                staging_id);
  } else if (resume->presigned_parts.empty()) {
    EP_LOG_INFO(kLogTarget,
                "[ShareLink] All multipart parts already uploaded; finalizing cloud row: "
                "stagingId={}",
                staging_id);
    finalize_count = resume->part_count;
    uploaded.emplace();
  } else {
    finalize_count = resume->part_count;
    const auto part_count = static_cast<std::uint32_t>(part_count_of(file_size, part_size));
    const std::uint64_t concurrency = share_part_concurrency();
    const std::uint64_t in_flight = cap_parts_in_flight(concurrency, part_size);
    auto channel = std::make_shared<PartChannel>(static_cast<std::size_t>(in_flight));
    std::set<std::uint32_t> wanted;
    PartUploadRun run;
    for (const auto& part : resume->presigned_parts) {
      wanted.insert(part.part_number);
      run.urls.emplace_back(part.part_number, part.url);
    }
    run.parts = channel;
    run.progress = progress;
    run.total_bytes = file_size;
    run.total_files = 1;
    run.already_uploaded = resume->committed_bytes;
    run.concurrency = in_flight;
    run.part_size = part_size;
    run.key = key;
    run.client = ctx->transfer_client;
    run.pool = ctx->pool;
    run.time_scale = ctx->time_scale;
    auto uploading = uploader_task(std::move(run));
    TaskHandle<UploaderOutcome> uploader =
        spawn_task(ex, std::move(uploading), "share-link part uploader");
    uploader.set_abort_on_drop(true);
    auto read = [file, wanted = std::move(wanted), channel, part_size, file_size, part_count] {
      auto sent =
          read_file_parts(*file, wanted, part_sender_of(channel), part_size, file_size, part_count);
      channel->close();
      return sent;
    };
    Result<std::expected<std::uint64_t, std::string>> read_ran =
        co_await run_blocking_job(*ctx->pool, std::move(read), "", "share-link file read");
    // A reader that threw did not end the parts; the uploader finishes what it has.
    if (!read_ran) channel->close();
    Result<UploaderOutcome> parts = co_await uploader.join();
    // The parts read before the failure are finished first (the channel has ended), so the cloud
    // holds them and a later attempt sends only the rest.
    if (!read_ran) {
      co_return retryable_error(
          fmt::format("File read task panicked: {}", read_ran.error().message));
    }
    std::expected<std::uint64_t, std::string> read_result = std::move(*read_ran);
    if (!read_result) co_return share_link_error(std::move(read_result).error());
    if (!parts) {
      co_return share_link_error(fmt::format("Upload task panicked: {}", parts.error().message));
    }
    if (!*parts) co_return share_link_error(std::move(*parts).error());
    progress(file_size, file_size, 1, 1);
    EP_LOG_INFO(kLogTarget, "[ShareLink] File multipart upload done: {} bytes, {} parts", file_size,
                part_count);
    uploaded = std::move(**parts);
  }

  // Final progress: the full size, whatever the gates held back.
  signaling::SignalingMessage final_progress =
      signaling::msg::ShareLinkProgress{staging_id, reported, reported, {}, {}};
  (void)co_await ctx->signaling->send_message(std::move(final_progress));
  ProgressGate final_gate;
  report_durable_progress(ex, ctx->api, final_gate, staging_id, reported, reported);

  if (finalize_count) {
    auto reply = co_await cloud::complete_staging_multipart(ctx->api, staging_id, *finalize_count);
    if (!reply) {
      co_return share_link_error(fmt::format("Cloud finalize request failed: {}",
                                             cloud::describe_api_error(reply.error())));
    }
    if (!reply->response.success) {
      co_return share_link_error(
          reply->response.error.value_or("Cloud failed to finalize share-link upload"));
    }
    EP_LOG_INFO(kLogTarget, "[ShareLink] Cloud finalized multipart upload: stagingId={} parts={}",
                staging_id, *finalize_count);
  }
  signaling::SignalingMessage complete = signaling::msg::ShareLinkComplete{staging_id, uploaded};
  (void)co_await ctx->signaling->send_message(std::move(complete));
  EP_LOG_INFO(kLogTarget, "[ShareLink] Upload complete: stagingId={}", staging_id);
  co_return std::nullopt;
}

}  // namespace tarnbeck::sharelink
