// OVERVIEW: the daemon's run: start-up in its fixed order, the main event loop and the shutdown.
//
// Start-up: start line, pid file, cloud clients, device identity, the peer-to-peer node on TCP
// and QUIC, the public address and the external addresses, the first heartbeat with its
// retries and exits, key pinning and shares, sweeps, the replay of journaled transfers, the
// transfer tuning, the peer-gate refresh, the owner-only lock-down of the configuration, the
// local services, "Endpoint daemon running. Press Ctrl+C to stop." and the loop.
//
// The loop waits for the first of: the heartbeat timer, or an event that one of its sources
// (a wake-up signal, a queue, a process signal) forwards into the loop's event channel. Each
// source is a small forwarding task (loop_events.h), so a subsystem joins the loop by adding a
// source and a case to the dispatch, without restructuring it. Events are handled one at a time,
// to their end. The data path, the cloud session, the heartbeat and the transfer drain are
// components of their own beside the run.
//
// Shutdown: drain, "Shutting down...", local services aborted, pid file removed, node stopped;
// run_daemon then returns 0. Exit codes 42 and 43 end the process at once, without any of that.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "apps/endpoint/agent/daemon/daemon.h"
#include "core/base/result.h"

namespace tarnbeck::agent {

boost::asio::awaitable<Result<int>> run_daemon_impl(DaemonConfig config);

}  // namespace tarnbeck::agent
