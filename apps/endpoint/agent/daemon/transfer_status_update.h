// OVERVIEW: what a running transfer task tells the daemon's loop about its progress, and the
// status text the cloud is sent for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/api_client.h"
#include "core/protocols/transfer_records.h"

namespace tarnbeck::agent {

struct TransferStatusUpdate {
  std::string transfer_id;
  protocols::TransferStatus status = protocols::TransferStatus::kPending;
  std::uint32_t completed_chunks = 0;
  std::optional<std::string> error;
};

inline constexpr std::size_t kTransferStatusQueueCapacity = 100;

// "pending", "transferring" (in progress and verifying), "completed", "failed", "cancelled".
std::string_view cloud_status_text(protocols::TransferStatus status);

// Tells the cloud what |update| says. A failure to reach the cloud is logged and dropped.
boost::asio::awaitable<void> report_transfer_status_update(cloud::ApiClient client,
                                                           TransferStatusUpdate update);

}  // namespace tarnbeck::agent
