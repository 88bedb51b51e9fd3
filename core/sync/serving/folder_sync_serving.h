// OVERVIEW: FolderSyncServing, the node's handler of folder-sync requests from admitted peers:
// "sync_manifest" and "delete_files" run on the blocking pool against the target share's folder
// (sync_manifest_serving.h), "send_files" sends the requested files back to the requester
// through the node's command queue (send_back.h), "sync_complete" is logged and acknowledged.
//
// With a sync activity reporter, each request is wrapped in its activity reporting
// (inbound_run_report.h): the requester's run shows in this endpoint's live sync view, and
// send-backs this endpoint's own push leg already carries are dropped from the plan.
//
// Thread-safe: any number of requests may run at once. |shares|, |pool| and |commands| must be
// non-null.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/async/blocking_pool.h"
#include "core/node/node_command.h"
#include "core/protocols/folder_sync_request_handler.h"
#include "core/protocols/local_share.h"
#include "core/sync/engine/activity_reporter.h"
#include "core/sync/serving/send_back.h"

namespace tarnbeck::sync {

class FolderSyncServing : public p2p::FolderSyncRequestHandler {
 public:
  // |state_dir|: the snapshot store's directory ("sync" in the configuration directory).
  // |commands|: the node's command queue, through which send-backs leave. |reporter| (optional)
  // is where the runs of requesters and their send-backs are reported (null: nowhere).
  FolderSyncServing(std::shared_ptr<p2p::ShareTable> shares, std::shared_ptr<BlockingPool> pool,
                    std::filesystem::path state_dir, std::shared_ptr<p2p::CommandQueue> commands,
                    std::shared_ptr<SyncActivityReporter> reporter = nullptr);

  // The data-channel context chunked send-backs use from now on (none: they run without it).
  void set_sync_data_channel(std::shared_ptr<const SyncDataChannelContext> context);

  boost::asio::awaitable<protocols::FolderSyncResponse> handle(
      p2p::PeerId peer, protocols::FolderSyncRequest request) override;

 private:
  // The request itself, without the activity reporting.
  boost::asio::awaitable<protocols::FolderSyncResponse> handle_folder_sync_request(
      p2p::PeerId peer, protocols::FolderSyncRequest request);

  std::shared_ptr<p2p::ShareTable> shares_;
  std::shared_ptr<BlockingPool> pool_;
  std::filesystem::path state_dir_;
  std::shared_ptr<p2p::CommandQueue> commands_;
  std::shared_ptr<SyncActivityReporter> sync_activity_reporter_;
  mutable std::mutex sync_data_channel_mu_;
  std::shared_ptr<const SyncDataChannelContext>
      sync_data_channel_;  // guarded by sync_data_channel_mu_
};

}  // namespace tarnbeck::sync
