/*
 * Asks the cloud for download URLs for a list of ids and merges the answers into one map.
 * presign_downloads cuts the ids into batches and spawns a task for each; the tasks report through
 * a shared channel, and each good report makes room for the next batch. The first error ends the
 * whole call, so the caller gets either the merged result or one error, never a partial map beside
 * an error.
 */
#include "core/sync/shuttle/download_presign.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/base/log.h"
#include "core/cloud/presign_ops.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace asio = boost::asio;
namespace {

constexpr std::size_t kBatch = 200;
constexpr std::size_t kInFlight = 4;

struct DownloadPresignBatchResult {
  std::vector<std::string> ids;
  std::vector<cloud::BatchPresignUrl> urls;
  std::chrono::nanoseconds latency{};
};

asio::awaitable<Result<DownloadPresignBatchResult>> presign_download_batch(
    cloud::ApiClient api, DownloadKind kind, std::string pair_id, std::optional<std::string> prefix,
    std::size_t ordinal, std::vector<std::string> ids) {
  const bool chunks = kind == DownloadKind::kChunks;
  std::vector<std::string> keys;
  std::optional<std::string_view> p;
  if (prefix) p = *prefix;
  for (const auto& id : ids) {
    keys.push_back(chunks ? chunk_object_key(pair_id, p, id) : pack_object_key(pair_id, p, id));
  }
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await cloud::presign_batch_download_keys(api, keys);
  const auto latency = std::chrono::steady_clock::now() - start;
  EP_LOG_INFO(kShuttleLogTarget,
              "[ShuttlePresign] role=receiver pair={} kind={} request={} items={} latency_ms={}",
              pair_id, chunks ? "chunks" : "micro-packs", ordinal + 1, keys.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("batch presign download for {} {}: {}", keys.size(),
                                chunks ? "chunk(s)" : "micro-pack(s)",
                                cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable,
                    fmt::format("batch presign download for {} {}: {}", keys.size(),
                                chunks ? "chunk(s)" : "micro-pack(s)",
                                answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr) {
    co_return Error(Errc::kProtocol, chunks ? "presign_batch_download_keys returned no data"
                                            : "presign_batch_download_keys returned no data for "
                                              "micro-packs");
  }
  // The ids travel back with the URLs because an answer names its objects by their position within
  // this batch.
  co_return DownloadPresignBatchResult{std::move(ids), data->urls, latency};
}

using Finished = Channel<Result<DownloadPresignBatchResult>>;

// Runs one batch and hands its outcome to the stage; an exception counts as the batch's error.
asio::awaitable<void> run_batch(std::shared_ptr<Finished> finished,
                                asio::awaitable<Result<DownloadPresignBatchResult>> batch) {
  Result<DownloadPresignBatchResult> outcome;
  try {
    outcome = co_await std::move(batch);
  } catch (const std::exception& e) {
    // Without a message for this batch the stage would wait in receive() for an outcome that never
    // comes, so the exception is turned into one.
    outcome = Error(Errc::kInternal, e.what());
  }
  finished->try_send(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<DownloadPresignOutcome>> presign_downloads(
    const cloud::ApiClient& api, DownloadKind kind, std::string pair_id,
    std::optional<std::string> payload_prefix, std::vector<std::string> ids) {
  DownloadPresignOutcome out;
  if (ids.empty()) co_return out;
  std::vector<std::vector<std::string>> batches;
  for (std::size_t i = 0; i < ids.size(); i += kBatch) {
    // The end is clipped to the list: 201 ids give the ranges [0, 200) and [200, 201).
    batches.emplace_back(
        ids.begin() + static_cast<std::ptrdiff_t>(i),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kBatch)));
  }
  // Up to four requests in flight: the next batch starts as soon as any one finishes, and the
  // results are taken in the order they come in. Returning early drops the handles, which
  // aborts the requests still in flight.
  const auto ex = co_await asio::this_coro::executor;
  // There is room for one outcome per batch and each batch sends once, so try_send in run_batch
  // cannot find the channel full. Shared ownership keeps the channel alive for a task that is
  // still ending after the stage has returned.
  auto finished = std::make_shared<Finished>(batches.size());
  std::vector<TaskHandle<void>> running;
  std::size_t next = 0;
  std::size_t in_flight = 0;
  // The zero-based |next| is handed over before it is incremented; the log line adds one. The
  // arguments are copied into the batch's coroutine, so the task does not refer to this frame.
  auto start_next = [&] {
    auto handle = spawn_task(
        ex,
        run_batch(finished,
                  presign_download_batch(api, kind, pair_id, payload_prefix, next, batches[next])),
        "shuttle download presign");
    handle.set_abort_on_drop(true);
    running.push_back(std::move(handle));
    ++next;
    ++in_flight;
  };
  while (next < batches.size() && in_flight < kInFlight) start_next();
  // Each pass takes one outcome and starts at most one batch, so the count never rises above
  // kInFlight, and it reaches zero only when no batch is left to start.
  while (in_flight > 0) {
    auto received = co_await finished->receive();
    if (!received) co_return std::move(received).error();
    --in_flight;
    Result<DownloadPresignBatchResult>& r = *received;
    if (!r) co_return std::move(r).error();
    out.stats.record_presign_latency(r->ids.size(), r->latency);
    for (const auto& u : r->urls) {
      // The index counts within the batch, not the whole list: for the batch [200, 201) only index
      // 0 is valid, and it stands for the 201st id. The check has to precede the lookup, as
      // operator[] on a vector does not test bounds.
      if (u.index >= r->ids.size()) {
        co_return Error(Errc::kProtocol,
                        fmt::format("{} returned out-of-range index {}",
                                    kind == DownloadKind::kChunks ? "batch download presign"
                                                                  : "batch micro-pack presign",
                                    u.index));
      }
      out.urls[r->ids[u.index]] = u.url;
    }
    if (next < batches.size()) start_next();
  }
  co_return out;
}

}  // namespace tarnbeck::shuttle
