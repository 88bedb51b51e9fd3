#include "core/cloud/transfer_ops.h"

#include "core/cloud/ops_support.h"
#include "core/cloud/path_ids.h"
#include "core/cloud/records/request_bodies.h"
#include "core/cloud/records/unwrap.h"
#include "core/config/retry.h"

namespace tarnbeck::cloud {

using detail::copy;
using detail::send_body;
using detail::send_body_with_status;
using detail::send_empty;

namespace {

ApiResult<std::string> transfer_path(std::string_view transfer_id, std::string_view suffix) {
  auto id = encode_path_id("transfer id", transfer_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return "/api/transfers/" + *id + std::string(suffix);
}

}  // namespace

ApiCall<std::vector<Transfer>> list_transfers(const ApiClient& client) {
  co_return co_await send_empty<std::vector<Transfer>>(client, HttpMethod::kGet, "/api/transfers");
}

ApiCall<Transfer> get_transfer(const ApiClient& client, std::string_view transfer_id) {
  auto path = transfer_path(transfer_id, "");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_empty<Transfer>(client, HttpMethod::kGet, *path);
}

ApiCall<TransferProgressSnapshot> get_transfer_progress(const ApiClient& client,
                                                        std::string_view transfer_id) {
  auto id = encode_path_id("transfer id", transfer_id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/api/progress/" + *id;
  co_return co_await send_empty<TransferProgressSnapshot>(client, HttpMethod::kGet, path);
}

ApiCall<codec::Unit> delete_transfer(const ApiClient& client, std::string_view transfer_id) {
  auto path = transfer_path(transfer_id, "");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_empty<codec::Unit>(client, HttpMethod::kDelete, *path);
}

ApiCall<Transfer> record_p2p_transfer(const ApiClient& client, const P2pTransferRecordArgs& args) {
  co_return co_await record_p2p_transfer_with_method(client, args, std::nullopt);
}

ApiCall<Transfer> record_p2p_transfer_with_method(const ApiClient& client,
                                                  const P2pTransferRecordArgs& args,
                                                  std::optional<std::string_view> transfer_method) {
  co_return co_await record_p2p_transfer_full(client, args, transfer_method, false, std::nullopt);
}

ApiCall<Transfer> record_p2p_transfer_full(const ApiClient& client,
                                           const P2pTransferRecordArgs& args,
                                           std::optional<std::string_view> transfer_method,
                                           bool is_folder,
                                           std::optional<std::uint32_t> total_files) {
  P2pTransferRecordRequest body;
  body.transfer_id = args.transfer_id;
  body.source_endpoint_id = args.source_endpoint_id;
  body.file_name = args.file_name;
  body.file_size = args.file_size;
  body.checksum = args.checksum;
  body.target_endpoint_id = args.target_endpoint_id;
  body.dest_share_id = args.dest_share_id;
  body.dest_path = args.dest_path;
  body.total_chunks = args.total_chunks;
  body.chunk_size = args.chunk_size;
  body.transfer_method = copy(transfer_method);
  body.is_folder = is_folder;
  body.total_files = total_files;
  co_return co_await send_body<Transfer>(client, HttpMethod::kPost, "/api/transfers/p2p/record",
                                         body);
}

ApiCall<nlohmann::json> update_transfer_status(
    const ApiClient& client, std::string_view transfer_id, std::string_view status,
    std::optional<std::uint32_t> completed_chunks, std::optional<std::string_view> error_message,
    const std::optional<TransferFailureDetails>& details) {
  auto path = transfer_path(transfer_id, "/status");
  if (!path) co_return std::unexpected(std::move(path.error()));
  TransferStatusUpdate body;
  body.status = std::string(status);
  body.completed_chunks = completed_chunks;
  body.error_message = copy(error_message);
  if (details) {
    body.failure_phase = details->failure_phase;
    body.root_cause_category = details->root_cause_category;
    body.side = details->side;
    body.transport = details->transport;
    body.recoverable = details->recoverable;
    body.attempts = details->attempts;
    body.last_error = details->last_error;
    body.last_progress_at = details->last_progress_at;
    body.agent_version = details->agent_version;
    body.platform = details->platform;
  }
  co_return co_await send_body<nlohmann::json>(client, HttpMethod::kPatch, *path, body);
}

ApiCall<nlohmann::json> set_transfer_status(const ApiClient& client, std::string_view transfer_id,
                                            std::string_view status,
                                            std::optional<std::uint32_t> completed_chunks,
                                            std::optional<std::string_view> error_message) {
  const std::optional<TransferFailureDetails> none;
  co_return co_await update_transfer_status(client, transfer_id, status, completed_chunks,
                                            error_message, none);
}

ApiCall<nlohmann::json> report_tunnel_unreachable(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::string_view code, std::string_view stage) {
  auto path = transfer_path(transfer_id, "/tunnel-unreachable");
  if (!path) co_return std::unexpected(std::move(path.error()));
  TunnelUnreachableReport body{std::string(code), std::string(stage)};
  co_return co_await send_body<nlohmann::json>(client, HttpMethod::kPost, *path, body);
}

ApiCall<nlohmann::json> report_transfer_completed(const ApiClient& client,
                                                  std::string_view transfer_id,
                                                  std::uint64_t file_size,
                                                  std::uint32_t total_chunks,
                                                  std::optional<std::uint64_t> duration_ms) {
  auto path = transfer_path(transfer_id, "/status");
  if (!path) co_return std::unexpected(std::move(path.error()));
  TransferStatsUpdate body{duration_ms, file_size, total_chunks};
  co_return co_await send_body<nlohmann::json>(client, HttpMethod::kPatch, *path, body);
}

ApiCallWithStatus<nlohmann::json> update_transfer_status_with_checksum(
    const ApiClient& client, std::string_view transfer_id, std::string_view status,
    std::optional<std::uint32_t> completed_chunks, std::optional<std::string_view> error_message,
    std::optional<std::string_view> checksum) {
  auto path = transfer_path(transfer_id, "/status");
  if (!path) co_return std::unexpected(std::move(path.error()));
  TransferReadyUpdate body{std::string(status), completed_chunks, copy(error_message),
                           copy(checksum)};
  co_return co_await send_body_with_status<nlohmann::json>(client, HttpMethod::kPatch, *path, body);
}

ApiCallWithStatus<nlohmann::json> publish_transfer_metadata(
    const ApiClient& client, std::string_view transfer_id, std::uint64_t file_size,
    std::uint32_t total_chunks, std::uint32_t chunk_size,
    std::optional<std::uint32_t> total_files) {
  auto path = transfer_path(transfer_id, "/status");
  if (!path) co_return std::unexpected(std::move(path.error()));
  TransferMetadataUpdate body{"uploading", file_size, total_chunks, chunk_size, total_files};
  co_return co_await send_body_with_status<nlohmann::json>(client, HttpMethod::kPatch, *path, body);
}

ApiCall<R2TransferResume> get_r2_resume(const ApiClient& client, std::string_view transfer_id) {
  auto path = transfer_path(transfer_id, "/r2-resume");
  if (!path) co_return std::unexpected(std::move(path.error()));
  co_return co_await send_empty<R2TransferResume>(client, HttpMethod::kGet, *path);
}

namespace {

using CompletionAttempt = config::AttemptResult<bool, std::string>;

boost::asio::awaitable<CompletionAttempt> completion_attempt(
    const ApiClient& client, std::string_view transfer_id, std::uint64_t file_size,
    std::uint32_t total_chunks, std::optional<std::uint64_t> duration_ms) {
  using Failure = config::RetryError<std::string>;
  auto answer =
      co_await report_transfer_completed(client, transfer_id, file_size, total_chunks, duration_ms);
  if (!answer) co_return Failure::retryable(describe_api_error(answer.error()));
  auto data = take_api_data(std::move(*answer));
  if (!data) co_return Failure::retryable(std::move(data).error().message);
  co_return CompletionAttempt(std::in_place_index<0>, true);
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> report_transfer_completed_with_retry(
    ApiClient client, std::string transfer_id, std::optional<std::uint64_t> duration_ms,
    std::uint64_t file_size, std::uint32_t total_chunks) {
  using std::chrono::seconds;
  auto schedule =
      config::RetrySchedule::from_delays({seconds(0), seconds(2), seconds(5), seconds(15)});
  co_return co_await report_transfer_completed_on_schedule(
      std::move(client), std::move(transfer_id), duration_ms, file_size, total_chunks,
      std::move(schedule));
}

boost::asio::awaitable<std::expected<void, std::string>> report_transfer_completed_on_schedule(
    ApiClient client, std::string transfer_id, std::optional<std::uint64_t> duration_ms,
    std::uint64_t file_size, std::uint32_t total_chunks, config::RetrySchedule schedule,
    config::SleepFn sleep) {
  auto make_attempt = [&client, &transfer_id, file_size, total_chunks, duration_ms] {
    return completion_attempt(client, transfer_id, file_size, total_chunks, duration_ms);
  };
  config::JitterFn jitter = [&client](config::Nanos d) {
    return client.scaled(config::jittered_delay(d));
  };
  auto outcome = co_await config::retry_with_schedule<bool, std::string>(
      std::move(schedule), std::move(make_attempt), std::move(jitter), std::move(sleep));
  if (outcome.index() == 0) co_return std::expected<void, std::string>();
  co_return std::unexpected(std::get<1>(std::move(outcome)));
}

}  // namespace tarnbeck::cloud
