/*
 * Coroutines that a receiver awaits around a chunked download, each asking the cloud API about one
 * transfer and turning the answer into an outcome or an error string. The claim and the
 * confirmation send at most one request and report a failed call as an error, while the two waits
 * log a failed call and poll again until their time runs out. No state is kept between calls. The
 * context is held by reference and must outlive the awaited coroutine; the transfer id is taken by
 * value so that it lives in the coroutine frame.
 */
#include "core/objectstore/transfer_state.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_error.h"
#include "core/cloud/transfer_ops.h"
#include "core/objectstore/log_target.h"

namespace tarnbeck::objectstore {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A failed call and an answer that reports no success are separate cases, both returned under the
// same message prefix. The payload is loosely typed JSON, so each field is tested for presence and
// type before use.
asio::awaitable<Expected<ClaimOutcome, std::string>> claim_r2_receive(const R2ReceiveContext& ctx,
                                                                      std::string transfer_id) {
  auto reply = co_await cloud::set_transfer_status(ctx.api, transfer_id, "transferring",
                                                   std::nullopt, std::nullopt);
  if (!reply) {
    co_return std::unexpected("Failed to claim R2 receive: " +
                              cloud::describe_api_error(reply.error()));
  }
  if (!reply->success) {
    co_return std::unexpected("Failed to claim R2 receive: " +
                              reply->error.value_or("Unknown error"));
  }
  // A successful answer without data, or with data that is no object, names no status.
  const nlohmann::json* data = reply->payload();
  if (data != nullptr && data->is_object()) {
    // A true flag settles the claim whatever the status says. When it is false, missing or not a
    // boolean, the status below decides. The type test must come before get, which throws on a
    // mismatched type.
    auto claimed = data->find("receiveClaimed");
    if (claimed != data->end() && claimed->is_boolean() && claimed->get<bool>()) {
      co_return ClaimOutcome::kClaimed;
    }
    auto status = data->find("status");
    if (status != data->end() && status->is_string()) {
      const std::string s = status->get<std::string>();
      if (s == "transferring") co_return ClaimOutcome::kClaimed;
      // A transfer that is already over is an ordinary outcome, not an error. A status in neither
      // list, such as "ready", ends in the error below.
      if (s == "failed" || s == "expired" || s == "completed" || s == "cancelled") {
        co_return ClaimOutcome::kClosed;
      }
      co_return std::unexpected(
          fmt::format("R2 receive claim left transfer {} in {}", transfer_id, s));
    }
  }
  co_return std::unexpected(
      fmt::format("R2 receive claim for transfer {} returned no status", transfer_id));
}

namespace {

// Chunks needed for a file, rounded up: size 10 with chunk 4 gives 2 + 1 = 3, and size 8 gives 2.
// An empty file counts as one chunk. Adding the remainder's chunk after dividing avoids the
// overflow that size + chunk - 1 could hit near the 64-bit limit. |chunk| must not be zero, which
// the callers test first.
std::optional<std::uint64_t> expected_count(std::uint64_t size, std::uint32_t chunk) {
  if (size == 0) return 1;
  const std::uint64_t n = size / chunk + (size % chunk != 0 ? 1 : 0);
  // ChunkGeometry holds the count in 32 bits, so 4294967296 bytes in chunks of 1 gives nothing.
  if (n > UINT32_MAX) return std::nullopt;
  return n;
}

std::string inconsistent(std::uint32_t total, std::uint64_t size, std::uint32_t chunk) {
  auto n = expected_count(size, chunk);
  return fmt::format(
      "R2 metadata inconsistent: total_chunks={} but file_size={} / chunk_size={} "
      "implies {}",
      total, size, chunk, n ? std::to_string(*n) : std::string("overflow"));
}

}  // namespace

asio::awaitable<Expected<ChunkGeometry, std::string>> resolve_chunk_geometry(
    const R2ReceiveContext& ctx, std::string transfer_id, ChunkGeometry given) {
  // With both values known no request is made, and a mismatch fails at once instead of falling
  // back to polling: size 10, chunk 4 and count 2 is refused because 3 is implied.
  if (given.total_chunks != 0 && given.chunk_size != 0) {
    auto n = expected_count(given.file_size, given.chunk_size);
    if (!n || *n != given.total_chunks) {
      co_return std::unexpected(
          inconsistent(given.total_chunks, given.file_size, given.chunk_size));
    }
    co_return given;
  }
  EP_LOG_INFO(kLogTarget,
              "[R2Receiver] Waiting for metadata: transfer={} size={} chunk_size={} chunks={}",
              transfer_id, given.file_size, given.chunk_size, given.total_chunks);
  const SteadyTime start = ctx.timing.now();
  for (;;) {
    if (ctx.timing.now() - start > 300s) {
      co_return std::unexpected(
          fmt::format("Timed out waiting for R2 metadata for transfer {}", transfer_id));
    }
    auto reply = co_await cloud::get_transfer(ctx.api, transfer_id);
    if (!reply) {
      EP_LOG_DEBUG(kLogTarget, "[R2Receiver] Metadata poll failed: {}",
                   redact_secrets(cloud::describe_api_error(reply.error())));
    } else if (const cloud::Transfer* t = reply->payload()) {
      if (t->status == "failed" || t->status == "cancelled" || t->status == "interrupted") {
        co_return std::unexpected(
            fmt::format("Transfer {} became {} before R2 metadata was available{}", transfer_id,
                        t->status, t->error_message ? ": " + *t->error_message : std::string()));
      }
      ChunkGeometry g;
      // Negative numbers in the record become 0, which for the count means "not known yet" and
      // keeps the loop polling.
      g.file_size = t->file_size < 0 ? 0 : static_cast<std::uint64_t>(t->file_size);
      g.total_chunks = t->total_chunks < 0 ? 0 : static_cast<std::uint32_t>(t->total_chunks);
      // The caller's chunk size fills in when the record has none: record size 10 and count 3 with
      // a given chunk size of 4 resolves, since 3 chunks are implied.
      g.chunk_size = t->chunk_size && *t->chunk_size > 0
                         ? static_cast<std::uint32_t>(*t->chunk_size)
                         : given.chunk_size;
      if (g.total_chunks != 0 && g.chunk_size != 0) {
        auto n = expected_count(g.file_size, g.chunk_size);
        if (!n || *n != g.total_chunks) {
          co_return std::unexpected(inconsistent(g.total_chunks, g.file_size, g.chunk_size));
        }
        EP_LOG_INFO(kLogTarget,
                    "[R2Receiver] Metadata resolved: transfer={} size={} chunk_size={} chunks={}",
                    transfer_id, g.file_size, g.chunk_size, g.total_chunks);
        co_return g;
      }
    } else {
      EP_LOG_DEBUG(kLogTarget, "[R2Receiver] Metadata response not ready: {}",
                   reply->error.value_or("Response success but no data"));
    }
    co_await ctx.timing.sleep(500ms);
  }
}

asio::awaitable<Expected<std::optional<std::string>, std::string>> wait_for_sender_checksum(
    const R2ReceiveContext& ctx, std::string transfer_id) {
  const SteadyTime start = ctx.timing.now();
  for (;;) {
    auto reply = co_await cloud::get_transfer(ctx.api, transfer_id);
    if (!reply) {
      EP_LOG_DEBUG(kLogTarget, "[R2Receiver] checksum poll failed: {}",
                   redact_secrets(cloud::describe_api_error(reply.error())));
    } else if (const cloud::Transfer* t = reply->payload()) {
      const bool has_sum = t->checksum && !t->checksum->empty();
      // These statuses end the wait even without a checksum. An empty optional is then a success,
      // which callers must tell apart from the error case.
      if (t->status == "ready" || t->status == "completed") {
        co_return has_sum ? t->checksum : std::nullopt;
      }
      if (t->status == "failed" || t->status == "cancelled" || t->status == "interrupted") {
        co_return std::unexpected(
            fmt::format("Transfer {} became {} before the integrity checksum was published",
                        transfer_id, t->status));
      }
      // The claim itself asks for status "transferring", so with a required claim that status plus
      // a checksum is enough. Otherwise polling goes on.
      if (t->status == "transferring" && ctx.receive_claim_required && has_sum) {
        co_return t->checksum;
      }
    }
    // The limit is tested after the poll, so a checksum found by a late poll is still returned.
    if (ctx.timing.now() - start > 420s) {
      co_return std::unexpected(fmt::format(
          "[checksum_wait_timeout] Timed out waiting for the sender to publish the integrity "
          "checksum for transfer {}",
          transfer_id));
    }
    co_await ctx.timing.sleep(500ms);
  }
}

asio::awaitable<Expected<void, std::string>> confirm_transfer_before_commit(
    const R2ReceiveContext& ctx, std::string transfer_id) {
  // With a claim in force, one unanswered or empty read blocks the commit, as there is no retry
  // here. Statuses not listed below, "completed" included, let it go ahead.
  if (!ctx.receive_claim_required) co_return Expected<void, std::string>{};
  auto reply = co_await cloud::get_transfer(ctx.api, transfer_id);
  if (!reply) {
    co_return std::unexpected("Failed to confirm transfer state before commit: " +
                              cloud::describe_api_error(reply.error()));
  }
  const cloud::Transfer* t = reply->payload();
  if (t == nullptr) {
    co_return std::unexpected("Failed to confirm transfer state before commit: " +
                              reply->error.value_or("Response success but no data"));
  }
  if (t->status == "failed" || t->status == "expired" || t->status == "interrupted") {
    co_return std::unexpected(
        fmt::format("[file_request_terminal] Transfer {} became {} before endpoint commit",
                    transfer_id, t->status));
  }
  if (t->status == "cancelled") {
    co_return std::unexpected(
        fmt::format("Transfer {} was cancelled before endpoint commit", transfer_id));
  }
  co_return Expected<void, std::string>{};
}

}  // namespace tarnbeck::objectstore
