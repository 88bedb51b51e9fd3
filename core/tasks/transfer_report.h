// OVERVIEW: the reports that close a cloud transfer's record, and the two rules that read an
// error text: its root-cause category and whether another attempt could cure it.
//
//   classify_transfer_error("Connection timed out")        -> "timeout"
//   is_terminal_transfer_error("copy failed: disk full")   -> true
//   co_await report_transfer_status(api, id, chunks, attempts, error, "send_items", "sender",
//   "p2p");
//
// Both rules lower-case the whole text (full Unicode mapping) before they look at it.
// Log target "tarnbeck_agent::tasks". Thread-safe: no state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/api_client.h"

namespace tarnbeck::tasks {

inline constexpr char kReportPlatform[] = "linux";

// One of "binding_invalid", "endpoint_lock", "auth", "permission", "quota", "path", "checksum",
// "timeout", "endpoint_offline", "cloud_storage", "peer_rejected", "transfer_limit", "network",
// "unknown": the first rule whose needle occurs anywhere in the lowered text.
std::string_view classify_transfer_error(std::string_view error);

// True when the failure cannot be cured by another attempt: a fixed set of markers anywhere in
// the text, or a chain token standing as an element of the error chain ("disk full" in
// "upload failed: disk full (os error 28)", never in "profile not found"). "transfer not found"
// and "receiver rejected data-channel" are always recoverable.
bool is_terminal_transfer_error(std::string_view error);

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

}  // namespace tarnbeck::tasks
