#include "core/sync/serving/folder_sync_serving.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/base/async/blocking_job.h"
#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/sync/files/source_walker.h"
#include "core/sync/serving/inbound_run_report.h"
#include "core/sync/serving/sync_manifest_serving.h"

namespace tarnbeck::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kShareNotFound = "Target share not found";

boost::asio::awaitable<protocols::FolderSyncResponse> serve_manifest(
    std::shared_ptr<p2p::ShareTable> shares, std::shared_ptr<BlockingPool> pool, fs::path state_dir,
    protocols::SyncManifest request) {
  std::optional<p2p::LocalShare> share = co_await shares->find(request.target_share_id);
  if (!share) {
    EP_LOG_ERROR(kSyncLogTarget, "[FolderSync] Target share not found: {}",
                 request.target_share_id);
    co_return protocols::folder_sync_error_response(std::string(kShareNotFound));
  }
  std::shared_ptr<const platform::AccountAccess> reader;
  if (share->reader) reader = std::make_shared<const platform::AccountAccess>(*share->reader);
  // Resolving the share's folder walks the file system, so it belongs in the job as well.
  auto job = [share = std::move(*share), state_dir = std::move(state_dir),
              request = std::move(request), reader = std::move(reader)] {
    if (Result<void> same = p2p::still_its_folder(share); !same) {
      return protocols::folder_sync_error_response(same.error().message);
    }
    return serve_sync_manifest(fs::path(share.path), state_dir, request, reader);
  };
  Result<protocols::FolderSyncResponse> served =
      co_await run_blocking_job(*pool, std::move(job), "", "sync manifest serving");
  if (!served) {
    EP_LOG_ERROR(kSyncLogTarget, "[FolderSync] Target scan task panicked: {}",
                 served.error().message);
    co_return protocols::folder_sync_error_response("Target scan task failed");
  }
  co_return std::move(*served);
}

boost::asio::awaitable<protocols::FolderSyncResponse> serve_deletes(
    std::shared_ptr<p2p::ShareTable> shares, std::shared_ptr<BlockingPool> pool,
    protocols::DeleteFiles request) {
  std::optional<p2p::LocalShare> share = co_await shares->find(request.target_share_id);
  if (!share) co_return protocols::folder_sync_error_response(std::string(kShareNotFound));
  auto job = [share = std::move(*share), request = std::move(request)] {
    if (Result<void> same = p2p::still_its_folder(share); !same) {
      return protocols::folder_sync_error_response(same.error().message);
    }
    return serve_delete_files(fs::path(share.path), request);
  };
  // A job that threw is answered like any failure, never left without an answer.
  Result<protocols::FolderSyncResponse> served =
      co_await run_blocking_job(*pool, std::move(job), "Delete task failed", "sync delete serving");
  if (!served) co_return protocols::folder_sync_error_response(served.error().message);
  co_return std::move(*served);
}

}  // namespace

FolderSyncServing::FolderSyncServing(std::shared_ptr<p2p::ShareTable> shares,
                                     std::shared_ptr<BlockingPool> pool, fs::path state_dir,
                                     std::shared_ptr<p2p::CommandQueue> commands,
                                     std::shared_ptr<SyncActivityReporter> reporter)
    : shares_(std::move(shares)),
      pool_(std::move(pool)),
      state_dir_(std::move(state_dir)),
      commands_(std::move(commands)),
      sync_activity_reporter_(std::move(reporter)) {
  EP_CHECK(shares_ != nullptr && pool_ != nullptr && commands_ != nullptr);
}

void FolderSyncServing::set_sync_data_channel(
    std::shared_ptr<const SyncDataChannelContext> context) {
  std::lock_guard lock(sync_data_channel_mu_);
  sync_data_channel_ = std::move(context);
}

boost::asio::awaitable<protocols::FolderSyncResponse> FolderSyncServing::handle(
    p2p::PeerId peer, protocols::FolderSyncRequest request) {
  std::optional<p2p::LocalShare> target;
  if (const auto* m = std::get_if<protocols::SyncManifest>(&request);
      m && sync_activity_reporter_) {
    target = co_await shares_->find(m->target_share_id);
  }
  InboundReport report =
      begin_inbound_report(request, target, sync_activity_reporter_.get(), real_clock().wall_now());
  auto op = handle_folder_sync_request(std::move(peer), std::move(request));
  protocols::FolderSyncResponse response = co_await std::move(op);
  if (!needs_blocking_finish(report, response)) {
    finish_inbound_report(report, response, sync_activity_reporter_.get(), real_clock().wall_now());
    co_return response;
  }
  // The answer stays here: a report that fails on the way does not take it along.
  auto answer = std::make_shared<protocols::FolderSyncResponse>(std::move(response));
  auto job = [report = std::move(report), answer, reporter = sync_activity_reporter_] {
    finish_inbound_report(report, *answer, reporter.get(), real_clock().wall_now());
  };
  (void)co_await run_blocking_job(*pool_, std::move(job), "", "sync report finish");
  co_return std::move(*answer);
}

boost::asio::awaitable<protocols::FolderSyncResponse> FolderSyncServing::handle_folder_sync_request(
    p2p::PeerId peer, protocols::FolderSyncRequest request) {
  if (auto* done = std::get_if<protocols::SyncComplete>(&request)) {
    EP_LOG_INFO(kSyncLogTarget, "[FolderSync] Sync complete for transfer {}: {} files, {} bytes",
                done->transfer_id, done->total_files, done->total_bytes);
    protocols::FolderSyncResponse out;
    out.success = true;
    out.data = protocols::SyncCompleted{true};
    co_return out;
  }
  if (auto* manifest = std::get_if<protocols::SyncManifest>(&request)) {
    auto op = serve_manifest(shares_, pool_, state_dir_, std::move(*manifest));
    co_return co_await std::move(op);
  }
  if (auto* deletes = std::get_if<protocols::DeleteFiles>(&request)) {
    auto op = serve_deletes(shares_, pool_, std::move(*deletes));
    co_return co_await std::move(op);
  }
  auto* send = std::get_if<protocols::SendFiles>(&request);
  if (send == nullptr) co_return protocols::folder_sync_error_response("Invalid SendFiles request");
  SendBackInputs inputs;
  inputs.request = std::move(*send);
  inputs.requester = std::move(peer);
  inputs.shares = shares_;
  inputs.commands = commands_;
  inputs.pool = pool_;
  inputs.state_dir = state_dir_;
  inputs.reporter = sync_activity_reporter_;
  {
    std::lock_guard lock(sync_data_channel_mu_);
    inputs.data_channel = sync_data_channel_;
  }
  co_return co_await handle_send_files(std::move(inputs));
}

}  // namespace tarnbeck::sync
