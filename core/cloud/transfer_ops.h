// OVERVIEW: the cloud operations on transfer records: listing, reading, deleting, recording,
// progress, the object-store resume point and every write to a transfer's status.
//
// Each is a coroutine over a borrowed ApiClient that sends one request and yields the envelope
// whole (two also with the HTTP status), or an ApiError; none unwraps `data`. GETs are sent once
// more after a transport failure; nothing else is repeated, except by
// report_transfer_completed_with_retry. The transfer id goes into the path percent-encoded; an
// id holding "/", "?", "#", "%", "..", white space or a control character fails with an Api
// error before anything is sent.
//
// Status writes all go to PATCH "/api/transfers/{id}/status" with one of four bodies:
// TransferStatusUpdate, TransferReadyUpdate (status and checksum), TransferStatsUpdate (the
// completion report, no status) and TransferMetadataUpdate (status "uploading").
//
// REQUIRES: the client and every borrowed argument outlive the awaited call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/api_client.h"
#include "core/cloud/records/transfer.h"
#include "core/config/retry.h"

namespace tarnbeck::cloud {

// The failure members of a status report, each copied into the body unchanged.
struct TransferFailureDetails {
  std::optional<std::string> failure_phase;
  std::optional<std::string> root_cause_category;
  std::optional<std::string> side;
  std::optional<std::string> transport;
  std::optional<std::string> last_error;
  std::optional<std::string> last_progress_at;
  std::optional<std::string> agent_version;
  std::optional<std::string> platform;
  std::optional<bool> recoverable;
  std::optional<std::uint32_t> attempts;
};

// GET "/api/transfers".
ApiCall<std::vector<Transfer>> list_transfers(const ApiClient& client);
// GET "/api/transfers/{id}".
ApiCall<Transfer> get_transfer(const ApiClient& client, std::string_view transfer_id);
// GET "/api/progress/{id}".
ApiCall<TransferProgressSnapshot> get_transfer_progress(const ApiClient& client,
                                                        std::string_view transfer_id);
// DELETE "/api/transfers/{id}"; `data` must be null or absent.
ApiCall<codec::Unit> delete_transfer(const ApiClient& client, std::string_view transfer_id);

// The values of a transfer record (POST "/api/transfers/p2p/record").
struct P2pTransferRecordArgs {
  std::string transfer_id;
  std::string file_name;
  std::string checksum;  // sent also when empty
  std::string target_endpoint_id;
  std::string dest_share_id;
  std::string dest_path;
  std::optional<std::string> source_endpoint_id;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_size = 0;
};
// Without transfer method, not a folder, no file count.
ApiCall<Transfer> record_p2p_transfer(const ApiClient& client, const P2pTransferRecordArgs& args);
ApiCall<Transfer> record_p2p_transfer_with_method(const ApiClient& client,
                                                  const P2pTransferRecordArgs& args,
                                                  std::optional<std::string_view> transfer_method);
ApiCall<Transfer> record_p2p_transfer_full(const ApiClient& client,
                                           const P2pTransferRecordArgs& args,
                                           std::optional<std::string_view> transfer_method,
                                           bool is_folder,
                                           std::optional<std::uint32_t> total_files);

// PATCH status with `status`, `completedChunks` and `errorMessage` (when given) and the failure
// members of |details| (all absent without details).
ApiCall<nlohmann::json> update_transfer_status(
    const ApiClient& client, std::string_view transfer_id, std::string_view status,
    std::optional<std::uint32_t> completed_chunks, std::optional<std::string_view> error_message,
    const std::optional<TransferFailureDetails>& details);
// update_transfer_status without failure details.
ApiCall<nlohmann::json> set_transfer_status(const ApiClient& client, std::string_view transfer_id,
                                            std::string_view status,
                                            std::optional<std::uint32_t> completed_chunks,
                                            std::optional<std::string_view> error_message);
// POST "/api/transfers/{id}/tunnel-unreachable" {"code", "stage"}.
ApiCall<nlohmann::json> report_tunnel_unreachable(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::string_view code, std::string_view stage);
// PATCH status {"fileSize", "totalChunks", "transferDurationMs" when given}; no status member.
ApiCall<nlohmann::json> report_transfer_completed(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::uint64_t file_size,
                                                  std::uint32_t total_chunks,
                                                  std::optional<std::uint64_t> duration_ms);
// PATCH status {"status", "completedChunks", "errorMessage", "checksum"} (each optional one left
// out when absent); with the answer's status.
ApiCallWithStatus<nlohmann::json> update_transfer_status_with_checksum(
    const ApiClient& client, std::string_view transfer_id, std::string_view status,
    std::optional<std::uint32_t> completed_chunks, std::optional<std::string_view> error_message,
    std::optional<std::string_view> checksum);
// PATCH status {"status": "uploading", "fileSize", "totalChunks", "chunkSize", "totalFiles"};
// with the answer's status.
ApiCallWithStatus<nlohmann::json> publish_transfer_metadata(
    const ApiClient& client, std::string_view transfer_id, std::uint64_t file_size,
    std::uint32_t total_chunks, std::uint32_t chunk_size, std::optional<std::uint32_t> total_files);
// GET "/api/transfers/{id}/r2-resume".
ApiCall<R2TransferResume> get_r2_resume(const ApiClient& client, std::string_view transfer_id);

// The background completion report: report_transfer_completed with up to five attempts, waiting
// a jittered 0 s, 2 s, 5 s and 15 s between them. An attempt succeeds only on `success` true
// with `data`; every ApiError, a missing `data` ("Response success but no data") and a false
// `success` (its error, or "Unknown error") are repeated alike. Yields nothing or the text of
// the last failure; writes no log line of its own. Owns its copies of the client and the id,
// so it can run detached (co_spawn with a named client and id).
boost::asio::awaitable<std::expected<void, std::string>> report_transfer_completed_with_retry(
    ApiClient client, std::string transfer_id, std::optional<std::uint64_t> duration_ms,
    std::uint64_t file_size, std::uint32_t total_chunks);

// The same attempts under |schedule|: each wait jittered and scaled by the client, spent in
// |sleep| when one is given (a steady timer otherwise).
boost::asio::awaitable<std::expected<void, std::string>> report_transfer_completed_on_schedule(
    ApiClient client, std::string transfer_id, std::optional<std::uint64_t> duration_ms,
    std::uint64_t file_size, std::uint32_t total_chunks, config::RetrySchedule schedule,
    config::SleepFn sleep = {});

}  // namespace tarnbeck::cloud
