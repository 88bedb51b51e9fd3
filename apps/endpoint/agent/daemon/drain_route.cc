#include "apps/endpoint/agent/daemon/drain_route.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "apps/endpoint/agent/pipe/pipe_handlers.h"
#include "apps/endpoint/agent/web/http_server.h"
#include "apps/endpoint/agent/web/json_answer.h"
#include "core/base/log.h"

namespace tarnbeck::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr char kDrainLog[] = "tarnbeck_agent::web_server";

// "127.0.0.1:50123", "[::1]:50123".
std::string drain_peer_text(const asio::ip::tcp::endpoint& peer) {
  const asio::ip::address a = peer.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), peer.port())
                   : fmt::format("{}:{}", a.to_string(), peer.port());
}

}  // namespace

asio::awaitable<web::Response> post_prepare_shutdown(std::shared_ptr<WebServerState> state,
                                                     web::RequestContext& ctx) {
  if (!web::is_loopback_address(ctx.peer.address()) || ctx.account != web::PeerAccount::kAdmitted) {
    EP_LOG_WARN(kDrainLog, "[WebServer] /api/internal/prepare-shutdown rejected from {}",
                drain_peer_text(ctx.peer));
    co_return web::with_status(
        web::json_response(nlohmann::json{{"error", "loopback-only endpoint"}, {"success", false}}),
        http::status::forbidden);
  }
  const pipe::DrainingResp counts = co_await pipe::enter_drain_mode(state->context, kDrainLog);
  co_return web::json_response(nlohmann::json{{"data",
                                               {{"activeSyncRuns", counts.active_sync_runs},
                                                {"activeTransfers", counts.active_transfers},
                                                {"draining", true}}},
                                              {"success", true}});
}

}  // namespace tarnbeck::agent
