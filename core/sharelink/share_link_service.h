// OVERVIEW: ShareLinkService, the share-link side of the cloud task handler: the acceptance of
// a share-link task (the one way a task becomes a running upload) and the replay of pending
// tasks. The handler holds it as its tasks::ShareLinkIntake.
//
// Acceptance of a task, in this order: the key-pinning gate (blocked: WARN, "share-link-error"
// for a task from signaling, nothing stored); for a task from signaling the source times
// (single file: its mtime when readable; folder with manifest: every listed file checked and
// stamped, a failure is reported and drops the task); the claim of the staging id (already
// claimed: INFO "[ShareLink] Upload already active, skipping duplicate dispatch: stagingId={}",
// nothing else); for a task from signaling the pending task file (a failure releases the claim
// and is reported); then one detached upload task.
//
// Replay: every "*.json" of the pending directory is read; a task whose share is registered is
// accepted again (no times taken, no file written, nothing sent), the others wait. Unreadable
// files are logged and left alone.
//
// Thread-safe: acceptances and replays may overlap; the claim keeps one upload per staging id.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/sharelink/share_link_context.h"
#include "core/sharelink/upload_task.h"
#include "core/tasks/share_link_intake.h"

namespace tarnbeck::sharelink {

class ShareLinkService final : public tasks::ShareLinkIntake {
 public:
  // Upload tasks are started on |ex|.
  ShareLinkService(boost::asio::any_io_executor ex,
                   std::shared_ptr<const ShareLinkUploadContext> ctx);

  boost::asio::awaitable<void> accept_share_link_task(signaling::ShareLinkUploadRequest task,
                                                      std::string share_path,
                                                      ShareReader reader) override;
  boost::asio::awaitable<void> replay_pending_share_link_uploads(
      tasks::RegisteredShares shares) override;

  // The acceptance with its mode: |from_signaling| false for a replayed task. |reader|: the
  // share's (p2p::reader_of); only what that account could read is checked and uploaded.
  boost::asio::awaitable<void> accept(signaling::ShareLinkUploadRequest task,
                                      std::string share_root, bool from_signaling,
                                      ShareReader reader = nullptr);

  // Upload tasks started and not yet ended.
  std::uint64_t running_share_link_uploads() const { return running_share_link_uploads_->load(); }
  const ActiveUploads& active_share_link_uploads() const { return *active_share_link_uploads_; }

 private:
  boost::asio::awaitable<void> report(std::string staging_id, std::string text);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<const ShareLinkUploadContext> ctx_;
  std::shared_ptr<ActiveUploads> active_share_link_uploads_ = std::make_shared<ActiveUploads>();
  std::shared_ptr<std::atomic<std::uint64_t>> running_share_link_uploads_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tarnbeck::sharelink
