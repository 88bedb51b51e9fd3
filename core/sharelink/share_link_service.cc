#include "core/sharelink/share_link_service.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/running_unit.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/sharelink/log.h"
#include "core/sharelink/pending_store.h"
#include "core/sharelink/share_path.h"
#include "platform/files.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The text of a failure of the blocking job that does a step's file work.
constexpr std::string_view kBackgroundFailed = "background task failed";

// What one listing of the pending directory found.
struct PendingScan {
  std::optional<std::string> dir_error;  // the directory could not be listed (not: is missing)
  std::vector<signaling::ShareLinkUploadRequest> tasks;
};

PendingScan scan_pending_dir(const fs::path& dir) {
  PendingScan scan;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) scan.dir_error = ec.message();
    return scan;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_task_file_name(path.filename().string())) continue;
    Result<std::string> bytes = platform::read_file(path);
    if (!bytes) {
      EP_LOG_WARN(kLogTarget, "[ShareLink] Failed to read pending upload {}: {}", path.string(),
                  bytes.error().message);
      continue;
    }
    Result<signaling::ShareLinkUploadRequest> task = read_pending_task(*bytes);
    if (!task) {
      EP_LOG_WARN(kLogTarget, "[ShareLink] Ignoring unreadable pending upload {}: {}",
                  path.string(), task.error().message);
      continue;
    }
    scan.tasks.push_back(std::move(*task));
  }
  if (ec)
    EP_LOG_WARN(kLogTarget, "[ShareLink] Failed to read pending upload entry: {}", ec.message());
  return scan;
}

}  // namespace

ShareLinkService::ShareLinkService(asio::any_io_executor ex,
                                   std::shared_ptr<const ShareLinkUploadContext> ctx)
    : ex_(std::move(ex)), ctx_(std::move(ctx)) {}

asio::awaitable<void> ShareLinkService::report(std::string staging_id, std::string text) {
  signaling::SignalingMessage error =
      signaling::msg::ShareLinkError{std::move(staging_id), std::move(text)};
  (void)co_await ctx_->signaling->send_message(std::move(error));
}

asio::awaitable<void> ShareLinkService::accept_share_link_task(
    signaling::ShareLinkUploadRequest task, std::string share_path, ShareReader reader) {
  auto op = accept(std::move(task), std::move(share_path), true, std::move(reader));
  co_await std::move(op);
}

asio::awaitable<void> ShareLinkService::accept(signaling::ShareLinkUploadRequest task,
                                               std::string share_root, bool from_signaling,
                                               ShareReader reader) {
  const std::string staging_id = task.staging_id;

  if (std::optional<std::string> blocked = co_await ctx_->gate.epk_block_reason()) {
    EP_LOG_WARN(kLogTarget, "[ShareLink] TarnSignet state blocks upload stagingId={}: {}",
                staging_id, *blocked);
    if (from_signaling) co_await report(staging_id, *blocked);
    co_return;
  }

  if (from_signaling && !task.is_folder && !task.source_mtime_ms) {
    auto stat = [root = share_root, path = task.path, reader]() -> std::optional<std::int64_t> {
      auto resolved = resolve_share_upload_path(root, path, reader);
      if (!resolved) return std::nullopt;
      auto status = platform::stat_file(*resolved);
      if (!status) return std::nullopt;
      return file_mtime_ms(*status);
    };
    Result<std::optional<std::int64_t>> stamped =
        co_await run_blocking_job(*ctx_->pool, std::move(stat), "", "share-link source time");
    // A job that failed leaves the time absent, as an unreadable file does.
    if (stamped) task.source_mtime_ms = *stamped;
  }
  if (from_signaling && task.is_folder && task.manifest) {
    auto capture = [t = task, root = share_root, reader]() mutable {
      std::optional<std::string> failure = capture_folder_source_mtimes(t, root, reader);
      return std::make_pair(std::move(t), std::move(failure));
    };
    Result<std::pair<signaling::ShareLinkUploadRequest, std::optional<std::string>>> captured =
        co_await run_blocking_job(*ctx_->pool, std::move(capture), "", "share-link folder times");
    if (!captured) captured = std::make_pair(task, std::optional<std::string>(kBackgroundFailed));
    auto& [stamped, failure] = *captured;
    if (failure) {
      EP_LOG_WARN(kLogTarget,
                  "[ShareLink] Failed to capture folder source mtimes: stagingId={} error={}",
                  staging_id, *failure);
      co_await report(staging_id, *failure);
      co_return;
    }
    task = std::move(stamped);
  }

  if (!active_share_link_uploads_->claim(staging_id)) {
    EP_LOG_INFO(kLogTarget,
                "[ShareLink] Upload already active, skipping duplicate dispatch: stagingId={}",
                staging_id);
    co_return;
  }

  if (from_signaling) {
    auto persist = [dir = ctx_->pending_dir, t = task] { return persist_pending_task(dir, t); };
    Result<Result<void>> ran =
        co_await run_blocking_job(*ctx_->pool, std::move(persist), "", "share-link persist");
    Result<void> stored =
        ran ? std::move(*ran)
            : Result<void>(Error(
                  Errc::kInternal,
                  fmt::format("Failed to persist pending share-link task: {}", kBackgroundFailed)));
    if (!stored) {
      active_share_link_uploads_->release(staging_id);
      co_await report(staging_id, stored.error().message);
      co_return;
    }
  }

  spawn_detached(ex_,
                 run_share_link_upload_task(ctx_, std::move(task), std::move(share_root),
                                            std::move(reader), active_share_link_uploads_,
                                            RunningUnit(running_share_link_uploads_)),
                 "share-link-upload");
}

asio::awaitable<void> ShareLinkService::replay_pending_share_link_uploads(
    tasks::RegisteredShares shares) {
  auto list = [dir = ctx_->pending_dir] { return scan_pending_dir(dir); };
  Result<PendingScan> listed =
      co_await run_blocking_job(*ctx_->pool, std::move(list), "", "share-link pending scan");
  PendingScan scan;
  if (listed) {
    scan = std::move(*listed);
  } else {
    scan.dir_error = std::string(kBackgroundFailed);
  }
  if (scan.dir_error) {
    EP_LOG_WARN(kLogTarget, "[ShareLink] Failed to read pending upload dir {}: {}",
                ctx_->pending_dir.string(), *scan.dir_error);
    co_return;
  }
  for (auto& task : scan.tasks) {
    auto share = shares.find(task.share_id);
    if (share == shares.end()) {
      EP_LOG_DEBUG(kLogTarget,
                   "[ShareLink] Pending upload waiting for share sync: stagingId={} shareId={}",
                   task.staging_id, task.share_id);
      continue;
    }
    EP_LOG_INFO(kLogTarget, "[ShareLink] Replaying pending upload: stagingId={} shareId={}",
                task.staging_id, task.share_id);
    std::string root = share->second.path;
    auto op = accept(std::move(task), std::move(root), false, p2p::reader_of(share->second));
    co_await std::move(op);
  }
}

}  // namespace tarnbeck::sharelink
