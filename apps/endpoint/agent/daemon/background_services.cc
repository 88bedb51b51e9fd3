#include "apps/endpoint/agent/daemon/background_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>

#include "apps/endpoint/agent/pipe/transfer_monitor.h"
#include "apps/endpoint/agent/services/push_messages.h"
#include "apps/endpoint/agent/services/support_logs.h"
#include "apps/endpoint/agent/services/user_channel_client.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/http_client.h"
#include "core/tasks/signature_forwarder.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;

namespace {

constexpr char kBackgroundServicesLog[] = "tarnbeck_agent::daemon";
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

services::SupportLogContext support_context(const UserChannelParts& parts) {
  return services::SupportLogContext{parts.api_url,    parts.endpoint_token, parts.endpoint_id,
                                     parts.log_anchor, parts.pool,           {}};
}

asio::awaitable<void> report_pushed_progress(cloud::KvBody update,
                                             std::shared_ptr<transfer::SharedProgress> sink) {
  (void)co_await sink->report(std::move(update));
}

// One support-log collection the cloud asked for over the push channel.
asio::awaitable<void> support_log_task(services::SupportLogContext context,
                                       std::string request_id) {
  co_await services::process_support_log_request(std::move(context), std::move(request_id));
}

// A transfer's progress that the cloud pushed for another endpoint's transfer: at most one
// progress task, none for a message that is no such update.
void apply_pushed_transfer_progress(const asio::any_io_executor& ex, const nlohmann::json& message,
                                    std::shared_ptr<transfer::SharedProgress> progress,
                                    const std::string& endpoint_id) {
  if (auto update = services::pushed_transfer_progress(message, endpoint_id)) {
    spawn_detached(ex, report_pushed_progress(std::move(*update), std::move(progress)),
                   "pushed progress");
  }
}

// Moves the forwarder's folder-change triggers into the sync engine's queue, waiting for room
// when it is full (the engine consumes it, so a full queue drains); once the engine's queue is
// closed, closes the forwarder's channel so the forwarder stops.
asio::awaitable<void> bridge_folder_triggers(
    std::shared_ptr<Channel<tasks::FolderChangeTrigger>> from,
    std::shared_ptr<sync::SyncTriggerQueue> to) {
  for (;;) {
    auto [ec, trigger] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    sync::SyncTrigger changed = sync::FileChanged{std::move(trigger.share_id)};
    auto [closed] =
        co_await to->async_send(std::move(changed), asio::as_tuple(asio::use_awaitable));
    if (closed) {
      // The forwarder says so when its next trigger finds |from| closed.
      from->close();
      co_return;
    }
  }
}

asio::awaitable<void> forward_folder_signatures(
    std::shared_ptr<Channel<tasks::SignatureUpdateItem>> updates,
    std::shared_ptr<signaling::SignalingSender> signaling,
    std::shared_ptr<Channel<tasks::FolderChangeTrigger>> triggers) {
  co_await tasks::forward_signature_updates(*updates, std::move(signaling), *triggers);
}

// Removes the held receives that no active transfer of the cloud's list will continue; the
// list is taken once, so later passes have nothing left to do.
asio::awaitable<void> release_held_receives(std::shared_ptr<HeldReceives> held,
                                            std::shared_ptr<BlockingPool> pool,
                                            std::set<std::string, std::less<>> active_ids) {
  std::vector<HeldReceive> list;
  LiveReceiveCheck live;
  {
    std::lock_guard lock(held->mu);
    list.swap(held->list);
    live = held->live;
  }
  if (list.empty()) co_return;
  auto work = [list = std::move(list), ids = std::move(active_ids), live = std::move(live)] {
    return release_unclaimed_receives(list, ids, live);
  };
  (void)co_await pool->run(std::move(work));
}

}  // namespace

void handle_user_channel_message(const asio::any_io_executor& ex, const UserChannelParts& parts,
                                 const nlohmann::json& message) {
  if (message.is_object()) {
    auto data = message.find("data");
    if (data != message.end()) {
      if (auto request = services::parse_support_log_request(*data, parts.endpoint_id)) {
        spawn_detached(ex, support_log_task(support_context(parts), std::move(*request)),
                       "support-log request");
        return;
      }
    }
  }
  apply_pushed_transfer_progress(ex, message, parts.progress, parts.endpoint_id);
}

void on_user_channel_connected(const asio::any_io_executor& ex, const UserChannelParts& parts) {
  spawn_detached(ex, services::poll_pending_support_logs(support_context(parts)),
                 "support-log poll");
  auto context = std::make_shared<pipe::DaemonApiState>();
  context->cloud_standing = parts.cloud_standing;
  context->shared_progress = parts.progress;
  context->open_transfers = parts.open_transfers;
  if (parts.held_receives && parts.pool) {
    context->active_transfers_listed = [ex, held = parts.held_receives,
                                        pool = parts.pool](std::set<std::string, std::less<>> ids) {
      spawn_detached(ex, release_held_receives(held, pool, std::move(ids)), "held receives");
    };
  }
  spawn_detached(ex, pipe::reconcile_active_transfers(std::move(context)), "transfer monitor pass");
}

void start_user_channel(const asio::any_io_executor& ex, UserChannelParts parts) {
  if (parts.endpoint_token.empty()) {
    EP_LOG_WARN(kBackgroundServicesLog,
                "[Daemon] UserChannel subscription skipped: no endpoint_token in config");
    return;
  }
  auto shared = std::make_shared<const UserChannelParts>(std::move(parts));
  auto client = std::make_shared<services::UserChannelClient>();
  client->api_url = shared->api_url;
  client->token = shared->endpoint_token;
  client->time_scale = shared->time_scale;
  client->ca_file = cloud::ca_file_from_environment().value_or(std::string());
  client->on_message = [ex, shared](nlohmann::json message) {
    handle_user_channel_message(ex, *shared, message);
  };
  client->on_connected = [ex, shared] { on_user_channel_connected(ex, *shared); };
  spawn_detached(ex, services::run_user_channel(std::move(client)), "user channel");
}

std::vector<services::ShareFolder> watched_share_folders(
    const std::vector<config::AuthorizedShare>& shares) {
  std::vector<services::ShareFolder> out;
  for (const auto& share : shares) {
    if (!share.local_path.empty()) out.emplace_back(share.id, share.local_path);
  }
  return out;
}

std::shared_ptr<FolderWatching> FolderWatching::start(
    const asio::any_io_executor& ex, std::shared_ptr<BlockingPool> pool,
    std::shared_ptr<signaling::SignalingSender> signaling,
    std::shared_ptr<sync::SyncTriggerQueue> sync_triggers, double time_scale) {
  auto updates = std::make_shared<Channel<tasks::SignatureUpdateItem>>(kUnbounded);
  auto triggers = std::make_shared<Channel<tasks::FolderChangeTrigger>>(1);
  auto watching = std::make_shared<FolderWatching>();
  watching->updates_ = updates;
  watching->triggers_ = triggers;
  watching->manager_ = services::FolderWatchManager::create(
      ex, updates, std::move(pool), services::FolderWatchTiming::scaled(time_scale));
  spawn_detached(ex, services::run_folder_change_loop(watching->manager_), "folder changes");
  spawn_detached(ex, forward_folder_signatures(updates, std::move(signaling), triggers),
                 "signature forwarding");
  spawn_detached(ex, bridge_folder_triggers(triggers, std::move(sync_triggers)),
                 "folder change triggers");
  return watching;
}

asio::awaitable<void> FolderWatching::sync_folder_watchers(
    std::vector<services::ShareFolder> shares) {
  if (stopped_) co_return;
  co_await manager_->sync_folder_watchers(std::move(shares));
}

tasks::SyncShareWatchers FolderWatching::share_watcher_sync() {
  return [self = shared_from_this()](std::vector<services::ShareFolder> shares) {
    return self->sync_folder_watchers(std::move(shares));
  };
}

asio::awaitable<void> FolderWatching::stop() {
  stopped_ = true;
  std::vector<services::ShareFolder> none;
  co_await manager_->sync_folder_watchers(std::move(none));
  manager_->close_events();
  updates_->close();
  triggers_->close();
}

}  // namespace tarnbeck::agent
