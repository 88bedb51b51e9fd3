#include "core/transfer/sender/routine/send_items.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "core/base/async/select.h"
#include "core/base/async/spawn.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/transfer_ops.h"
#include "core/transfer/sender/blocking_queue.h"
#include "core/transfer/sender/bundle_manifest.h"
#include "core/transfer/sender/chunk_plan.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/direct_pack.h"
#include "core/transfer/sender/disk_reader.h"
#include "core/transfer/sender/log_targets.h"
#include "core/transfer/sender/read_channels.h"
#include "core/transfer/sender/sender_hash_cache.h"
#include "core/transfer/sender/source_fingerprint.h"
#include "core/transfer/sender/source_reader.h"
#include "core/transfer/sender/speed_calculator.h"
#include "core/transfer/sender/routine/chunk_compression.h"
#include "core/transfer/sender/routine/data_channel_plug.h"
#include "core/transfer/sender/routine/pipeline_workers.h"
#include "core/transfer/sender/routine/retry_tasks.h"

// EP_TRY for coroutines: ends the coroutine with the failed Result's error.
#define EP_CO_TRY(expr)                                                   \
  do {                                                                    \
    auto ep_co_try_result_ = (expr);                                      \
    if (!ep_co_try_result_) co_return std::move(ep_co_try_result_).error(); \
  } while (false)

namespace tarnbeck::transfer {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = detail::kBulkTarget;
constexpr std::chrono::milliseconds kTick{500};
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// min(total, index x chunk) in 64 bits without overflow.
std::uint64_t bytes_below(std::uint64_t total, std::uint64_t index, std::uint64_t chunk) {
  if (chunk != 0 && index > total / chunk) return total;
  return std::min(total, index * chunk);
}

Error fail(Errc code, std::string text) { return Error(code, std::move(text)); }

// ---- a set of running chunk tasks whose results arrive in completion order ----

struct ChunkDone {
  std::uint64_t key = 0;
  std::optional<ChunkTaskOutcome> outcome;
  std::string panic;  // the failure of a task that ended abnormally
};

awaitable<void> report_chunk_task(awaitable<ChunkTaskOutcome> work,
                                  std::shared_ptr<Channel<ChunkDone>> done, std::uint64_t key) {
  ChunkDone d;
  d.key = key;
  try {
    d.outcome.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    d.panic = e.what();
  }
  auto [ec] = co_await done->async_send(std::move(d), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Destroying the set aborts every task still in it.
class ChunkTaskSet {
 public:
  ChunkTaskSet(asio::any_io_executor ex, std::size_t capacity)
      : ex_(std::move(ex)), done_(std::make_shared<Channel<ChunkDone>>(std::max<std::size_t>(capacity, 1))) {}

  void spawn(awaitable<ChunkTaskOutcome> work) {
    std::uint64_t key = next_key_++;
    auto op = report_chunk_task(std::move(work), done_, key);
    TaskHandle<void> h = spawn_task(ex_, std::move(op), "chunk send");
    h.set_abort_on_drop(true);
    tasks_.emplace(key, std::move(h));
  }

  std::size_t size() const { return tasks_.size(); }

  // The next finished task; none when the set is empty.
  awaitable<std::optional<ChunkDone>> next() {
    if (tasks_.empty()) co_return std::nullopt;
    auto done = done_;
    auto r = co_await done->receive();
    if (!r) co_return std::nullopt;
    tasks_.erase(r->key);
    co_return std::optional<ChunkDone>(std::move(*r));
  }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Channel<ChunkDone>> done_;
  std::map<std::uint64_t, TaskHandle<void>> tasks_;
  std::uint64_t next_key_ = 0;
};

// ---- the bulk send task ----

struct BulkOutcome {
  std::optional<std::uint32_t> acked;
  std::string error;
};

awaitable<Result<BulkOutcome>> bulk_send_task(std::shared_ptr<TransferBackend> backend,
                                              std::string transfer_id, std::uint32_t remaining,
                                              BulkChunkQueueReceiver chunks) {
  Result<std::uint32_t> r =
      co_await backend->send_bulk(std::move(transfer_id), remaining, std::move(chunks));
  BulkOutcome out;
  if (r) {
    out.acked = *r;
  } else {
    out.error = r.error().message;
  }
  co_return out;
}

awaitable<void> cloud_completion_report(cloud::ApiClient client, std::string transfer_id,
                                        std::uint64_t duration_ms, std::uint64_t file_size) {
  auto r = co_await cloud::report_transfer_completed_with_retry(
      std::move(client), transfer_id, std::optional<std::uint64_t>(duration_ms), file_size, 1);
  if (!r) {
    EP_LOG_WARN(kTarget, "[SendItems] Completion report for {} failed: {}", transfer_id, r.error());
  }
}

awaitable<void> wait_closed(std::shared_ptr<Channel<int>> ch) {
  auto r = co_await ch->receive();
  (void)r;
}

// ---- one run ----

class SendRun {
 public:
  SendRun(std::vector<SendItem> items, cloud::TransferTask task,
          std::shared_ptr<TransferBackend> backend, SendOptions options, asio::any_io_executor ex)
      : items_(std::move(items)),
        task_(std::move(task)),
        backend_(std::move(backend)),
        opts_(std::move(options)),
        ex_(std::move(ex)) {}

  awaitable<Result<void>> run();

 private:
  Result<void> prepare();
  void recompute_inflight();
  RetryJitter jitter() const { return opts_.retry_jitter_for_testing; }
  std::string elapsed() const { return format_elapsed(Clock::now() - start_); }
  const std::string& id() const { return task_.transfer_id; }
  std::uint32_t total_chunks() const { return sizing_.total_chunks; }
  std::uint32_t chunk_size() const { return sizing_.chunk_size; }

  awaitable<void> report(std::string status, std::uint64_t bytes, std::uint32_t done);
  awaitable<void> progress_step(SpeedCalculator& rate, std::uint64_t bytes, std::uint32_t done);
  void start_cloud_report(std::uint64_t wire_ms);
  SourceReader start_pre_read(std::uint32_t start, std::optional<std::string> cached);

  awaitable<Result<void>> fast_path();
  awaitable<Result<void>> empty_bundle();
  // Sends |payload| as the whole transfer in one request; the result is the time on the wire.
  awaitable<Result<std::uint64_t>> send_single_timed(SharedBytes payload, std::string checksum);
  awaitable<Result<void>> full_send();
  awaitable<Result<void>> per_chunk(SourceReader reader);
  awaitable<Result<void>> streaming_bulk(SourceReader reader);
  awaitable<Result<void>> streaming_sealed();
  awaitable<Result<void>> data_channel(std::shared_ptr<DataChannelSender> channel);
  awaitable<Result<void>> completion(std::string checksum);

  std::vector<SendItem> items_;
  cloud::TransferTask task_;
  std::shared_ptr<TransferBackend> backend_;
  SendOptions opts_;
  asio::any_io_executor ex_;

  Clock::time_point start_;
  std::uint64_t max_concurrent_ = kDefaultMaxConcurrent;
  std::uint64_t readers_ = kDefaultReaders;
  std::shared_ptr<config::RateLimiter> limiter_;
  std::uint64_t total_size_ = 0;
  bool multi_ = false;
  std::optional<std::string> manifest_;
  ChunkSizing sizing_;
  InflightPlan inflight_;
  std::uint64_t reader_count_ = 1;
  TransferDescriptor desc_;
  SenderHashCache cache_ = SenderHashCache::disabled("");
  std::uint32_t resume_from_ = 0;
  std::optional<SourceReader> pre_read_;
  // Tasks that must not outlive the run (abort on drop).
  std::vector<TaskHandle<void>> workers_;
};

void SendRun::recompute_inflight() {
  std::uint64_t unit = budget_chunk_size(backend_->has_sealing_key(), chunk_size());
  inflight_ = split_inflight_budget(max_concurrent_, unit);
  reader_count_ = bundle_reader_count(items_.size(), readers_);
}

Result<void> SendRun::prepare() {
  start_ = Clock::now();
  max_concurrent_ = opts_.max_concurrent.value_or(kDefaultMaxConcurrent);
  readers_ = opts_.readers.value_or(kDefaultReaders);
  limiter_ = opts_.rate_limiter ? opts_.rate_limiter : config::new_rate_limiter(std::nullopt, 1.0);
  total_size_ = total_source_size(items_);
  multi_ = items_.size() > 1 ? true : task_.is_folder;
  EP_LOG_INFO(kTarget, "[SendItems] Starting: {} items, {} bytes, multi={}", items_.size(),
              total_size_, multi_);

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
  desc_ = build_descriptor(items_, task_, multi_, total_size_, chunk_size(), total_chunks(),
                           manifest_);
  return ok();
}

}  // namespace

TransferDescriptor build_descriptor(const std::vector<SendItem>& items,
                                    const cloud::TransferTask& task, bool multi,
                                    std::uint64_t total_size, std::uint32_t chunk_size,
                                    std::uint32_t total_chunks,
                                    const std::optional<std::string>& manifest) {
  TransferDescriptor d;
  d.transfer_id = task.transfer_id;
  if (multi) {
    std::string first = items.empty() ? std::string() : items.front().bundle_path;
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
  d.bundle_manifest = manifest;
  d.sync_context = task.sync_context;
  return d;
}

namespace {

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

awaitable<void> SendRun::progress_step(SpeedCalculator& rate, std::uint64_t bytes,
                                       std::uint32_t done) {
  raise_confirmed_bytes(opts_.confirmed_bytes, bytes);
  double speed = record_throughput_sample(rate, bytes);
  std::uint64_t eta = eta_seconds(total_size_, bytes, speed);
  if (opts_.events) {
    TransferEvent ev{id(), std::nullopt, done, total_chunks(), TransferEventKind::kProgress};
    co_await post_event(opts_.events, std::move(ev));
  }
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
}

void SendRun::start_cloud_report(std::uint64_t wire_ms) {
  if (backend_->has_sealing_key() || !opts_.api_client) return;
  cloud::ApiClient client = *opts_.api_client;
  std::string transfer_id = id();
  auto op = cloud_completion_report(std::move(client), std::move(transfer_id),
                                    std::max<std::uint64_t>(wire_ms, 1), total_size_);
  spawn_detached(ex_, std::move(op), "transfer completion report");
}

SourceReader SendRun::start_pre_read(std::uint32_t start, std::optional<std::string> cached) {
  SourceReader r = start_source_reader(ex_, items_, chunk_size(), inflight_.channel_depth,
                                       inflight_.reader_depth, start, std::move(cached), cache_);
  r.checksum.set_abort_on_drop(true);
  return r;
}

awaitable<Result<void>> SendRun::run() {
  EP_CO_TRY(prepare());
  if (opts_.events) {
    TransferEvent ev{id(), std::nullopt, 0, 0, TransferEventKind::kStarted};
    co_await post_event(opts_.events, std::move(ev));
  }
  co_await report("pending", 0, 0);

  if (opts_.confirmed_bytes) {
    cache_ = opts_.hash_cache_config_dir
                 ? SenderHashCache::load(id(), items_, *opts_.hash_cache_config_dir)
                 : SenderHashCache::load(id(), items_);
  } else {
    cache_ = SenderHashCache::disabled(id());
  }
  if (cache_.cached_checksum()) {
    EP_LOG_INFO(kTarget,
                "[SendItems] Sender hash cache matched for {}; resume can seek to the peer's "
                "chunk boundary",
                id());
  }

  bool sealed = backend_->has_sealing_key();
  if (total_chunks() == 1 && items_.size() == 1 && total_size_ <= kFastPathLimit &&
      !(sealed && total_size_ > 0)) {
    co_return co_await fast_path();
  }
  if (total_size_ == 0 && multi_) co_return co_await empty_bundle();
  co_return co_await full_send();
}

// ---- small sends ----

awaitable<Result<void>> SendRun::fast_path() {
  // read_small_source reads exactly the listed size and proves the file ends there and was not
  // modified meanwhile, so a file that grew or changed is never sent as if complete.
  Result<ChunkBuffer> content = read_small_source(items_.front());
  if (!content) co_return std::move(content).error();
  std::string checksum = compute_checksum(content->bytes());
  EP_CO_TRY(cache_.persist(checksum));
  co_await config::rate_limiter_acquire(limiter_, total_size_);

  SharedBytes payload(std::move(*content));
  std::string sum = checksum;
  Result<std::uint64_t> wire = co_await send_single_timed(std::move(payload), std::move(sum));
  if (!wire) co_return std::move(wire).error();
  const std::uint64_t wire_ms = *wire;

  start_cloud_report(wire_ms);
  co_await report_send_completed(backend_, id(), opts_.events, total_size_, 1, opts_.progress);
  EP_LOG_INFO(kTarget, "[SendItems] Completed (fast path) in {} (wire {}ms)", elapsed(), wire_ms);
  co_return ok();
}

awaitable<Result<std::uint64_t>> SendRun::send_single_timed(SharedBytes payload,
                                                            std::string checksum) {
  auto wire_start = Clock::now();
  TransferDescriptor desc = desc_;
  Result<std::string> sent =
      co_await backend_->send_single(std::move(desc), std::move(payload), std::move(checksum));
  if (!sent) co_return std::move(sent).error();
  co_return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wire_start).count());
}

awaitable<Result<void>> SendRun::empty_bundle() {
  std::string checksum = empty_content_checksum();
  EP_CO_TRY(cache_.persist(checksum));
  if (manifest_) {
    std::string transfer_id = id();
    std::string manifest = *manifest_;
    std::optional<std::string> sum = checksum;
    Result<void> up = co_await backend_->upload_manifest(std::move(transfer_id), std::move(manifest),
                                                         total_size_, total_chunks(), chunk_size(),
                                                         std::move(sum));
    if (!up) co_return std::move(up).error();
  }
  SharedBytes payload;
  std::string sum = checksum;
  Result<std::uint64_t> wire = co_await send_single_timed(std::move(payload), std::move(sum));
  if (!wire) co_return std::move(wire).error();
  const std::uint64_t wire_ms = *wire;
  start_cloud_report(wire_ms);

  if (opts_.progress) {
    KvBody update;
    update.transfer_id = id();
    update.status = std::string(backend_->final_status());
    update.completed_chunks = 1;
    update.total_chunks = 1;
    (void)co_await opts_.progress->report(std::move(update));
    (void)co_await opts_.progress->flush();
  }
  if (backend_->supports_direct_pack() && opts_.events) {
    TransferEvent ev{id(), std::nullopt, 1, 1, TransferEventKind::kCompleted};
    co_await post_event(opts_.events, std::move(ev));
  }
  EP_LOG_INFO(kTarget, "[SendItems] Completed (empty multi-item) in {}", elapsed());
  co_return ok();
}

// ---- the full send ----

awaitable<Result<void>> SendRun::full_send() {
  if (backend_->is_relay() && !backend_->has_sealing_key() && !cache_.cached_checksum()) {
    // Reading and hashing overlap with initiate.
    pre_read_.emplace(start_pre_read(0, std::nullopt));
  }
  EP_LOG_INFO(kTarget, "[SendItems] Initiating via {}", backend_->name());
  TransferDescriptor desc = desc_;
  Result<std::uint32_t> initiated = co_await backend_->initiate(std::move(desc));
  if (!initiated) co_return std::move(initiated).error();
  resume_from_ = *initiated;

  ChunkSizing before = sizing_;
  apply_negotiated_chunk_size(sizing_, total_size_, backend_->negotiated_params());
  if (!(sizing_ == before)) {
    EP_LOG_INFO(kTarget, "[SendItems] Applying negotiated chunk plan: chunk={}MB, chunks={}",
                chunk_size() / 1048576, total_chunks());
    desc_.chunk_size = chunk_size();
    desc_.total_chunks = total_chunks();
    EP_CO_TRY(check_chunk_count(total_size_, chunk_size()));
    recompute_inflight();
    // A read started with the old chunk size would cut the wrong chunks.
    pre_read_.reset();
  }

  if (total_chunks() < resume_from_) {
    co_return fail(Errc::kProtocol, fmt::format("Invalid resume point {} for {} chunks",
                                                resume_from_, total_chunks()));
  }
  if (total_chunks() == resume_from_) {
    EP_LOG_INFO(kTarget, "[SendItems] Peer already holds all {} chunks of {}; nothing left to send",
                total_chunks(), id());
  }
  const std::uint64_t resumed_bytes = bytes_below(total_size_, resume_from_, chunk_size());
  raise_confirmed_bytes(opts_.confirmed_bytes, resumed_bytes);

  if (manifest_) {
    if (backend_->streams_sealed()) {
      auto schedule = sealed_upload_retry_delays();
      std::string last;
      bool uploaded = false;
      for (std::uint32_t attempt = 0; attempt < schedule.max_attempts(); ++attempt) {
        std::string transfer_id = id();
        std::string manifest = *manifest_;
        Result<void> up = co_await backend_->upload_early_manifest(
            std::move(transfer_id), std::move(manifest), total_size_, total_chunks(), chunk_size());
        if (up) {
          uploaded = true;
          break;
        }
        last = up.error().message;
        EP_LOG_WARN(kTarget, "[SendItems] Required early manifest upload attempt {} failed: {}",
                    attempt + 1, last);
        auto delay = config::backoff_delay(schedule, attempt);
        if (!delay) break;
        auto j = jitter();
        config::Nanos wait = j ? j(*delay) : config::jittered_delay(*delay);
        asio::steady_timer timer(ex_, wait);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return fail(Errc::kCancelled, "send cancelled");
      }
      if (!uploaded) {
        co_return fail(Errc::kProtocol,
                       fmt::format("Early manifest upload failed in E2E mode: {}", last));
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
  }
  co_await report("connecting", resumed_bytes, resume_from_);

  if (backend_->has_sealing_key()) co_return co_await streaming_sealed();
  std::shared_ptr<DataChannelSender> channel = backend_->take_data_channel();
  if (channel) co_return co_await data_channel(std::move(channel));

  EP_LOG_INFO(kTarget, "[SendItems] Fallback path (no data channel)");
  SourceReader reader;
  if (pre_read_) {
    reader = std::move(*pre_read_);
    pre_read_.reset();
  } else if (cache_.cached_checksum()) {
    // Nothing below the resume point is read or hashed again.
    reader = start_pre_read(resume_from_, cache_.cached_checksum());
  } else {
    reader = start_pre_read(0, std::nullopt);
  }
  if (backend_->supports_streaming_bulk()) co_return co_await streaming_bulk(std::move(reader));
  co_return co_await per_chunk(std::move(reader));
}

awaitable<Result<void>> SendRun::completion(std::string checksum) {
  if (manifest_) {
    std::string transfer_id = id();
    std::string manifest = *manifest_;
    std::optional<std::string> sum = checksum;
    Result<void> up = co_await backend_->upload_manifest(std::move(transfer_id), std::move(manifest),
                                                         total_size_, total_chunks(), chunk_size(),
                                                         std::move(sum));
    if (!up) co_return std::move(up).error();
  }
  std::string transfer_id = id();
  Result<std::string> done = co_await backend_->complete(std::move(transfer_id), std::move(checksum));
  if (!done) co_return std::move(done).error();
  co_await report_send_completed(backend_, id(), opts_.events, total_size_, total_chunks(),
                                 opts_.progress);
  co_return ok();
}

// The content checksum from a joined checksum task, with the mode's texts.
Result<std::string> checksum_from(Result<ChecksumOutcome> joined, std::string_view panicked,
                                  std::string_view failed_prefix) {
  if (!joined) return Error(Errc::kInternal, std::string(panicked));
  if (!*joined) return Error(Errc::kIo, fmt::format("{}: Hash channel closed", failed_prefix));
  if (!**joined) {
    return Error((**joined).error().code,
                 fmt::format("{}: {}", failed_prefix, (**joined).error().message));
  }
  return std::move(**joined).value();
}

// ---- per-chunk dispatch ----

awaitable<Result<void>> SendRun::per_chunk(SourceReader reader) {
  const std::uint64_t in_flight = std::max<std::uint64_t>(inflight_.in_flight, 1);
  EP_LOG_INFO(kTarget, "[SendItems] Using per-chunk dispatch (max_concurrent={})", in_flight);
  auto dispatch_start = Clock::now();
  SpeedCalculator rate = new_transfer_rate_window();
  std::uint32_t dispatched = 0;
  std::uint32_t completed = resume_from_;
  std::uint64_t sent = bytes_below(total_size_, resume_from_, chunk_size());
  bool reader_done = false;
  // Chunks the destination already holds beyond the resume point (a relay's store) are read for
  // the checksum but not sent again.
  const std::vector<ChunkRange> held = backend_->completed_ranges();
  std::uint32_t held_count = 0;
  for (const ChunkRange& r : held) {
    const std::uint32_t from = std::max(r.start, resume_from_);
    const std::uint32_t to = std::min(r.end, total_chunks());
    if (from >= to) continue;
    held_count += to - from;
    sent = saturating_add(sent, bytes_below(total_size_, to, chunk_size()) -
                                    bytes_below(total_size_, from, chunk_size()));
  }
  auto is_held = [&held](std::uint32_t index) {
    return std::any_of(held.begin(), held.end(),
                       [index](const ChunkRange& r) { return index >= r.start && index < r.end; });
  };
  const std::uint32_t expected_total = total_chunks() - resume_from_ - held_count;
  auto chunks = std::make_shared<ChunkReceiver>(std::move(reader.chunks));
  ChunkTaskSet set(ex_, static_cast<std::size_t>(in_flight) + 1);

  auto dispatch = [&](std::optional<ReadChunk> chunk) {
    if (!chunk) {
      reader_done = true;
      return;
    }
    if (chunk->index < resume_from_ || is_held(chunk->index)) return;
    auto op = chunk_send_task(limiter_, backend_, id(), chunk->index,
                              SharedBytes(std::move(chunk->data)), jitter());
    set.spawn(std::move(op));
    ++dispatched;
  };
  auto note_dispatched = [&] {
    if (dispatched > 0 && dispatched == expected_total) {
      EP_LOG_INFO(kTarget, "[SendItems] All {} chunks dispatched at +{}ms (in_flight={})",
                  dispatched,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dispatch_start)
                      .count(),
                  set.size());
    }
  };

  for (;;) {
    std::optional<ChunkDone> done;
    // Refill the window first, then collect one finished task. Racing a receive against a
    // task's end would drop whichever lost the race (a read chunk or a finished task).
    if (!reader_done && set.size() < in_flight) {
      std::optional<ReadChunk> chunk = co_await chunks->receive();
      dispatch(std::move(chunk));
      note_dispatched();
      continue;
    }
    if (set.size() == 0) break;
    done = co_await set.next();
    if (!done) co_return fail(Errc::kInternal, "JoinSet unexpectedly empty");
    if (!done->outcome) {
      co_return fail(Errc::kInternal, fmt::format("Chunk task panicked: {}", done->panic));
    }
    if (done->outcome->error) {
      EP_LOG_ERROR(kTarget, "[SendItems] Chunk {} failed: {}", done->outcome->index,
                   *done->outcome->error);
      co_return fail(Errc::kProtocol, *done->outcome->error);
    }
    ++completed;
    sent = saturating_add(sent, done->outcome->bytes);
    co_await progress_step(rate, std::min(total_size_, sent), completed + held_count);
    note_dispatched();
  }

  auto joined = co_await reader.checksum.join();
  if (!joined) co_return fail(Errc::kInternal, "Pre-read task panicked");
  if (!*joined) co_return fail(Errc::kIo, "Pre-read failed: Hash channel closed");
  if (!**joined) {
    co_return fail((**joined).error().code,
                   fmt::format("Pre-read failed: {}", (**joined).error().message));
  }
  std::string checksum = std::move(**joined).value();

  std::uint32_t done_count = completed > resume_from_ ? completed - resume_from_ : 0;
  if (done_count != expected_total || dispatched != expected_total) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Per-chunk sender completed {}/{} frames after dispatching {}; "
                               "refusing to complete transfer",
                               done_count, expected_total, dispatched));
  }
  EP_CO_TRY(co_await completion(std::move(checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (per-chunk) in {}", elapsed());
  co_return ok();
}

// ---- streaming bulk ----

awaitable<Result<void>> SendRun::streaming_bulk(SourceReader reader) {
  EP_LOG_INFO(kTarget, "[SendItems] Using streaming bulk protocol (single QUIC stream)");
  auto [bulk_tx, bulk_rx] = make_blocking_queue<protocols::BulkChunk>(
      static_cast<std::size_t>(std::max<std::uint64_t>(inflight_.in_flight, 1)));
  auto read_count = std::make_shared<std::atomic<std::uint32_t>>(resume_from_);

  bool zstd = false;
  if (backend_->zstd_chunks_enabled()) {
    for (const SendItem& item : items_) {
      if (!has_incompressible_extension(item.bundle_path)) {
        zstd = true;
        EP_LOG_INFO(kTarget, "[SendItems] zstd chunk compression enabled (negotiated)");
        break;
      }
    }
  }

  // The feeder blocks on its queues (and compresses), so it runs on a thread of its own; it
  // ends when the reader's queue ends or the bulk task drops its end of the bulk queue.
  auto feeder_done = std::make_shared<Channel<int>>(1);
  BulkFeederInput input{std::move(reader.chunks), std::move(bulk_tx), limiter_, resume_from_, zstd,
                        read_count};
  detail::spawn_reader_thread([input = std::move(input), feeder_done]() mutable {
    run_bulk_feeder(std::move(input));
    feeder_done->close();
  });

  if (total_chunks() < resume_from_) {
    co_return fail(Errc::kProtocol, fmt::format("Invalid resume point {} for {} chunks",
                                                resume_from_, total_chunks()));
  }
  const std::uint32_t remaining = total_chunks() - resume_from_;
  auto op = bulk_send_task(backend_, id(), remaining, std::move(bulk_rx));
  TaskHandle<BulkOutcome> bulk = spawn_task(ex_, std::move(op), "bulk send");
  bulk.set_abort_on_drop(true);

  SpeedCalculator rate = new_transfer_rate_window();
  for (;;) {
    asio::steady_timer timer(ex_, kTick);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finished = bulk.async_wait_finished(asio::as_tuple(asio::use_awaitable));
    auto first = co_await select(std::move(tick), std::move(finished));
    if (first.index() == 1) break;
    std::uint32_t c = read_count->load();
    if (c > resume_from_ && c < total_chunks()) {
      co_await progress_step(rate, bytes_below(total_size_, c, chunk_size()), c);
    }
  }
  Result<BulkOutcome> joined = co_await bulk.join();
  if (!joined) co_return fail(Errc::kInternal, fmt::format("bulk task: {}", joined.error().message));
  BulkOutcome outcome = std::move(*joined);

  co_await wait_closed(feeder_done);

  auto sum = co_await reader.checksum.join();
  if (!sum) co_return fail(Errc::kInternal, "Pre-read task panicked");
  if (!*sum) {
    // The reader stopped because its queue went away: the bulk send ended early.
    if (!outcome.acked) co_return fail(Errc::kProtocol, outcome.error);
    co_return fail(Errc::kInternal,
                   fmt::format("Pre-read cancelled but bulk send reported {} frames delivered",
                               *outcome.acked));
  }
  if (!**sum) {
    co_return fail((**sum).error().code,
                   fmt::format("Pre-read failed: {}", (**sum).error().message));
  }
  std::string checksum = std::move(**sum).value();
  if (!outcome.acked) co_return fail(Errc::kProtocol, outcome.error);
  if (*outcome.acked != remaining) {
    co_return fail(Errc::kProtocol, fmt::format("Bulk receiver acknowledged {}/{} frames",
                                                *outcome.acked, remaining));
  }
  raise_confirmed_bytes(opts_.confirmed_bytes, total_size_);
  EP_CO_TRY(co_await completion(std::move(checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (bulk) in {}", elapsed());
  co_return ok();
}

// ---- sealed streaming ----

awaitable<Result<void>> SendRun::streaming_sealed() {
  auto planned = plan_bundle_chunks(items_, chunk_size(), 0);
  if (!planned) co_return std::move(planned).error();
  if (planned->size() != total_chunks()) {
    co_return fail(Errc::kInternal,
                   fmt::format("Streaming descriptor count {} disagrees with planned total_chunks "
                               "{} \u2014 refusing to send",
                               planned->size(), total_chunks()));
  }
  // The backend reads the files itself while a second thread hashes them: the fingerprint taken
  // now is compared once every frame is out, so a source edited meanwhile is not completed.
  auto fingerprint = compute_source_fingerprint(items_);
  if (!fingerprint) co_return std::move(fingerprint).error();

  auto [sum_tx, sum_rx] = make_checksum_channel();
  if (cache_.cached_checksum()) {
    sum_tx.send(*cache_.cached_checksum());
  } else {
    start_plaintext_hasher(items_, std::move(sum_tx));
  }
  TaskHandle<ChecksumOutcome> waiter = spawn_checksum_waiter(ex_, std::move(sum_rx), cache_, nullptr);
  waiter.set_abort_on_drop(true);

  std::vector<CompletedRange> ranges;
  for (const ChunkRange& r : backend_->completed_ranges()) ranges.push_back({r.start, r.end});
  HeldChunks held = drop_held_chunks(std::move(*planned), resume_from_, ranges);
  if (held.kept.size() > kU32Max) {
    co_return fail(Errc::kInvalidInput, "Streaming pending chunk count exceeds u32");
  }
  const auto missing = static_cast<std::uint32_t>(held.kept.size());
  const std::uint64_t max = std::max<std::uint64_t>(inflight_.in_flight, 1);
  const std::uint32_t batch_size = chunk_batch_size(max);
  EP_LOG_INFO(kTarget, "[SendItems] Streaming+E2E dispatch ({} missing, {} resumed, max_concurrent={})",
              missing, held.skipped_count, max);

  auto dispatch_start = Clock::now();
  SpeedCalculator rate = new_transfer_rate_window();
  std::uint32_t dispatched = 0;
  std::uint32_t completed = held.skipped_count;
  std::uint64_t sent = std::min(total_size_, held.skipped_bytes);
  raise_confirmed_bytes(opts_.confirmed_bytes, sent);

  for (std::size_t begin = 0; begin < held.kept.size(); begin += batch_size) {
    const std::size_t end = std::min(held.kept.size(), begin + batch_size);
    std::vector<std::uint32_t> indexes;
    for (std::size_t i = begin; i < end; ++i) indexes.push_back(held.kept[i].index);
    auto make_attempt = [this, &indexes] {
      return backend_->prepare_chunk_urls(id(), indexes);
    };
    auto schedule = chunk_retry_schedule();
    Result<void> prepared = co_await retry_chunk_op<void>(std::move(schedule), make_attempt, jitter());
    if (!prepared) co_return std::move(prepared).error();

    ChunkTaskSet set(ex_, static_cast<std::size_t>(max) + 1);
    std::size_t next = begin;
    for (;;) {
      while (set.size() < max && next < end) {
        ChunkPlan& plan = held.kept[next++];
        auto op = streaming_send_task(limiter_, backend_, id(), plan.index, chunk_size(),
                                      plan.segments, plan.length, jitter());
        set.spawn(std::move(op));
        ++dispatched;
      }
      std::optional<ChunkDone> done = co_await set.next();
      if (!done) break;
      if (!done->outcome) {
        co_return fail(Errc::kInternal,
                       fmt::format("Streaming chunk task panicked: {}", done->panic));
      }
      if (done->outcome->error) {
        EP_LOG_ERROR(kTarget, "[SendItems] Streaming chunk {} failed: {}", done->outcome->index,
                     *done->outcome->error);
        co_return fail(Errc::kProtocol, *done->outcome->error);
      }
      ++completed;
      sent = saturating_add(sent, done->outcome->bytes);
      co_await progress_step(rate, std::min(total_size_, sent), completed);
    }
  }

  std::uint32_t done_count = completed > held.skipped_count ? completed - held.skipped_count : 0;
  if (done_count != missing || dispatched != missing) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Streaming sender completed {}/{} frames after dispatching {}; "
                               "refusing to complete transfer",
                               done_count, missing, dispatched));
  }
  auto joined = co_await waiter.join();
  auto checksum = checksum_from(std::move(joined), "Plaintext hash task panicked",
                                "Plaintext hash thread failed");
  if (!checksum) co_return std::move(checksum).error();
  EP_CO_TRY(confirm_source_unchanged(*fingerprint, items_));
  EP_CO_TRY(co_await completion(std::move(*checksum)));
  EP_LOG_INFO(kTarget, "[SendItems] Completed (streaming+E2E) in {} (dispatch {})", elapsed(),
              format_elapsed(Clock::now() - dispatch_start));
  co_return ok();
}

// ---- direct data channel ----

awaitable<Result<void>> SendRun::data_channel(std::shared_ptr<DataChannelSender> channel) {
  // The queue the data channel would have read from is not needed.
  pre_read_.reset();
  bool direct_pack = false;
  std::uint32_t dc_resume = resume_from_;
  const std::uint64_t chunk_bytes = chunk_size();
  if (multi_) {
    DirectPackPlan plan = plan_direct_pack(items_, chunk_bytes);
    if (plan.eligible && resume_from_ > 0) {
      EP_LOG_INFO(kTarget, "[SendItems] Direct-pack skipped for resumed transfer from chunk {}",
                  resume_from_);
    } else if (plan.eligible) {
      direct_pack = true;
      sizing_.total_chunks = plan.pack_count;
      desc_.total_chunks = plan.pack_count;
      // The entry lists travel inside the packs.
      manifest_.reset();
      std::string transfer_id = id();
      Result<std::uint32_t> enabled =
          co_await backend_->enable_direct_pack(std::move(transfer_id), plan.pack_count);
      if (!enabled) co_return std::move(enabled).error();
      if (*enabled > 0) co_return fail(Errc::kProtocol, "Direct-pack resume is not supported");
      dc_resume = 0;
      EP_LOG_INFO(kTarget, "[SendItems] Direct-pack enabled over data channel: {} chunks",
                  total_chunks());
      co_await report("connecting", 0, 0);
    }
  }
  if (total_chunks() < dc_resume) {
    co_return fail(Errc::kProtocol, fmt::format("Invalid data-channel resume point {} for {} chunks",
                                                dc_resume, total_chunks()));
  }
  auto launcher = opts_.data_channel_launcher;
  const std::uint64_t connections = launcher ? launcher->connection_count(*channel) : 0;
  EP_LOG_INFO(kTarget,
              "[SendItems] Data channel: {} connections, {} items, {} chunks, direct_pack={}",
              connections, items_.size(), total_chunks(), direct_pack);
  std::optional<ChunkKey> key = backend_->chunk_key();
  InflightPlan dc_plan = split_inflight_budget(connections, chunk_size());
  const std::uint64_t n = std::max<std::uint64_t>(connections, 1);
  const std::uint64_t window =
      dc_plan.in_flight < n ? 1 : std::min<std::uint64_t>(dc_plan.in_flight / n, 4);

  DataChannelSenders senders;
  if (launcher) senders = launcher->start_senders(ex_, std::move(channel), key, window);
  senders.finish.set_abort_on_drop(true);
  if (senders.connections.empty()) co_return fail(Errc::kUnavailable, "Data channel has no active senders");

  auto [chunk_tx, chunk_rx] =
      make_chunk_channel(static_cast<std::size_t>(std::max<std::uint64_t>(dc_plan.channel_depth, 1)));
  auto [sum_tx, sum_rx] = make_checksum_channel();
  TaskHandle<ChecksumOutcome> waiter = spawn_checksum_waiter(ex_, std::move(sum_rx), cache_, nullptr);
  waiter.set_abort_on_drop(true);

  DiskReadRequest request;
  request.files = items_;
  request.reader_queue_depth =
      static_cast<std::size_t>(std::max<std::uint64_t>(dc_plan.reader_depth, 1));
  request.chunk_size = chunk_bytes;
  request.direct_pack = direct_pack;
  if (direct_pack) {
    request.first_index = dc_resume;
  } else if (cache_.cached_checksum()) {
    request.first_index = dc_resume;
    request.resume_chunk = dc_resume;
    request.cached_checksum = cache_.cached_checksum();
  }
  start_disk_reader(std::move(request), std::move(chunk_tx), std::move(sum_tx));

  auto shared_rx = std::make_shared<ChunkReceiver>(std::move(chunk_rx));
  auto sent_chunks = std::make_shared<std::atomic<std::uint32_t>>(dc_resume);
  auto sent_bytes = std::make_shared<std::atomic<std::uint64_t>>(
      bytes_below(total_size_, dc_resume, chunk_size()));
  for (auto& connection : senders.connections) {
    auto op = data_channel_forwarder(shared_rx, connection, dc_resume, limiter_, sent_chunks,
                                     sent_bytes);
    TaskHandle<void> h = spawn_task(ex_, std::move(op), "data channel forwarder");
    h.set_abort_on_drop(true);
    workers_.push_back(std::move(h));
  }
  shared_rx.reset();

  SpeedCalculator rate = new_transfer_rate_window();
  for (;;) {
    asio::steady_timer timer(ex_, kTick);
    auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finished = senders.finish.async_wait_finished(asio::as_tuple(asio::use_awaitable));
    auto first = co_await select(std::move(tick), std::move(finished));
    if (first.index() == 1) break;
    std::uint32_t c = sent_chunks->load();
    if (c > dc_resume && c < total_chunks()) {
      co_await progress_step(rate, std::min(total_size_, sent_bytes->load()), c);
    }
  }
  Result<std::uint32_t> finished = co_await senders.finish.join();
  if (!finished) {
    if (finished.error().code == Errc::kCancelled || finished.error().code == Errc::kInternal) {
      co_return fail(Errc::kInternal, fmt::format("finish: {}", finished.error().message));
    }
    co_return fail(Errc::kProtocol, fmt::format("data channel: {}", finished.error().message));
  }
  const std::uint32_t acked = *finished;
  EP_LOG_INFO(kTarget, "[SendItems] Data channel done: {}/{} chunks in {}", acked, total_chunks(),
              elapsed());
  std::uint64_t s = std::min<std::uint64_t>(std::uint64_t{dc_resume} + acked, kU32Max);
  raise_confirmed_bytes(opts_.confirmed_bytes, bytes_below(total_size_, s, chunk_size()));
  const std::uint32_t expected = total_chunks() > dc_resume ? total_chunks() - dc_resume : 0;
  if (acked != expected) {
    co_return fail(Errc::kProtocol,
                   fmt::format("Data channel receiver acknowledged {}/{} chunks", acked, expected));
  }
  auto joined = co_await waiter.join();
  auto checksum = checksum_from(std::move(joined), "Reader hash task panicked", "Reader thread failed");
  if (!checksum) co_return std::move(checksum).error();
  EP_CO_TRY(co_await completion(std::move(*checksum)));
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  double mbps = secs > 0 ? static_cast<double>(total_size_) / secs / 1048576.0 : 0.0;
  EP_LOG_INFO(kTarget, "[SendItems] Completed in {} ({:.2} MB/s)", elapsed(), mbps);
  co_return ok();
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds d) {
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  const auto ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000) return trim(fmt::format("{:.9f}", ns / 1e9)) + "s";
  if (ns >= 1'000'000) return trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{:.3f}", ns / 1e3)) + "\u00b5s";
  return fmt::format("{}ns", ns);
}

awaitable<Result<void>> send_items(std::vector<SendItem> items, cloud::TransferTask task,
                                   std::shared_ptr<TransferBackend> backend, SendOptions options) {
  auto ex = co_await asio::this_coro::executor;
  SendRun run(std::move(items), std::move(task), std::move(backend), std::move(options), ex);
  co_return co_await run.run();
}

}  // namespace tarnbeck::transfer
