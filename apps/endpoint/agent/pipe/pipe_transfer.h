// OVERVIEW: a transfer asked for over the pipe: a file ("transfer") or a folder
// ("folder_transfer") of one of this endpoint's shares, sent to a share on another endpoint of
// the account, with a "progress" line per completed chunk and one final "completed" or "error"
// line on the same connection.
//
// Order: destination parsed; source resolved ONCE and checked (exists; a folder needs the
// recursive request; lies inside a registered share); target endpoint and destination share
// looked up in the cloud; peer link reused or opened; then the send. The path that was checked
// is the path that is sent: the source is made canonical, opened beneath its share without
// following links, and sent by that canonical path; every file is read only while it is still
// the file that was opened there (a link or another file swapped in meanwhile fails the send).
//
// The send runs in a task of its own, registered in the context's TransferTasks, so it
// finishes (and its cloud status is set or its failure reported) even when the client goes
// away; progress lines stop at the first failed write while notifications keep being taken.
// A send that loses its peer (peer_retry_delay: a failed dial, a connection that closed under
// it, a receiver that restarted, or no connection left to the peer) is tried again under the chunk
// retry schedule (1, 3 and 10 s: four attempts in all) on the peer's addresses refreshed from the
// cloud's peer list, with the same transfer id, so a receiver that came back on new ports resumes
// from what it holds
// ("[DaemonAPI] Transfer {} lost peer {} ({}); refreshing its addresses, attempt {} in {}ms").
//
// Failures written as one "error" line (the request then ends normally): the texts of
// parse_endpoint_uri and resolve_source_path; "Source not found: {}"; "Source '{}' is a
// directory. Use -r/--recursive to copy folders."; "Source must be inside an authorized share:
// {}"; the cloud's error text, "Failed to get peer list", "Endpoint '{}' not found", "Endpoint
// '{}' is offline", "Endpoint '{}' has no peer ID (not running P2P)", "Invalid peer ID: {}",
// "Share '{}' not found on endpoint '{}'", "Endpoint '{}' has no shares"; "Failed to connect to
// peer: {}"; "Non-UTF-8 {} name cannot be sent safely in a transfer: {}"; "Transfer failed: {}";
// "Transfer panicked: {}".
// Failures that close the connection without a line (the returned error): the source file's
// size cannot be read; "Walk failed: {}" (including the 10,000-file cap); "P2pBackend: {}";
// any failed write of a line other than "progress".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "apps/endpoint/agent/pipe/daemon_api_context.h"
#include "apps/endpoint/agent/pipe/pipe_connection.h"
#include "apps/endpoint/agent/pipe/pipe_records.h"
#include "core/base/result.h"
#include "core/cloud/api_client.h"

namespace tarnbeck::agent::pipe {

inline constexpr std::uint32_t kPipeDefaultChunkSize = 33'554'432;  // 32 MiB
inline constexpr std::uint64_t kPipeMaxFolderFiles = 10'000;
inline constexpr std::size_t kProgressQueueCapacity = 32;

boost::asio::awaitable<Result<void>> handle_pipe_transfer(
    std::shared_ptr<const DaemonApiState> context, TransferReq fields, bool recursive,
    PipeWriter& writer);

// Tells the cloud that the pipe send |transfer_id| failed with |error| (phase
// "local_send_items", side "sender", transport "p2p"). Its own failure is logged and dropped.
boost::asio::awaitable<void> report_pipe_send_failure(cloud::ApiClient api, std::string transfer_id,
                                                      std::string error);

// Bytes done and speed for a progress line. With the shared entry: its bytes (at most
// |total_bytes|) and its speed when finite and not negative, else bytes / elapsed. Without:
// completed × chunk size (64-bit, at most |total_bytes|) and bytes / elapsed. Speed 0 when
// elapsed is not above 0.
std::pair<std::uint64_t, double> pipe_progress_figures(
    std::uint32_t completed_chunks, std::uint32_t chunk_size, std::uint64_t total_bytes,
    double elapsed_secs, const std::optional<transfer::KvBody>& entry);

}  // namespace tarnbeck::agent::pipe
