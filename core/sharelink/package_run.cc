#include "core/sharelink/package_run.h"

#include <fmt/format.h>

#include "core/base/async/blocking_job.h"
#include "core/base/async/blocking_pool.h"
#include "core/base/async/task.h"
#include "core/sharelink/checkpoint_records.h"
#include "core/sharelink/source_check.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;

namespace {

using UploaderOutcome = std::expected<std::vector<UploadedPart>, std::string>;

asio::awaitable<Result<UploaderOutcome>> uploader_task(PartUploadRun run) {
  UploaderOutcome outcome = co_await upload_share_link_parts(std::move(run));
  co_return outcome;
}

bool same_plan(const PackageScan& a, const PackageScan& b) {
  if (a.file_count != b.file_count || a.logical_size != b.logical_size ||
      a.archive_size != b.archive_size || a.root != b.root ||
      a.entries.size() != b.entries.size()) {
    return false;
  }
  // Directories by their path; files also by the file they were found as (another spelling of
  // the same portable path is another file).
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    const PackageEntry& x = a.entries[i];
    const PackageEntry& y = b.entries[i];
    if (x.path != y.path || x.kind != y.kind) return false;
    if (!x.is_dir() && (x.size != y.size || x.root != y.root || x.source_path != y.source_path)) {
      return false;
    }
  }
  return true;
}

}  // namespace

PartSender recording_part_sender(CheckpointHandle checkpoint, PartSender inner) {
  return [checkpoint = std::move(checkpoint),
          inner = std::move(inner)](SharePart part) -> std::optional<UploadError> {
    if (auto recorded = checkpoint->append_part_digest(part.part_number, part.bytes); !recorded) {
      return recorded.error();
    }
    if (!inner) return std::nullopt;
    return inner(std::move(part));
  };
}

std::expected<std::vector<PackageIndexEntryV1>, UploadError> verify_package_stream(
    const PackageScan& scan, std::uint64_t part_size, const CheckpointHandle& checkpoint) {
  if (auto refusal = invalid_part_size_error(part_size)) {
    return std::unexpected(share_link_error(*refusal));
  }
  auto large = zip_needs_large_form(scan.entries);
  if (!large) return std::unexpected(share_link_error(std::move(large).error()));
  auto streamed = stream_zip_to_channel(scan.entries, scan.logical_size, scan.file_count, part_size,
                                        *large, recording_part_sender(checkpoint, nullptr),
                                        ShareProgressFn(), scan.reader);
  if (!streamed) return std::unexpected(std::move(streamed).error());
  if (auto published = publish_checkpoint_records(*checkpoint, scan, streamed->index); !published) {
    return std::unexpected(published.error());
  }
  return std::move(streamed->index);
}

asio::awaitable<std::expected<PackagePartsResult, UploadError>> upload_package_parts(
    PackagePartsInput input) {
  if (auto refusal = invalid_part_size_error(input.part_size)) {
    co_return std::unexpected(share_link_error(*refusal));
  }
  auto verify = [root = input.plan.root, files = collect_package_entries(input.plan),
                 total = input.plan.logical_size, keep = input.keep_scan_order,
                 reader = input.plan.reader] {
    return verify_source_unchanged(root, files, total, keep, reader);
  };
  std::expected<PackageScan, std::string> fresh = co_await input.pool->run(std::move(verify));
  if (!fresh) co_return std::unexpected(share_link_error(std::move(fresh).error()));
  if (!same_plan(*fresh, input.plan)) {
    co_return std::unexpected(share_link_error(std::string(kPlanChangedText)));
  }
  auto large = zip_needs_large_form(fresh->entries);
  if (!large) co_return std::unexpected(share_link_error(std::move(large).error()));

  const std::uint64_t concurrency = input.concurrency;
  auto channel = std::make_shared<PartChannel>(
      static_cast<std::size_t>(cap_parts_in_flight(concurrency, input.part_size)));

  PartUploadRun run;
  run.urls = std::move(input.urls);
  run.parts = channel;
  run.progress = input.progress;
  run.total_bytes = fresh->archive_size;
  run.total_files = fresh->file_count;
  run.already_uploaded = input.already_uploaded;
  run.concurrency = concurrency;
  run.part_size = input.part_size;
  run.key = input.key;
  run.client = input.client;
  run.pool = input.pool;
  run.time_scale = input.time_scale;
  auto ex = co_await asio::this_coro::executor;
  auto uploading = uploader_task(std::move(run));
  TaskHandle<UploaderOutcome> uploader =
      spawn_task(ex, std::move(uploading), "share-link part uploader");

  PartSender sender = part_sender_of(channel);
  if (input.checkpoint) sender = recording_part_sender(input.checkpoint, std::move(sender));
  // The stream's plan stays here for the records; the producer works on its own copy.
  auto produce = [scan = *fresh, part_size = input.part_size, large = *large, channel,
                  progress = input.progress, sender = std::move(sender)]() {
    auto result = stream_zip_to_channel(scan.entries, scan.logical_size, scan.file_count, part_size,
                                        large, sender, progress, scan.reader);
    channel->close();  // the end of the parts for the uploader
    return result;
  };
  Result<std::expected<ZipStreamResult, UploadError>> ran =
      co_await run_blocking_job(*input.pool, std::move(produce), "", "share-link ZIP stream");
  // A producer that threw did not end the parts; the uploader finishes what it has.
  if (!ran) channel->close();
  std::expected<ZipStreamResult, UploadError> produced =
      ran ? std::move(*ran)
          : std::unexpected(retryable_error(
                fmt::format("ZIP creation panicked: {}", std::move(ran).error().message)));
  // The records go to the checkpoint as soon as the stream is whole, before the parts still in
  // flight are waited for: a later attempt finds them also when one of those parts fails.
  std::optional<UploadError> unpublished;
  if (produced && input.checkpoint) {
    auto publish = [checkpoint = input.checkpoint, plan = std::move(*fresh),
                    entries = produced->index] {
      return publish_checkpoint_records(*checkpoint, plan, entries);
    };
    std::expected<void, UploadError> published = co_await input.pool->run(std::move(publish));
    if (!published) unpublished = std::move(published).error();
  }
  Result<UploaderOutcome> uploaded = co_await uploader.join();

  if (!produced) co_return std::unexpected(std::move(produced).error());
  if (unpublished) co_return std::unexpected(std::move(*unpublished));
  if (!uploaded) {
    co_return std::unexpected(
        share_link_error(fmt::format("Upload task panicked: {}", uploaded.error().message)));
  }
  if (!*uploaded) co_return std::unexpected(share_link_error(std::move(*uploaded).error()));
  PackagePartsResult result;
  result.uploaded_parts = std::move(**uploaded);
  result.index_entries = std::move(produced->index);
  result.archive_bytes = produced->archive_size;
  result.part_count = produced->part_count;
  co_return result;
}

}  // namespace tarnbeck::sharelink
