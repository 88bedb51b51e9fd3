#include "core/sync/shuttle/chunk_upload.h"

#include <fmt/format.h>

#include "core/base/async/blocking_job.h"
#include "core/base/log.h"
#include "core/cloud/presign_ops.h"
#include "core/crypto/sealing.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/object_upload.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<std::string>> presign_one(const cloud::ApiClient* api, std::string key,
                                                 std::string what) {
  auto answer = co_await cloud::presign_upload_key(*api, key);
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("{}: {}", what, cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable,
                    fmt::format("{}: {}", what, answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr) co_return Error(Errc::kProtocol, "presign_upload_key returned no data");
  co_return data->url;
}

// A fresh URL for a chunk whose presigned one was refused as expired.
asio::awaitable<Result<std::string>> refresh_chunk_upload_url(const cloud::ApiClient* api,
                                                              std::string key,
                                                              const std::string& chunk_id) {
  return presign_one(api, std::move(key), "re-presign upload for chunk " + chunk_id);
}

asio::awaitable<Result<ChunkUploadResult>> upload_body(ChunkUploadJob job,
                                                       const UploadContext& ctx) {
  const std::string scope = ctx.index_scope();
  auto check = [&ctx, &scope, &job] { return ctx.index->is_chunk_known(scope, job.chunk_id); };
  auto known = co_await ctx.pool->run(std::move(check));
  if (!known) co_return std::move(known).error();
  const std::uint64_t payload_size = job.payload.size();
  if (*known) {
    co_return ChunkUploadResult{job.chunk_id, payload_size, ChunkUploadOutcome::kAlreadyStored};
  }
  const std::string key = chunk_object_key(ctx.pair_id, ctx.prefix(), job.chunk_id);
  auto seal_job = [payload = std::move(job.payload), k = ctx.pair_key]() mutable {
    auto sealed = crypto::seal(k, payload);
    Bytes().swap(payload);
    return sealed;
  };
  Result<Result<Bytes>> sealed = co_await run_blocking_job(*ctx.pool, std::move(seal_job), "");
  if (!sealed) {
    co_return Error(Errc::kInternal, fmt::format("encrypt task for chunk {} panicked: {}",
                                                 job.chunk_id, sealed.error().message));
  }
  if (!*sealed) {
    co_return Error(Errc::kInternal,
                    fmt::format("encrypt chunk {}: {}", job.chunk_id, sealed->error().to_string()));
  }
  auto body_bytes = std::make_shared<const Bytes>(std::move(**sealed));
  std::string url;
  if (job.url) {
    url = std::move(*job.url);
  } else {
    std::string presign_what = "presign upload for chunk " + job.chunk_id;
    auto fresh = co_await presign_one(ctx.api, key, std::move(presign_what));
    if (!fresh) co_return std::move(fresh).error();
    url = std::move(*fresh);
  }
  const auto start = std::chrono::steady_clock::now();
  const cloud::ApiClient* api = ctx.api;
  UrlRefresh refresh = [api, key, chunk_id = job.chunk_id] {
    return refresh_chunk_upload_url(api, key, chunk_id);
  };
  PutOptions options;
  options.extended_retries = true;
  options.jitter = ctx.jitter;
  PutBody body{body_bytes, body_bytes->size()};
  std::string label = "R2 PUT failed for chunk " + job.chunk_id;
  auto put = co_await put_object_with_retry(*ctx.http, *ctx.pool, std::move(label), std::move(url),
                                            std::move(body), refresh, options);
  if (!put) co_return std::move(put).error();
  if (ctx.put_samples != nullptr) {
    ctx.put_samples->record_latency_sample(body_bytes->size(),
                                           std::chrono::steady_clock::now() - start);
  }
  auto record = [&ctx, &scope, &job, payload_size] {
    return ctx.index->record_chunk(scope, job.chunk_id, payload_size);
  };
  if (auto r = co_await ctx.pool->run(std::move(record)); !r) co_return std::move(r).error();
  co_return ChunkUploadResult{job.chunk_id, payload_size, ChunkUploadOutcome::kUploaded};
}

}  // namespace

asio::awaitable<Result<ChunkUploadResult>> upload_chunk(ChunkUploadJob job,
                                                        const UploadContext& ctx) {
  const std::string context = "upload chunk from " + job.source_path;
  auto r = co_await upload_body(std::move(job), ctx);
  if (!r) co_return std::move(r).error().wrap(context);
  co_return r;
}

asio::awaitable<Result<std::map<std::string, std::string>>> presign_chunk_uploads(
    const UploadContext& ctx, std::vector<std::string> chunk_ids, std::uint64_t request_number,
    PresignStats& stats) {
  std::vector<std::string> keys;
  keys.reserve(chunk_ids.size());
  for (const auto& id : chunk_ids) keys.push_back(chunk_object_key(ctx.pair_id, ctx.prefix(), id));
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await cloud::presign_batch_upload_keys(*ctx.api, keys);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A failed request is timed and logged too: slow refusals show in the latency figures.
  stats.record_presign_latency(keys.size(), elapsed);
  EP_LOG_INFO(kShuttleLogTarget,
              "[ShuttlePresign] role=sender pair={} kind=chunks request={} items={} latency_ms={}",
              ctx.pair_id, request_number, keys.size(),
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("batch presign upload for {} chunk(s): {}", keys.size(),
                                cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("batch presign upload for {} chunk(s): {}", keys.size(),
                                answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr)
    co_return Error(Errc::kProtocol, "presign_batch_upload_keys returned no data");
  std::map<std::string, std::string> urls;
  for (const auto& u : data->urls) {
    if (u.index >= chunk_ids.size()) {
      co_return Error(Errc::kProtocol,
                      fmt::format("batch upload presign returned out-of-range index {}", u.index));
    }
    urls[chunk_ids[u.index]] = u.url;
  }
  co_return urls;
}

}  // namespace tarnbeck::shuttle
