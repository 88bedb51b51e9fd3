// The local web API's share routes: the shares this agent serves, adding and removing one, and
// the NAS setting that lets the cloud manage them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "apps/endpoint/agent/daemon/local_web_server.h"
#include "apps/endpoint/agent/web/router.h"

namespace tarnbeck::agent {

// GET /api/shares: the registered shares (id, name, local path).
boost::asio::awaitable<web::Response> get_shares(std::shared_ptr<WebServerState> state,
                                                 web::RequestContext& ctx);
// POST /api/shares: authorises, registers and announces a share of a local folder.
boost::asio::awaitable<web::Response> post_share(std::shared_ptr<WebServerState> state,
                                                 web::RequestContext& ctx);
// DELETE /api/shares/{id}: revokes the local authorisation first, then the cloud's share.
boost::asio::awaitable<web::Response> delete_share_by_id(std::shared_ptr<WebServerState> state,
                                                         web::RequestContext& ctx);
// GET and PATCH /api/shares/settings: whether the cloud may manage shares (NAS endpoints only).
boost::asio::awaitable<web::Response> get_share_settings(std::shared_ptr<WebServerState> state,
                                                         web::RequestContext& ctx);
boost::asio::awaitable<web::Response> patch_share_settings(std::shared_ptr<WebServerState> state,
                                                           web::RequestContext& ctx);

}  // namespace tarnbeck::agent
