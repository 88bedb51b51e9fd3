// OVERVIEW: the drain of running transfers at shutdown: the daemon's own transfer tasks and the
// sends started over the pipe, within one shared limit (300 s of daemon time).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "apps/endpoint/agent/daemon/daemon_clock.h"
#include "apps/endpoint/agent/pipe/transfer_tasks.h"
#include "core/base/async/task.h"
#include "core/tasks/cloud_send.h"

namespace tarnbeck::agent {

inline constexpr std::chrono::seconds kDrainLimit{300};

// Transfer tasks being sent or received, by transfer id.
using ActiveTransfers = tasks::ActiveTransfers;

// Takes every task out of |active| and waits for them, then for |pipe_sends|, until each has
// ended or kDrainLimit has passed; logs "Draining {} active transfer(s) (up to 300s)..." when
// there is anything to wait for. A send that waits between two attempts, or starts to while it
// is waited for, is not waited for (any longer).
boost::asio::awaitable<void> drain_transfers(const DaemonClock& clock, ActiveTransfers& active,
                                             pipe::TransferTasks& pipe_sends);

}  // namespace tarnbeck::agent
