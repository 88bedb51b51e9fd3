// The local web API's drain before an update, POST /api/internal/prepare-shutdown, for a
// supervisor that asks over HTTP (the pipe's prepare_shutdown is the other way in).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/web/router.h"

namespace tarnbeck::agent {

// Served only on the loopback block and ::1 itself (a v4-mapped form is not taken as this
// machine), and there only to the accounts that own this agent (web::PeerAccount::kAdmitted:
// 127.0.0.1 is every account's, so the socket at the other end tells). Turns drain mode on
// (pipe::enter_drain_mode) and answers 200 {"data":{"activeSyncRuns","activeTransfers",
// "draining":true},"success":true}; any other caller gets 403 {"error":"loopback-only
// endpoint","success":false} and a warning naming its address, and nothing drains.
boost::asio::awaitable<web::Response> post_prepare_shutdown(std::shared_ptr<WebServerState> state,
                                                            web::RequestContext& ctx);

}  // namespace tarnbeck::agent
