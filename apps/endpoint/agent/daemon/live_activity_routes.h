// The local web API's views of what runs right now: the live transfers of this agent and its
// live sync runs with their files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/web/router.h"

namespace tarnbeck::agent {

// GET /api/transfers/live: the transfers in progress, from the shared progress store.
boost::asio::awaitable<web::Response> get_live_transfers(std::shared_ptr<WebServerState> state,
                                                         web::RequestContext& ctx);
// GET /api/sync/live: the live sync runs.
boost::asio::awaitable<web::Response> get_live_sync_runs(std::shared_ptr<WebServerState> state,
                                                         web::RequestContext& ctx);
// GET /api/sync/live/:run_id/files: one page of a run's files ("cursor", "limit", "state", "q").
boost::asio::awaitable<web::Response> get_sync_run_files(std::shared_ptr<WebServerState> state,
                                                         web::RequestContext& ctx);

}  // namespace tarnbeck::agent
