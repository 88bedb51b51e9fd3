// OVERVIEW: the worker that carries out the cloud's "sync-shares" requests one at a time.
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

#include "core/tasks/share_reconcile_queue.h"

namespace tarnbeck::agent {

// The request, its reply and the queue are the cloud task handler's (core/tasks).
using tasks::kShareReconcileQueueCapacity;
using tasks::ShareReconcileEntry;
using tasks::ShareReconcileQueue;
using tasks::ShareReconcileReply;
using tasks::ShareReconcileRequest;
using tasks::ShareReconcileResult;

// The routine that reconciles one request's entries (the cloud task handler's share
// management); it receives its context through what the function object holds.
using ShareReconcileRoutine =
    std::function<boost::asio::awaitable<ShareReconcileResult>(std::vector<ShareReconcileEntry>)>;

// Serves |queue| until it is closed and drained, then logs WARN "[Shares] Cloud reconciliation
// worker stopped" and ends. A worker that ends for any other reason (its wait cancelled) closes
// the queue, so later requests are refused at once. REQUIRES: |queue| outlives the task.
boost::asio::awaitable<void> run_shares_reconciliation(std::shared_ptr<ShareReconcileQueue> queue,
                                                       ShareReconcileRoutine routine);

}  // namespace tarnbeck::agent
