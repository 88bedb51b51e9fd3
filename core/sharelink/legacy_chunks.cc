#include "core/sharelink/legacy_chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include "core/base/async/blocking_job.h"
#include "core/base/async/notify.h"
#include "core/base/async/semaphore.h"
#include "core/base/async/spawn.h"
#include "core/base/log.h"
#include "core/base/redact.h"
#include "core/cloud/api_response.h"
#include "core/config/retry.h"
#include "core/sharelink/log.h"
#include "core/sharelink/progress_report.h"
#include "core/transfer/backends/object_store/r2_backend.h"
#include "platform/confined_dir.h"

namespace tarnbeck::sharelink {
namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

constexpr std::array<seconds, 3> kChunkRetryDelays = {seconds(1), seconds(3), seconds(10)};

// What the chunk tasks of one run share. Children run on |strand|; |signals| are touched only
// there.
struct ChunkRun {
  explicit ChunkRun(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<const ShareLinkUploadContext> ctx;
  std::string staging_id;
  std::uint64_t total = 0;
  config::ProgressHandle clock;
  Semaphore permits{kChunkPermits};
  std::atomic<std::uint64_t> uploaded{0};
  ProgressGate progress_gate;
  ProgressGate durable_gate;
  std::deque<asio::cancellation_signal> signals;

  std::mutex mu;
  std::size_t running = 0;
  std::optional<std::string> first_error;
  Notify changed;
};

// Cancels the chunk tasks still running when the upload ends, however it ends.
struct CancelChunks {
  std::shared_ptr<ChunkRun> run;
  ~CancelChunks() {
    asio::post(run->strand, [r = run] {
      for (auto& s : r->signals) s.emit(asio::cancellation_type::terminal);
    });
  }
};

struct ChunkData {
  std::uint64_t index = 0;
  std::string url;
  std::string bytes;
};

asio::awaitable<std::optional<std::string>> put_chunk_with_retry(std::shared_ptr<ChunkRun> run,
                                                                 ChunkData chunk) {
  run->clock.touch();
  std::string last_error;
  for (std::size_t attempt = 0;; ++attempt) {
    cloud::HttpRequest request;
    request.method = cloud::HttpMethod::kPut;
    request.url = chunk.url;
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body = chunk.bytes;
    cloud::HttpOutcome outcome = co_await run->ctx->transfer_client->send(std::move(request));
    bool retry = true;
    if (outcome) {
      if (outcome->status >= 200 && outcome->status <= 299) break;
      last_error = chunk_status_text(outcome->status);
      retry = !is_final_chunk_status(outcome->status);
    } else {
      if (outcome.error().kind == cloud::HttpErrorKind::kCancelled) co_return "cancelled";
      // The library's text without the URL: a presigned query string never reaches a message.
      last_error = redact_url_queries(redact_secrets(outcome.error().to_string()));
    }
    if (!retry || attempt >= kChunkRetryDelays.size()) {
      co_return fmt::format("Failed to upload chunk {}: {}", chunk.index, last_error);
    }
    co_await scaled_sleep(*run->ctx, config::jittered_delay(kChunkRetryDelays[attempt]));
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      co_return "cancelled";
    }
  }
  const std::uint64_t now_total = run->uploaded.fetch_add(chunk.bytes.size()) + chunk.bytes.size();
  run->clock.touch();
  if (pass_progress_gate(run->progress_gate, std::chrono::steady_clock::now())) {
    auto ex = co_await asio::this_coro::executor;
    report_durable_progress(ex, run->ctx->api, run->durable_gate, run->staging_id, now_total,
                            run->total);
    signaling::SignalingMessage message =
        signaling::msg::ShareLinkProgress{run->staging_id, now_total, run->total, {}, {}};
    (void)co_await run->ctx->signaling->send_message(std::move(message));
  }
  co_return std::nullopt;
}

asio::awaitable<void> chunk_task(std::shared_ptr<ChunkRun> run_arg, ChunkData chunk,
                                 Semaphore::Permit permit_arg) {
  // The permit points into the run's semaphore: as locals the permit goes first, also when the
  // frame is destroyed unfinished at shutdown (parameters give no such order).
  const std::shared_ptr<ChunkRun> run = std::move(run_arg);
  Semaphore::Permit permit = std::move(permit_arg);
  std::optional<std::string> error;
  try {
    error = co_await put_chunk_with_retry(run, std::move(chunk));
  } catch (...) {
    // A chunk task that fails outside its own error paths ends the upload like a failed chunk.
    error = fmt::format("Task panicked: {}", blocking_job_failure_text(std::current_exception()));
  }
  permit.release();
  {
    std::lock_guard lock(run->mu);
    --run->running;
    if (error && !run->first_error) run->first_error = std::move(error);
  }
  run->changed.notify_one();
}

Result<std::string> read_chunk(const platform::ConfinedFile& file, std::uint64_t offset,
                               std::uint64_t length) {
  std::string bytes(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    auto got = file.read_at(
        offset + done, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()) + done,
                                               length - done));
    if (!got) return std::move(got).error();
    if (*got == 0) return Error(Errc::kIo, "failed to fill whole buffer");
    done += *got;
  }
  return bytes;
}

}  // namespace

std::uint64_t chunk_index_of_key(std::string_view key) {
  if (key.size() < kChunkKeyPrefix.size() + 1 || !key.starts_with(kChunkKeyPrefix)) return 0;
  std::string_view rest = key.substr(kChunkKeyPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

Expected<std::vector<LegacyChunk>, std::string> legacy_chunk_plan(
    const std::vector<signaling::PresignedUrlEntry>& urls, std::uint64_t file_size,
    std::uint64_t chunk_size) {
  auto invalid = [](std::string problem) {
    return std::unexpected("Invalid chunk URL list: " + std::move(problem));
  };
  if (chunk_size == 0 && file_size > 0) return invalid("chunk size 0 for a non-empty file");
  const std::uint64_t count =
      file_size == 0 ? 1 : file_size / chunk_size + (file_size % chunk_size != 0 ? 1 : 0);
  const auto is_chunk_entry = [](const signaling::PresignedUrlEntry& e) {
    return e.key.starts_with(kChunkKeyPrefix);
  };
  // Compared before anything is sized by the count, which comes from the task's own numbers.
  const auto named = static_cast<std::uint64_t>(std::ranges::count_if(urls, is_chunk_entry));
  if (named != count) {
    return invalid(fmt::format("{} chunk URLs for the {} chunks of the file", named, count));
  }
  std::vector<std::optional<std::string>> found(static_cast<std::size_t>(count));
  for (const auto& e : urls) {
    if (!e.key.starts_with(kChunkKeyPrefix)) continue;
    std::string_view rest = std::string_view(e.key).substr(kChunkKeyPrefix.size());
    if (rest.starts_with('+')) rest.remove_prefix(1);
    const bool decimal =
        !rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
    // chunk_index_of_key gives 0 for a key without a number: only a key spelling 0 means 0.
    const std::uint64_t index = decimal ? chunk_index_of_key(e.key) : 0;
    if (!decimal || (index == 0 && rest.find_first_not_of('0') != std::string_view::npos)) {
      return invalid(fmt::format("key {} names no chunk", e.key));
    }
    if (index >= count) {
      return invalid(fmt::format("key {} lies beyond the {} chunks of the file", e.key, count));
    }
    if (e.url.empty()) return invalid(fmt::format("key {} has no URL", e.key));
    auto& slot = found[static_cast<std::size_t>(index)];
    if (slot) return invalid(fmt::format("chunk {} is named twice", index));
    slot = e.url;
  }
  // As many entries as chunks, none twice and none beyond: every chunk has its URL.
  std::vector<LegacyChunk> out;
  out.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    out.push_back(LegacyChunk{i, std::move(*found[i])});
  return out;
}

std::string chunk_status_text(std::uint16_t status) {
  return "HTTP " + cloud::status_with_standard_reason(status);
}

bool is_final_chunk_status(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

asio::awaitable<std::optional<UploadError>> upload_legacy_chunks(
    std::shared_ptr<const ShareLinkUploadContext> ctx, signaling::ShareLinkUploadRequest request,
    std::shared_ptr<platform::ConfinedFile> handle, config::ProgressHandle clock) {
  const std::string staging_id = request.staging_id;
  if (!ctx->transfer_client) co_return retryable_error("Failed to open file: no HTTP client");

  auto planned = legacy_chunk_plan(request.urls, request.file_size, request.chunk_size);
  if (!planned) co_return permanent_error(std::move(planned).error());
  std::vector<LegacyChunk> entries = std::move(*planned);

  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<ChunkRun>(ex);
  run->ctx = ctx;
  run->staging_id = staging_id;
  run->total = request.file_size;
  run->clock = clock;
  CancelChunks cancel_on_exit{run};

  auto failed = [&run]() -> std::optional<std::string> {
    std::lock_guard lock(run->mu);
    return run->first_error;
  };

  for (const auto& entry : entries) {
    if (failed()) break;
    // The permit comes first: no more than 16 chunks are ever read and not yet stored.
    Result<Semaphore::Permit> permit = co_await run->permits.acquire();
    if (!permit) co_return retryable_error("upload cancelled");
    // Every index is below the chunk count, so the offset lies within the file.
    const std::uint64_t index = entry.index;
    const std::uint64_t offset = index * request.chunk_size;
    const std::uint64_t length =
        offset < request.file_size ? std::min(request.chunk_size, request.file_size - offset) : 0;
    auto read = [handle, offset, length] { return read_chunk(*handle, offset, length); };
    Result<std::string> bytes = co_await ctx->pool->run(std::move(read));
    if (!bytes) {
      co_return share_link_error(
          fmt::format("Failed to read chunk {}: {}", index, bytes.error().message));
    }
    {
      std::lock_guard lock(run->mu);
      ++run->running;
    }
    run->signals.emplace_back();
    ChunkData data{index, entry.url, std::move(*bytes)};
    auto on_end = [](std::exception_ptr e) {
      if (e) log_task_failure("share-link-chunk", error_from_exception(e));
    };
    asio::co_spawn(run->strand, chunk_task(run, std::move(data), std::move(*permit)),
                   asio::bind_cancellation_slot(run->signals.back().slot(), std::move(on_end)));
  }

  for (;;) {
    {
      std::lock_guard lock(run->mu);
      if (run->first_error) co_return share_link_error(*run->first_error);
      if (run->running == 0) break;
    }
    auto [ec] = co_await run->changed.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return retryable_error("upload cancelled");
  }

  // Every chunk is stored: the full size, whatever the gates held back, then completion.
  signaling::SignalingMessage final_progress =
      signaling::msg::ShareLinkProgress{staging_id, request.file_size, request.file_size, {}, {}};
  (void)co_await ctx->signaling->send_message(std::move(final_progress));
  ProgressGate final_gate;
  report_durable_progress(ex, ctx->api, final_gate, staging_id, request.file_size,
                          request.file_size);
  signaling::SignalingMessage complete = signaling::msg::ShareLinkComplete{staging_id, {}};
  (void)co_await ctx->signaling->send_message(std::move(complete));
  EP_LOG_INFO(kLogTarget, "[ShareLink] Upload complete: stagingId={}", staging_id);
  co_return std::nullopt;
}

}  // namespace tarnbeck::sharelink
