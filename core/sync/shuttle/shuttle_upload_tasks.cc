// The upload tasks of a shuttle send run and the permits, pacing and counts they share.
#include "core/sync/shuttle/shuttle_upload_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Raises the peak without a lock. A failed exchange reloads `seen`, so the loop stops once another
// thread has stored a value at least as high: with peak 3 and value 5, if another thread stores 6
// first, the exchange fails, `seen` becomes 6 and 6 stays.
void raise_to(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  std::uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// Holds one upload permit and counts the uploads running meanwhile.
struct RunningUpload {
  explicit RunningUpload(Pipeline& p) : pipe(p) { raise_to(p.running_peak, ++p.running); }
  ~RunningUpload() { --pipe.running; }
  Pipeline& pipe;
};

asio::awaitable<Result<ChunkUploadResult>> run_chunk_upload(Pipeline& pipe, ChunkUploadJob job) {
  auto permit = co_await pipe.permits->acquire();
  if (!permit) co_return std::move(permit).error();
  // Declared after the permit and so destroyed before it: the running count drops before the
  // permit can go to the next upload.
  RunningUpload running(pipe);
  // Taken once the permit is held, so time spent queueing for it does not count towards the rate.
  const auto started = Clock::now();
  auto result = co_await upload_chunk(std::move(job), pipe.upload);
  // Failures and other outcomes skip pacing. The wait happens with the permit still held, so a
  // limited pair also delays the uploads queued behind this one.
  if (result && result->outcome == ChunkUploadOutcome::kUploaded) {
    co_await pace(pipe, result->payload_size, started);
  }
  co_return result;
}

// The upload slot of a micro-pack.
struct PackUploadSlot {
  PackUploadSlot(Semaphore::Permit p, Pipeline& pipe) : permit(std::move(p)), running(pipe) {}
  Semaphore::Permit permit;
  RunningUpload running;
};

asio::awaitable<Result<MicroPackUploadResult>> run_micro_pack_upload(
    Pipeline& pipe, std::vector<MicroPackEntry> entries) {
  co_return co_await upload_micro_pack(std::move(entries), pipe.pack);
}

}  // namespace

asio::awaitable<void> pace(Pipeline& pipe, std::uint64_t bytes, Clock::time_point started) {
  if (pipe.limiter) co_await config::shuttle_limiter_acquire(pipe.limiter, bytes, started);
}

asio::awaitable<Result<std::shared_ptr<void>>> take_pack_upload_slot(Pipeline& pipe) {
  auto permit = co_await pipe.permits->acquire();
  if (!permit) co_return std::move(permit).error();
  // The type-erased pointer still runs PackUploadSlot's destructor, so dropping the last copy
  // lowers the running count and then gives up the permit.
  co_return std::shared_ptr<void>(std::make_shared<PackUploadSlot>(std::move(*permit), pipe));
}

asio::awaitable<void> chunk_upload_task(std::shared_ptr<Pipeline> pipe, std::uint64_t task,
                                        ChunkUploadJob job, BufferReservation reservation) {
  UploadReport report;
  report.task = task;
  report.chunk.emplace(co_await run_chunk_upload(*pipe, std::move(job)));
  // The send below may have to wait; the reservation, a parameter of this coroutine, would
  // otherwise last through that wait.
  reservation = BufferReservation{};
  auto [ec] =
      co_await pipe->reports->async_send(std::move(report), asio::as_tuple(asio::use_awaitable));
  (void)ec;  // the run stopped listening: it aborts and awaits us anyway
}

asio::awaitable<void> pack_upload_task(std::shared_ptr<Pipeline> pipe, std::uint64_t task,
                                       std::vector<MicroPackEntry> entries) {
  UploadReport report;
  report.task = task;
  report.pack.emplace(co_await run_micro_pack_upload(*pipe, std::move(entries)));
  auto [ec] =
      co_await pipe->reports->async_send(std::move(report), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<Result<BatchPresign>> batch_presign_task(std::shared_ptr<Pipeline> pipe,
                                                         std::vector<std::string> ids,
                                                         std::uint64_t request) {
  BatchPresign out;
  // A presign failure stays inside `urls`, so the outer result is a value either way and the
  // statistics reach the run.
  out.urls = co_await presign_chunk_uploads(pipe->upload, std::move(ids), request, out.stats);
  co_return out;
}

}  // namespace tarnbeck::shuttle
