// Pieces shared by the receiver's source files (internal).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/receiver/transfer_receiver.h"

namespace tarnbeck::transfer {

// What Initiate gets from the dispatcher: the request's fields with the negotiated chunk plan.
struct TransferReceiver::InitiateArgs {
  std::optional<p2p::PeerId> requester;
  std::string transfer_id;
  std::string dest_share_id;
  std::string dest_path;
  std::string file_name;
  std::string checksum;
  std::optional<std::string> sender_public_key;
  std::optional<std::string> bundle_manifest;
  std::optional<std::int64_t> mtime;
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
  bool supports_async_complete = false;
};

// The outcome of completing a transfer: the final checksum, or the failure text.
struct TransferReceiver::CompleteOutcome {
  bool ok = false;
  std::string text;
};

namespace detail {

// A success answer carrying |data|.
inline protocols::TransferResponse success_response(protocols::TransferResponseData data) {
  protocols::TransferResponse r;
  r.success = true;
  r.data = std::move(data);
  return r;
}

// The text of an exception that escaped a blocking job.
std::string join_failure_text(const std::exception_ptr& e);

// A "completed" record for |transfer_id| to |sink| (nothing without one), then a flush;
// outcomes are ignored.
boost::asio::awaitable<void> report_completed_to_sink(std::shared_ptr<ProgressSink> sink,
                                                      std::string transfer_id,
                                                      std::uint64_t bytes,
                                                      std::uint32_t completed,
                                                      std::uint32_t total);

// A version-4 UUID in its hyphenated lower-case form.
std::string random_uuid_v4();

}  // namespace detail

}  // namespace tarnbeck::transfer
