// The local web API's key-pinning routes: the pinned organisation key, its reset by the local
// operator and the approval of a pending key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/web/router.h"

namespace tarnbeck::agent {

// GET /api/security/epk: what is pinned and what waits for approval.
boost::asio::awaitable<web::Response> get_epk_status(std::shared_ptr<WebServerState> state,
                                                     web::RequestContext& ctx);
// DELETE /api/security/epk-pin: clears the pinned and pending keys.
boost::asio::awaitable<web::Response> delete_epk_pin(std::shared_ptr<WebServerState> state,
                                                     web::RequestContext& ctx);
// POST /api/security/epk-pin/approve: pins the pending key whose fingerprint the body names.
boost::asio::awaitable<web::Response> post_approve_pending_key(
    std::shared_ptr<WebServerState> state, web::RequestContext& ctx);

}  // namespace tarnbeck::agent
