// OVERVIEW: the daemon's background services: the user push channel with its two callbacks
// (support-log requests, relayed transfer progress; a pending support-log poll and a transfer
// monitor pass after every connection), and folder watching (the watch manager, its change
// task and the forwarding of changed signatures to the cloud and the sync engine).
//
// Everything here is started once by the run and lives for the life of the agent.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/endpoint/agent/daemon/stale_partials.h"
#include "apps/endpoint/agent/pipe/cloud_standing.h"
#include "apps/endpoint/agent/pipe/open_transfer_marks.h"
#include "apps/endpoint/agent/services/folder_watcher.h"
#include "core/base/async/blocking_pool.h"
#include "core/config/endpoint_config.h"
#include "core/signaling/sender.h"
#include "core/sync/engine/sync_pair.h"
#include "core/tasks/share_reconciliation.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::agent {

// The chunked receives that the start-up sweep kept; the first complete list of the cloud's
// active transfers decides which of them a sender may still continue.
struct HeldReceives {
  std::mutex mu;
  std::vector<HeldReceive> list;  // guarded by mu
  // Whether the running receiver holds a transfer; set before the list is released.
  LiveReceiveCheck live;
};

struct UserChannelParts {
  std::string api_url;
  std::string endpoint_token;
  std::string endpoint_id;
  // A file in the directory that holds "supervisor.log" and "tarnbeck.log".
  std::filesystem::path log_anchor;
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<transfer::SharedProgress> progress;
  std::shared_ptr<pipe::CloudStanding> cloud_standing;
  double time_scale = 1.0;
  // Pipe sends an earlier run left open: each connection's reconcile pass closes their records.
  std::shared_ptr<pipe::OpenTransferMarks> open_transfers;
  std::shared_ptr<HeldReceives> held_receives;  // null: none
};

// Starts the user push channel's task, or logs why not (no endpoint token).
void start_user_channel(const boost::asio::any_io_executor& ex, UserChannelParts parts);

// The callback work, exposed for the run's wiring and its tests.
void handle_user_channel_message(const boost::asio::any_io_executor& ex,
                                 const UserChannelParts& parts, const nlohmann::json& message);
void on_user_channel_connected(const boost::asio::any_io_executor& ex,
                               const UserChannelParts& parts);

// The (share id, local folder) pairs of the shares that have a local folder, in list order.
std::vector<services::ShareFolder> watched_share_folders(
    const std::vector<config::AuthorizedShare>& shares);

class FolderWatching : public std::enable_shared_from_this<FolderWatching> {
 public:
  // Builds the manager and starts its change task and the forwarding of its updates through
  // |signaling| to the cloud, then as file-change triggers into |sync_triggers|.
  static std::shared_ptr<FolderWatching> start(
      const boost::asio::any_io_executor& ex, std::shared_ptr<BlockingPool> pool,
      std::shared_ptr<signaling::SignalingSender> signaling,
      std::shared_ptr<sync::SyncTriggerQueue> sync_triggers, double time_scale);

  // Keeps one watch per listed share (share id, local folder) and stops the others; after
  // stop() it does nothing.
  boost::asio::awaitable<void> sync_folder_watchers(std::vector<services::ShareFolder> shares);

  // sync_folder_watchers as the shares reconciliation calls it.
  tasks::SyncShareWatchers share_watcher_sync();

  // Stops every folder watch and ends the change, forwarding and trigger tasks (their frames
  // hold the channels they wait on, so they would otherwise outlive the daemon).
  boost::asio::awaitable<void> stop();

 private:
  bool stopped_ = false;  // on the daemon's executor only
  std::shared_ptr<services::FolderWatchManager> manager_;
  std::shared_ptr<Channel<tasks::SignatureUpdateItem>> updates_;
  std::shared_ptr<Channel<tasks::FolderChangeTrigger>> triggers_;
};

}  // namespace tarnbeck::agent
