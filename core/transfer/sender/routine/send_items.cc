/*
 * Carries one send from its arguments to its result and holds the steps that the sending modes
 * share. send_items builds a SendRun and awaits run(), which calls prepare() first, since the
 * chunk plan, the descriptor, the in-flight budget and the manifest that later steps read are all
 * set there. run() then loads the hash cache and hands control to the fast path, the empty bundle
 * or full_send. The shared steps start the source reader, publish progress and finish the transfer
 * through completion(). Back in send_items, an error caused by a changed source is also passed to
 * the receiver as a cancel.
 */
#include "core/transfer/sender/routine/send_items.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/cloud/transfer_ops.h"
#include "core/transfer/backends/p2p_backend.h"
#include "core/transfer/common/bundle_manifest.h"
#include "core/transfer/sender/routine/pipeline_workers.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer {
namespace detail {
namespace {

// Runs detached from the send, so it takes its arguments by value and keeps them in its own frame.
// A failure is only logged, as nobody waits for the result.
awaitable<void> cloud_completion_report(cloud::ApiClient client, std::string transfer_id,
                                        std::uint64_t duration_ms, std::uint64_t file_size) {
  auto r = co_await cloud::report_transfer_completed_with_retry(
      std::move(client), transfer_id, std::optional<std::uint64_t>(duration_ms), file_size, 1);
  if (!r) {
    EP_LOG_WARN(kTarget, "[SendItems] Completion report for {} failed: {}", transfer_id, r.error());
  }
}

}  // namespace

// Depends on the current chunk size, so it must run again whenever sizing_ changes, as full_send
// does after negotiation.
void SendRun::recompute_inflight() {
  std::uint64_t unit = budget_chunk_size(backend_->has_sealing_key(), chunk_size());
  inflight_ = split_inflight_budget(max_concurrent_, unit);
  reader_count_ = bundle_reader_count(items_.size(), readers_);
}

// Fills the run's state without sending anything, so a manifest or chunk count over its limit
// fails the send before the backend is asked to start.
Result<void> SendRun::prepare() {
  start_ = Clock::now();
  max_concurrent_ = opts_.max_concurrent.value_or(kDefaultMaxConcurrent);
  readers_ = opts_.readers.value_or(kDefaultReaders);
  limiter_ = opts_.rate_limiter ? opts_.rate_limiter : config::new_rate_limiter(std::nullopt, 1.0);
  total_size_ = total_source_size(items_);
  // Two or more items are always a bundle; a single item is one only when the task says it is a
  // folder.
  multi_ = items_.size() > 1 ? true : task_.is_folder;
  EP_LOG_INFO(kTarget, "[SendItems] Starting: {} items, {} bytes, multi={}", items_.size(),
              total_size_, multi_);

  // A single file sent with a sealing key gets a manifest although multi_ is false, so later steps
  // test manifest_, not multi_, before an upload.
  if (multi_ || backend_->has_sealing_key()) {
    std::vector<BundleEntry> entries;
    entries.reserve(items_.size());
    for (const SendItem& item : items_) entries.push_back(BundleEntry{item.bundle_path, item.size});
    manifest_ = write_bundle_entries(entries);
    EP_TRY(check_tunnel_manifest_size(backend_->name(), manifest_->size()));
  }

  std::uint32_t size_for = backend_->chunk_size_for(total_size_, task_.chunk_size);
  sizing_ = plan_chunks_from(size_for, backend_->default_chunk_size(), total_size_, multi_,
                             max_concurrent_);
  EP_TRY(check_chunk_count(total_size_, chunk_size()));
  recompute_inflight();
  // Built last because it copies the plan and the manifest; a later change of plan has to be
  // written into desc_ as well.
  desc_ =
      build_descriptor(items_, task_, multi_, total_size_, chunk_size(), total_chunks(), manifest_);
  return ok();
}

// Does nothing without a progress sink. The sink's result is dropped, so a failed report does not
// stop the send.
awaitable<void> SendRun::report(std::string status, std::uint64_t bytes, std::uint32_t done) {
  if (!opts_.progress) co_return;
  KvBody update;
  update.transfer_id = id();
  update.status = std::move(status);
  update.bytes_transferred = bytes;
  update.completed_chunks = done;
  update.total_chunks = total_chunks();
  (void)co_await opts_.progress->report(std::move(update));
}

// Publishes one step of progress, where bytes and done are totals so far and not increments. The
// speed is sampled first because the remaining time is worked out from it.
awaitable<void> SendRun::progress_step(SpeedCalculator& rate, std::uint64_t bytes,
                                       std::uint32_t done) {
  raise_confirmed_bytes(opts_.confirmed_bytes, bytes);
  double speed = record_throughput_sample(rate, bytes);
  std::uint64_t eta = eta_seconds(total_size_, bytes, speed);
  // The sink first: whoever wakes on the event reads the shared progress for its byte count.
  if (opts_.progress) {
    KvBody update;
    update.transfer_id = id();
    update.status = "transferring";
    update.bytes_transferred = bytes;
    update.speed = speed;
    update.eta = eta;
    update.completed_chunks = done;
    update.total_chunks = total_chunks();
    (void)co_await opts_.progress->report(std::move(update));
  }
  if (opts_.events) {
    TransferEvent ev{id(), std::nullopt, done, total_chunks(), TransferEventKind::kProgress};
    co_await post_event(opts_.events, std::move(ev));
  }
}

// Skipped for a backend with a sealing key or when the caller gave no API client. The client and
// id are copied because the detached report can outlast this run.
void SendRun::start_cloud_report(std::uint64_t wire_ms) {
  if (backend_->has_sealing_key() || !opts_.api_client) return;
  cloud::ApiClient client = *opts_.api_client;
  std::string transfer_id = id();
  // A send measured at 0 ms is reported as 1 ms.
  auto op = cloud_completion_report(std::move(client), std::move(transfer_id),
                                    std::max<std::uint64_t>(wire_ms, 1), total_size_);
  spawn_detached(ex_, std::move(op), "transfer completion report");
}

// Reads with the chunk size and queue depths in force at the call, so a reader started before a
// change of plan must be dropped and started anew. start is a chunk index, not a byte offset.
SourceReader SendRun::start_pre_read(std::uint32_t start, std::optional<std::string> cached) {
  // A streaming bulk send of a file holds whole chunks until they are written to the stream:
  // reading into a pool that the stream hands back to bounds all of them together by the
  // budget.
  std::shared_ptr<ChunkBufferPool> buffers;
  if (backend_->supports_streaming_bulk() && !backend_->has_sealing_key() && items_.size() == 1) {
    // The lower bound of 1 keeps the pool's buffer size from being zero.
    buffers = ChunkBufferPool::create(
        std::max<std::size_t>(chunk_size(), 1),
        static_cast<std::size_t>(bulk_read_buffer_limit(chunk_size(), kBulkSegmentBytes)));
  }
  SourceReader r = start_source_reader(ex_, items_, chunk_size(), inflight_.channel_depth,
                                       inflight_.reader_depth, start, std::move(cached), cache_,
                                       pool(), std::move(buffers));
  // Dropping the reader, as full_send does after a change of plan, then also ends its checksum
  // task.
  r.checksum.set_abort_on_drop(true);
  return r;
}

// A failure in prepare() returns before the started event, so listeners hear nothing of such a
// send.
awaitable<Result<void>> SendRun::run() {
  EP_CO_TRY(prepare());
  if (opts_.events) {
    // The chunk counts are sent as zero, as the plan may still change in full_send.
    TransferEvent ev{id(), std::nullopt, 0, 0, TransferEventKind::kStarted};
    co_await post_event(opts_.events, std::move(ev));
  }
  co_await report("pending", 0, 0);

  if (opts_.confirmed_bytes) {
    // The fingerprint stats every file and the record is read from disk: on the pool.
    auto load = [this] {
      return opts_.hash_cache_config_dir
                 ? SenderHashCache::load(id(), items_, *opts_.hash_cache_config_dir)
                 : SenderHashCache::load(id(), items_);
    };
    cache_ = co_await blocking(std::move(load));
  } else {
    // Without a confirmed-bytes counter no file is fingerprinted and no record is read.
    cache_ = SenderHashCache::disabled(id());
  }
  if (cache_.cached_checksum()) {
    EP_LOG_INFO(kTarget,
                "[SendItems] Sender hash cache matched for {}; resume can seek to the peer's "
                "chunk boundary",
                id());
  }

  bool sealed = backend_->has_sealing_key();
  // A one-chunk file of exactly 4,194,304 bytes still goes this way; one byte more goes to
  // full_send. With a sealing key only an empty item qualifies. multi_ is not tested, so a folder
  // holding one small file can take this path too.
  if (total_chunks() == 1 && items_.size() == 1 && total_size_ <= kFastPathLimit &&
      !(sealed && total_size_ > 0)) {
    co_return co_await fast_path();
  }
  // Comes after the fast path, so an empty folder of one item in one chunk has already left above.
  if (total_size_ == 0 && multi_) co_return co_await empty_bundle();
  co_return co_await full_send();
}

// Succeeds at once when the send has no manifest, so completion() can call it for every send.
awaitable<Result<void>> SendRun::upload_final_manifest(std::string checksum) {
  if (!manifest_) co_return ok();
  std::string transfer_id = id();
  std::string manifest = *manifest_;
  std::optional<std::string> sum = std::move(checksum);
  co_return co_await backend_->upload_manifest(std::move(transfer_id), std::move(manifest),
                                               total_size_, total_chunks(), chunk_size(),
                                               std::move(sum));
}

// The order matters: the manifest goes up before complete(), and if that upload fails the transfer
// is not completed. The checksum is copied into the first call because the second still needs it.
awaitable<Result<void>> SendRun::completion(std::string checksum) {
  EP_CO_TRY(co_await upload_final_manifest(checksum));
  std::string transfer_id = id();
  Result<std::string> done =
      co_await backend_->complete(std::move(transfer_id), std::move(checksum));
  if (!done) co_return std::move(done).error();
  // Passes on the checksum that the backend returned, not the one computed here, and only after
  // complete() has succeeded.
  if (opts_.on_confirmed_checksum) opts_.on_confirmed_checksum(*done);
  co_await report_send_completed(backend_, id(), opts_.events, total_size_, total_chunks(),
                                 opts_.progress);
  co_return ok();
}

// The content checksum from a joined checksum task, with the mode's texts.
Result<std::string> checksum_from(Result<ChecksumOutcome> joined, std::string_view panicked,
                                  std::string_view failed_prefix) {
  // Three layers can fail: the task itself, the channel that should have delivered a result, and
  // the hashing. Each is tested before the next is unwrapped.
  if (!joined) return Error(Errc::kInternal, std::string(panicked));
  if (!*joined) return Error(Errc::kIo, fmt::format("{}: Hash channel closed", failed_prefix));
  if (!**joined) {
    // The code and the text of the inner error are kept behind the prefix, so is_source_change
    // still finds its phrase in the message.
    return Error((**joined).error().code,
                 fmt::format("{}: {}", failed_prefix, (**joined).error().message));
  }
  return std::move(**joined).value();
}

}  // namespace detail

TransferDescriptor build_descriptor(const std::vector<SendItem>& items,
                                    const cloud::TransferTask& task, bool multi,
                                    std::uint64_t total_size, std::uint32_t chunk_size,
                                    std::uint32_t total_chunks,
                                    const std::optional<std::string>& manifest) {
  TransferDescriptor d;
  d.transfer_id = task.transfer_id;
  if (multi) {
    // front() on an empty vector is undefined, so without items the bundle name is just the
    // suffix.
    std::string first = items.empty() ? std::string() : items.front().bundle_path;
    // "D/f0" gives "D.tarnbeck-bundle". A path without a slash is used whole, because substr
    // accepts npos as its length.
    d.file_name = first.substr(0, first.find('/')) + kBundleSuffix;
  } else {
    d.file_name = task.file_name;
    d.mtime = task.mtime;
    d.source_path = task.source_path;
  }
  d.file_size = total_size;
  d.chunk_size = chunk_size;
  d.total_chunks = total_chunks;
  d.dest_share_id = task.dest_share_id;
  d.dest_path = task.dest_path;
  d.is_folder_bundle = multi;
  // Can be set for a single file too, when the backend has a sealing key.
  d.bundle_manifest = manifest;
  d.sync_context = task.sync_context;
  return d;
}

std::string format_elapsed(std::chrono::nanoseconds d) {
  auto trim = [](std::string s) {
    // Zeros are cut only behind a decimal point, so "250.500000" becomes "250.5" and "2.000"
    // becomes "2", while a plain "100" would keep its zeros.
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  // A negative duration counts as zero and prints as "0ns".
  const auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Each unit prints as many decimals as it has nanosecond digits, so nothing is rounded up into
  // the next unit: 999,999 ns gives "999.999µs" and 1,000,000 ns gives "1ms".
  if (ns >= 1'000'000'000) return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  if (ns >= 1'000'000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "\u00b5s";
  return fmt::format("{}ns", ns);
}

boost::asio::awaitable<Result<void>> send_items(std::vector<SendItem> items,
                                                cloud::TransferTask task,
                                                std::shared_ptr<TransferBackend> backend,
                                                SendOptions options) {
  auto ex = co_await boost::asio::this_coro::executor;
  // backend and task are moved into the run below, so the cancel afterwards needs its own pointer
  // and id.
  const std::shared_ptr<TransferBackend> receiver = backend;
  std::string transfer_id = task.transfer_id;
  detail::SendRun run(std::move(items), std::move(task), std::move(backend), std::move(options),
                      ex);
  Result<void> sent = co_await run.run();
  // Any other error, or a source change found before the receiver accepted the transfer, is
  // returned without a cancel.
  if (!sent && run.initiated() && is_source_change(sent.error())) {
    // What the receiver holds of this transfer can never be finished or resumed: it lets go of
    // it now rather than when the transfer has been quiet for long.
    EP_LOG_INFO(detail::kTarget, "[SendItems] Cancelling {} on the receiver: {}", transfer_id,
                kSourceChangedReason);
    std::string reason(kSourceChangedReason);
    auto told = co_await receiver->cancel(transfer_id, std::move(reason));
    if (!told) {
      EP_LOG_WARN(detail::kTarget, "[SendItems] Cancel of {} on the receiver failed: {}",
                  transfer_id, told.error().message);
    }
  }
  // The caller gets the send's own error even when the cancel failed as well.
  co_return sent;
}

// Goes by the message text, not the error code. It matches "file changed during transfer", also
// behind a prefix; an error reworded without the phrase would no longer cause a cancel.
bool is_source_change(const Error& error) {
  return error.message.find("changed during transfer") != std::string::npos;
}

}  // namespace tarnbeck::transfer
