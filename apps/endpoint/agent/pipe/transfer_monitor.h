// OVERVIEW: keeps the agent's shared progress state useful: a periodic eviction of finished and
// silent entries, and a reconcile pass that refills it from the cloud's list of active
// transfers (run on every connection of the cloud push channel).
//
// Log lines begin "[TransferMonitor]". Nothing here fails a caller: failures are logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "core/cloud/records/transfer_progress.h"
#include "core/transfer/common/progress_sink.h"

namespace tarnbeck::agent::pipe {

inline constexpr std::chrono::seconds kEvictionPeriod{300};
inline constexpr std::uint32_t kActiveListPageSize = 200;
inline constexpr std::uint32_t kActiveListPageCap = 5;

// One row of the cloud's active-transfer list.
using cloud::TransferSlim;

// Sleeps 300 s, evicts, repeats; until the task is aborted.
boost::asio::awaitable<void> run_transfer_monitor(
    std::shared_ptr<transfer::SharedProgress> progress);

// One eviction run: terminal entries 600 s old or older, then others 86,400 s old or older.
boost::asio::awaitable<void> evict_progress_cache(
    std::shared_ptr<transfer::SharedProgress> progress);

// The failure text of a pipe send whose agent stopped before the send ended.
inline constexpr char kInterruptedSendText[] =
    "Transfer interrupted: the sending agent stopped before the transfer finished";

// Evicts, pages through the active transfers (200 rows a page, at most 5 pages; a page that
// repeats the first page's first id ends paging), keeps rows of this endpoint in an active
// status, fetches each one's progress and stores it in the shared state. With open-transfer
// marks in the context, the records of pipe sends that an earlier run left open are reported
// failed first (open_transfer_marks.h).
boost::asio::awaitable<void> reconcile_active_transfers(
    std::shared_ptr<const DaemonApiState> context);

// The rows of this endpoint in status "ready", "pending", "uploading", "connecting" or
// "transferring".
std::vector<TransferSlim> rows_to_reconcile(const std::vector<TransferSlim>& rows,
                                            const std::string& endpoint_id);

}  // namespace tarnbeck::agent::pipe
