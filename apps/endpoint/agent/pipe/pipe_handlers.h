// OVERVIEW: what each pipe request does and answers. One request per connection; the handler
// writes its answer line(s) through |writer| and returns. A failed write ends the connection
// with that error (and, for "shutdown" and "epk_decline", the daemon is not notified).
//
// Answers and texts by request:
//   ping                   pong
//   get_status             status {snapshot} (status_snapshot.h)
//   shutdown               shutdown_ack, then shutdown_signal
//   browse                 entries [...] | error "Share '{}' not found on this endpoint",
//                          "Invalid path: {}", "Cannot read directory: {}"
//   checksum, remove       a file-operation answer; unknown share: "Share '{}' not found"
//   epk_accept             epk_action_ack | error (approval texts, "Failed to update config: {}",
//                          "Expected pending fingerprint is required; refresh and retry")
//   epk_reset              epk_action_ack | error "Failed to update config: {}"
//   epk_decline            epk_action_ack, then logout_signal | "Failed to clear endpoint data: {}"
//   api_proxy              error "this tarnbeck CLI is outdated; reinstall to continue (see {})"
//   set_endpoint_pairing   endpoint_token_saved | error "Failed to persist pairing: {}"
//   get_transfer_progress  transfer_progress {source "local", body}
//   prepare_shutdown       draining {active_transfers (sync runs included), active_sync_runs};
//                          turns drain mode on for the rest of the process
//   web_nonce              web_nonce {nonce}: 32 hex digits, fresh; the web server's
//                          GET /api/status names it ("X-TarnBeck-Window-Nonce") until the next
//   transfer, folder_transfer   pipe_transfer.h
// An unpaired agent's pipe (DaemonApiState::unpaired) answers only ping, get_status, shutdown
// and web_nonce; anything else: error "this device is not paired yet; pair it first (`tarnbeck
// pair`)".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/pipe/pipe_connection.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/result.h"

namespace tarnbeck::agent::pipe {

boost::asio::awaitable<Result<void>> handle_daemon_request(
    DaemonRequest request, PipeWriter& writer, std::shared_ptr<const DaemonApiState> context);

// Drain mode before an update, as prepare_shutdown (and the local web server's drain route)
// asks for it: turns it on for the rest of the process, logs "[WebServer] Drain mode ON
// (supervisor handshake). active_transfers={} active_sync_runs={}" under |log_target| and
// answers the work still running (active_transfers counts the sync runs too, saturating).
boost::asio::awaitable<DrainingResp> enter_drain_mode(std::shared_ptr<const DaemonApiState> context,
                                                      const char* log_target);

// The entries of |dir| for browse, sorted: folders first (a link to a folder is not one), then
// by Unicode lower-cased name byte by byte. Unreadable entries are left out.
// Errors: "Cannot read directory: {system text}".
Result<std::vector<BrowseEntry>> list_browse_entries(const std::filesystem::path& dir);

// |text| with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// The body of a transfer_progress answer for the latest progress record, or none.
nlohmann::json transfer_progress_body(const std::optional<transfer::KvBody>& entry);

}  // namespace tarnbeck::agent::pipe
