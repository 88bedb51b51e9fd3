// OVERVIEW: the agent's status record for the pipe's "get_status" (the record itself is the
// local web API's, apps/endpoint/agent/web/status_record.h), and the pieces it is built from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/web/status_record.h"
#include "core/base/clock.h"
#include "core/base/result.h"

namespace tarnbeck::agent::pipe {

// The "notice" of update-notice.json ({"fromBuild","toBuild","appliedAt"}); none when the file
// is missing, unreadable, not such an object (web::UpdateNoticeFile) or has no notice.
std::optional<web::RecentUpdate> load_update_notice(const std::filesystem::path& path);

// pending-update.json as {"build","downloadedAt"[,"maxWaitUntil"]}; none when missing or not
// such an object: a required key missing, a value of the wrong type or a repeated key.
std::optional<web::PendingAgentUpdate> read_pending_update(const std::filesystem::path& path);

// The status record of the running agent, the one builder behind the pipe's "get_status" and
// the local web server's GET "/api/status". |authenticated|: the caller holds a valid local
// session (the pipe's callers always count as such). The caller sees the endpoint (its id, the
// peer id, signaling and connectivity) when it is authenticated or the configuration holds an
// endpoint token; otherwise those read "", "", false and absent. "config.toml" (under its lock),
// ".build" and the two update files are read on the context's blocking pool; a failed read
// leaves its keys out (logged_in false for the configuration). Never fails.
boost::asio::awaitable<web::StatusSnapshot> build_status_snapshot(
    std::shared_ptr<const DaemonApiState> context, bool authenticated);

// The whole snapshot as a JSON object (keys in ascending byte order).
boost::asio::awaitable<Result<nlohmann::json>> build_pipe_status(
    std::shared_ptr<const DaemonApiState> context);

}  // namespace tarnbeck::agent::pipe
