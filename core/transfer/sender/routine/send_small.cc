// The sends of one request: the fast path for one small file, and a bundle of 0 bytes.

#include <utility>

#include "core/base/log.h"
#include "core/transfer/sender/content_checksum.h"
#include "core/transfer/sender/disk_reader.h"
#include "core/transfer/sender/routine/pipeline_workers.h"
#include "core/transfer/sender/routine/send_run.h"

namespace tarnbeck::transfer::detail {

awaitable<Result<void>> SendRun::fast_path() {
  // read_small_source reads exactly the listed size and proves the file ends there and was not
  // modified meanwhile, so a file that grew or changed is never sent as if complete. The read,
  // the hash and the cache record are file work: one job on the pool.
  struct Read {
    ChunkBuffer content;
    std::string checksum;
  };
  auto read = [this]() -> Result<Read> {
    EP_ASSIGN_OR_RETURN(ChunkBuffer content, read_small_source(items_.front()));
    std::string checksum = compute_checksum(content.bytes());
    EP_TRY(cache_.persist(checksum));
    return Read{std::move(content), std::move(checksum)};
  };
  Result<Read> done = co_await blocking(std::move(read));
  if (!done) co_return std::move(done).error();
  std::string checksum = std::move(done->checksum);
  co_await config::rate_limiter_acquire(limiter_, total_size_);

  SharedBytes payload(std::move(done->content));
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
  if (opts_.on_confirmed_checksum) opts_.on_confirmed_checksum(*sent);
  co_return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wire_start).count());
}

awaitable<Result<void>> SendRun::empty_bundle() {
  std::string checksum = empty_content_checksum();
  auto store = [this, &checksum] { return cache_.persist(checksum); };
  EP_CO_TRY(co_await blocking(std::move(store)));
  EP_CO_TRY(co_await upload_final_manifest(checksum));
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

}  // namespace tarnbeck::transfer::detail
