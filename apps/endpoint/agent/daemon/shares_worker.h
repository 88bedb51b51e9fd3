// OVERVIEW: the worker that carries out the cloud's "sync-shares" requests one at a time, and
// the removal of shares a failed run had just created in the cloud.
//
// The cloud task handler puts each request (the cloud's share entries and a one-shot reply)
// into a bounded queue of 8; run_shares_reconciliation takes them in order and runs the
// share-management routine it was given for each, so two reconciliations never overlap. A
// requester that stopped waiting does not stop the run; its result is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/channel.h"
#include "core/cloud/api_client.h"

namespace tarnbeck::agent {

// One share as the cloud sends it in a "sync-shares" command.
struct ShareReconcileEntry {
  std::string id;
  std::string name;
  std::string local_path;
  bool operator==(const ShareReconcileEntry&) const = default;
};

// The routine's result: the share entries it settled on, or an error text.
struct ShareReconcileResult {
  bool ok = false;
  std::vector<ShareReconcileEntry> entries;
  std::string error;
};

// The reply slot of one request: a channel of capacity 1 that the requester receives from.
// The worker send()s without waiting; a requester that has gone leaves it unread.
using ShareReconcileReply = std::shared_ptr<Channel<ShareReconcileResult>>;

struct ShareReconcileRequest {
  std::vector<ShareReconcileEntry> entries;
  ShareReconcileReply reply;
};

inline constexpr std::size_t kShareReconcileQueueCapacity = 8;
using ShareReconcileQueue = Channel<ShareReconcileRequest>;

// The routine that reconciles one request's entries (the cloud task handler's share
// management); it receives its context through what the function object holds.
using ShareReconcileRoutine =
    std::function<boost::asio::awaitable<ShareReconcileResult>(std::vector<ShareReconcileEntry>)>;

// Serves |queue| until it is closed and drained, then logs WARN "[Shares] Cloud reconciliation
// worker stopped" and ends. REQUIRES: |queue| outlives the task.
boost::asio::awaitable<void> run_shares_reconciliation(std::shared_ptr<ShareReconcileQueue> queue,
                                                       ShareReconcileRoutine routine);

// DELETE "/api/shares/{id}" for each id in order, one at a time; failures are dropped.
boost::asio::awaitable<void> delete_cloud_shares(cloud::ApiClient client,
                                                 std::vector<std::string> share_ids);

}  // namespace tarnbeck::agent
