// OVERVIEW: the receiver's reads of the cloud's transfer record: the receive claim, the wait
// for the chunk geometry, the wait for the sender's integrity checksum, and the last look
// before the commit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/expected.h"
#include "core/objectstore/receive_context.h"

namespace tarnbeck::objectstore {

enum class ClaimOutcome { kClaimed, kClosed };

// PATCH status "transferring". Claimed when the answer says "receiveClaimed": true or status
// "transferring"; closed for "failed", "expired", "completed", "cancelled". Errors: "Failed to
// claim R2 receive: {}", "R2 receive claim left transfer {} in {}", "R2 receive claim for
// transfer {} returned no status".
boost::asio::awaitable<Expected<ClaimOutcome, std::string>> claim_r2_receive(
    const R2ReceiveContext& ctx, std::string transfer_id);

struct ChunkGeometry {
  std::uint64_t file_size = 0;
  std::uint32_t chunk_size = 0;
  std::uint32_t total_chunks = 0;
};

// The geometry: |given| when its chunk size and count are known (checked), else polled from
// the transfer record every 500 ms for up to 300 s. Errors: "R2 metadata inconsistent:
// total_chunks={} but file_size={} / chunk_size={} implies {}", "Timed out waiting for R2
// metadata for transfer {}", "Transfer {} became {} before R2 metadata was available{}".
boost::asio::awaitable<Expected<ChunkGeometry, std::string>> resolve_chunk_geometry(
    const R2ReceiveContext& ctx, std::string transfer_id, ChunkGeometry given);

// Polls every 500 ms for up to 420 s. A "ready"/"completed" record gives its checksum (none
// when empty); "transferring" with a checksum gives it when the receive was claimed. Errors:
// "Transfer {} became {} before the integrity checksum was published", "[checksum_wait_timeout]
// Timed out waiting for the sender to publish the integrity checksum for transfer {}".
boost::asio::awaitable<Expected<std::optional<std::string>, std::string>> wait_for_sender_checksum(
    const R2ReceiveContext& ctx, std::string transfer_id);

// Without a claim: success without a request. Errors: "Failed to confirm transfer state before
// commit: {}", "[file_request_terminal] Transfer {} became {} before endpoint commit", "Transfer
// {} was cancelled before endpoint commit".
boost::asio::awaitable<Expected<void, std::string>> confirm_transfer_before_commit(
    const R2ReceiveContext& ctx, std::string transfer_id);

}  // namespace tarnbeck::objectstore
