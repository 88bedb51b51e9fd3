// OVERVIEW: the reports that close a cloud transfer's record, and the two rules that read an
// error text: its root-cause category and whether another attempt could cure it.
//
//   classify_transfer_error("Connection timed out")        -> "timeout"
//   is_terminal_transfer_error("copy failed: disk full")   -> true
//   co_await report_transfer_status(api, id, chunks, attempts, error, "send_items", "sender",
//   "p2p");
//   co_await report_r2_completion(api, id, total_chunks, claimed);
//
// Both rules lower-case the whole text (full Unicode mapping) before they look at it.
// Log target "tarnbeck_agent::tasks". Thread-safe: no state.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/api_client.h"
#include "core/cloud/transfer_ops.h"
#include "core/config/retry.h"

namespace tarnbeck::tasks {

inline constexpr char kReportPlatform[] = "linux";

// One of "binding_invalid", "endpoint_lock", "auth", "permission", "quota", "path", "checksum",
// "timeout", "endpoint_offline", "cloud_storage", "peer_rejected", "transfer_limit", "network",
// "unknown": the first rule whose needle occurs anywhere in the lowered text.
std::string_view classify_transfer_error(std::string_view error);

// True when the failure cannot be cured by another attempt: a fixed set of markers anywhere in
// the text, or a chain token standing as an element of the error chain ("disk full" in
// "upload failed: disk full (os error 28)", never in "profile not found"), or a destination the
// receiver could not make a folder or file in for a reason of the destination itself
// ("Failed to create directory: Not a directory"). "transfer not found" and "receiver rejected
// data-channel" are always recoverable.
bool is_terminal_transfer_error(std::string_view error);

// The details of a failure report: the phase, side and transport given, the category and
// recoverability read off |error|, attempts (capped at 1000), the shortened error, the agent
// version and the platform.
cloud::TransferFailureDetails transfer_failure_details(std::string_view error, std::string phase,
                                                       std::string side, std::string transport,
                                                       std::optional<std::uint32_t> attempts);

// PATCH "failed" with the phase, side, transport, category, recoverability, attempts (capped
// at 1000), the whole and the shortened error, the agent version and the platform. Sent once;
// a failure to deliver is logged ("Failed to report transfer {} failure to cloud: {} (original
// root_cause={} phase={})") and otherwise ignored. Never fails.
boost::asio::awaitable<void> report_transfer_status(cloud::ApiClient client,
                                                    std::string transfer_id,
                                                    std::optional<std::uint32_t> completed_chunks,
                                                    std::optional<std::uint32_t> attempts,
                                                    std::string error, std::string phase,
                                                    std::string side, std::string transport);

// The waits before the attempts of report_r2_completion, the first attempt at once.
inline constexpr std::array<std::chrono::seconds, 6> kR2CompletionDelays{
    std::chrono::seconds(0),  std::chrono::seconds(2),  std::chrono::seconds(5),
    std::chrono::seconds(15), std::chrono::seconds(60), std::chrono::seconds(120)};

// PATCH "completed" with |completed_chunks|, attempted up to six times until the cloud takes it:
// an attempt fails when the request fails or, with |require_data| (a receive the cloud handed
// out by claim), when the answer is not a successful envelope with data; without it any answer
// counts. Each failed attempt logs a warning; a success after the first attempt an info line;
// the sixth failure an error, after which the cloud's row stays as it was. Waits are scaled by
// the client and spent in |sleep| when one is given (a steady timer otherwise). Never fails.
boost::asio::awaitable<void> report_r2_completion(cloud::ApiClient client, std::string transfer_id,
                                                  std::uint32_t completed_chunks, bool require_data,
                                                  config::SleepFn sleep = {});

}  // namespace tarnbeck::tasks
