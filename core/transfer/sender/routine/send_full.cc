// The full send: initiate, the negotiated chunk plan, resume checks, the early manifest and
// the choice of mode.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "core/base/log.h"
#include "core/config/retry.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer::detail {

awaitable<Result<void>> SendRun::full_send() {
  // The resume point is not known yet, so this early read starts at chunk 0. With a cached
  // checksum it is left out, because the reader can then start at the resume point instead.
  if (backend_->is_relay() && !backend_->has_sealing_key() && !cache_.cached_checksum()) {
    // Reading and hashing overlap with initiate.
    pre_read_.emplace(start_pre_read(0, std::nullopt));
  }
  EP_LOG_INFO(kTarget, "[SendItems] Initiating via {}", backend_->name());
  // The backend consumes its argument, so it gets a copy and desc_ stays whole for the update
  // below.
  TransferDescriptor desc = desc_;
  Result<std::uint32_t> initiated = co_await backend_->initiate(std::move(desc));
  if (!initiated) co_return std::move(initiated).error();
  // Set only once the backend has accepted the transfer: send_items cancels on the receiver only
  // for a run that got this far.
  initiated_ = true;
  resume_from_ = *initiated;

  ChunkSizing before = sizing_;
  apply_negotiated_chunk_size(sizing_, total_size_, backend_->negotiated_params());
  if (!(sizing_ == before)) {
    EP_LOG_INFO(kTarget, "[SendItems] Applying negotiated chunk plan: chunk={}MB, chunks={}",
                chunk_size() / 1048576, total_chunks());
    // prepare() built the descriptor from the old plan, so its two plan fields have to follow the
    // new one.
    desc_.chunk_size = chunk_size();
    desc_.total_chunks = total_chunks();
    // prepare() checked the count for the old chunk size only, and smaller chunks mean more of
    // them.
    EP_CO_TRY(check_chunk_count(total_size_, chunk_size()));
    recompute_inflight();
    // A read started with the old chunk size would cut the wrong chunks.
    pre_read_.reset();
  }

  // The resume point counts chunks already held, so it may equal the total but not pass it: with 5
  // chunks, 5 is accepted and 6 is a protocol error.
  if (total_chunks() < resume_from_) {
    co_return fail(Errc::kProtocol, fmt::format("Invalid resume point {} for {} chunks",
                                                resume_from_, total_chunks()));
  }
  // There is no early return here: the chosen mode still runs, since the transfer has yet to be
  // completed.
  if (total_chunks() == resume_from_) {
    EP_LOG_INFO(kTarget, "[SendItems] Peer already holds all {} chunks of {}; nothing left to send",
                total_chunks(), id());
  }
  const std::uint64_t resumed_bytes = bytes_below(total_size_, resume_from_, chunk_size());
  raise_confirmed_bytes(opts_.confirmed_bytes, resumed_bytes);

  if (manifest_) EP_CO_TRY(co_await send_early_manifest());
  co_await report("connecting", resumed_bytes, resume_from_);

  // The sealing key is tested first, so a backend that has one is not asked for its data channel
  // here.
  if (backend_->has_sealing_key()) co_return co_await streaming_sealed();
  std::shared_ptr<DataChannelSender> channel = backend_->take_data_channel();
  if (channel) co_return co_await data_channel(std::move(channel));

  EP_LOG_INFO(kTarget, "[SendItems] Fallback path (no data channel)");
  SourceReader reader = take_fallback_reader();
  if (backend_->supports_streaming_bulk()) co_return co_await streaming_bulk(std::move(reader));
  co_return co_await per_chunk(std::move(reader));
}

// Makes one try and counts it through the pointer, which the caller keeps across tries. Index 0 of
// the outcome is success and index 1 the error; every failure is marked retryable, so the schedule
// alone decides when to give up.
awaitable<config::AttemptResult<std::monostate, std::string>> SendRun::early_manifest_attempt(
    std::uint32_t* attempt) {
  using Outcome = config::AttemptResult<std::monostate, std::string>;
  const std::uint32_t n = ++*attempt;
  std::string transfer_id = id();
  // A copy, because the upload consumes it while later tries and the final manifest still need
  // manifest_.
  std::string manifest = *manifest_;
  Result<void> up = co_await backend_->upload_early_manifest(
      std::move(transfer_id), std::move(manifest), total_size_, total_chunks(), chunk_size());
  if (up) co_return Outcome(std::in_place_index<0>, std::monostate{});
  EP_LOG_WARN(kTarget, "[SendItems] Required early manifest upload attempt {} failed: {}", n,
              up.error().message);
  co_return Outcome(std::in_place_index<1>,
                    config::RetryError<std::string>::retryable(std::move(up).error().message));
}

// The early manifest is required only when the backend streams sealed: it is then retried, and
// running out of tries fails the send. Otherwise it gets one try, and a failure is logged but
// still returns success.
awaitable<Result<void>> SendRun::send_early_manifest() {
  if (backend_->streams_sealed()) {
    // Lives in this coroutine's frame, so the reference held by make_attempt stays valid while the
    // retries are awaited.
    std::uint32_t attempt = 0;
    auto make_attempt = [this, &attempt] { return early_manifest_attempt(&attempt); };
    config::RetryResult<std::monostate, std::string> up =
        co_await config::retry_with_schedule<std::monostate, std::string>(
            sealed_upload_retry_delays(), make_attempt, jitter());
    if (up.index() == 1) {
      co_return fail(Errc::kProtocol,
                     fmt::format("Early manifest upload failed in E2E mode: {}", std::get<1>(up)));
    }
  } else {
    std::string transfer_id = id();
    std::string manifest = *manifest_;
    Result<void> up = co_await backend_->upload_early_manifest(
        std::move(transfer_id), std::move(manifest), total_size_, total_chunks(), chunk_size());
    if (!up) {
      EP_LOG_WARN(kTarget,
                  "[SendItems] Early manifest upload failed (pipelining degraded; final "
                  "manifest still runs): {}",
                  up.error().message);
    }
  }
  co_return ok();
}

// Hands over the early read if full_send still has it, or starts a new one with the current chunk
// plan.
SourceReader SendRun::take_fallback_reader() {
  if (pre_read_) {
    SourceReader reader = std::move(*pre_read_);
    // Moving out of an optional leaves it engaged, so it is emptied explicitly; a second call
    // would otherwise return the moved-from reader.
    pre_read_.reset();
    return reader;
  }
  // With a cached checksum nothing below the resume point is read or hashed again.
  if (cache_.cached_checksum()) return start_pre_read(resume_from_, cache_.cached_checksum());
  // Without a cached checksum even a resumed send reads from chunk 0, because the checksum covers
  // the whole content.
  return start_pre_read(0, std::nullopt);
}

}  // namespace tarnbeck::transfer::detail
