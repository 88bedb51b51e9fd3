/*
 * Compares the ids the index lists for a pair with those a manifest still uses, and has the
 * difference deleted in the cloud. collect_garbage builds one stale list for chunks and one for
 * packs, and send_batches works through each. Within a batch the cloud call comes first and the
 * index change second, so a failure in between leaves the rows in place for a later collection to
 * find.
 */
#include "core/sync/shuttle/garbage_collection.h"

#include <span>
#include <unordered_set>

#include "core/base/log.h"
#include "core/cloud/sync_ops.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

// Sends the stale ids batch by batch; false once a batch failed (already logged).
asio::awaitable<bool> send_batches(const UploadContext& ctx, const std::string& endpoint_id,
                                   const std::vector<std::string>& stale, bool packs,
                                   std::uint64_t& collected) {
  const char* kind = packs ? "micro-pack" : "chunk";
  // Stands in for the kind of id a batch doesn't carry. It is declared outside the loop because
  // the spans passed below only point to it.
  const std::vector<std::string> none;
  // With 4,500 ids the batches start at 0, 2,000 and 4,000, and the last one holds 500.
  for (std::size_t start = 0; start < stale.size(); start += kGcBatch) {
    const std::span<const std::string> batch(stale.data() + start,
                                             std::min(kGcBatch, stale.size() - start));
    auto answer = co_await cloud::gc_sync_chunks(
        *ctx.api, ctx.pair_id, endpoint_id, packs ? std::span<const std::string>(none) : batch,
        packs ? batch : std::span<const std::string>(none));
    if (!answer) {
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] {} GC request failed: {}", kind,
                  cloud::describe_api_error(answer.error()));
      co_return false;
    }
    // A request that got through can still carry a refusal, so both checks must pass before the
    // index changes.
    if (!answer->success) {
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] {} GC rejected: {}", kind,
                  answer->error.value_or("unknown"));
      co_return false;
    }
    // Forgetting the rows earlier would lose track of objects the cloud still holds, as the stale
    // lists are built from these rows.
    auto forget = [&ctx, packs, batch] {
      return packs ? ctx.index->forget_packs(ctx.pair_id, batch)
                   : ctx.index->forget_chunks(ctx.pair_id, batch);
    };
    auto forgotten = co_await ctx.pool->run(std::move(forget));
    if (!forgotten) {
      EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] {} GC index confirm failed: {}", kind,
                  forgotten.error().to_string());
      co_return false;
    }
    // Counted only after both steps, so the total covers finished batches even when a later one
    // fails.
    collected += batch.size();
  }
  co_return true;
}

}  // namespace

// The returned number counts chunks alone, not packs. The manifest and context are held by
// reference and must outlive the awaited call.
asio::awaitable<std::uint64_t> collect_garbage(const CasManifest& manifest,
                                               const UploadContext& ctx, std::string endpoint_id) {
  std::uint64_t chunks_collected = 0;
  if (ctx.payload_prefix) co_return 0;
  auto standalone = referenced_chunk_ids(manifest);
  // A chunk inside a pack is read from there, so a separate object of it counts as stale. If the
  // manifest uses c1 and c2 and a pack holds c2, only c1 stays in the set, and an index row for c2
  // is collected.
  for (const auto& [id, pack] : manifest.packs) {
    for (const auto& [chunk, slice] : pack.chunks) standalone.erase(chunk);
  }
  auto list_hashes = [&ctx] { return ctx.index->list_chunk_hashes(ctx.pair_id); };
  auto hashes = co_await ctx.pool->run(std::move(list_hashes));
  if (!hashes) {
    // Only the chunk half is skipped; the packs below are still examined.
    EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] chunk GC skipped (list failed): {}",
                hashes.error().to_string());
  } else {
    std::vector<std::string> stale;
    for (auto& h : *hashes) {
      if (!standalone.contains(h)) stale.push_back(std::move(h));
    }
    if (!stale.empty()) {
      (void)co_await send_batches(ctx, endpoint_id, stale, false, chunks_collected);
      if (chunks_collected > 0) {
        EP_LOG_INFO(kShuttleLogTarget, "[Shuttle] GC'd {} stale chunk(s) for pair {}",
                    chunks_collected, ctx.pair_id);
      }
    }
  }
  const auto referenced_packs = cas_pack_ids(manifest);
  auto list_packs = [&ctx] { return ctx.index->list_pack_ids(ctx.pair_id); };
  auto packs = co_await ctx.pool->run(std::move(list_packs));
  if (!packs) {
    EP_LOG_WARN(kShuttleLogTarget, "[Shuttle] micro-pack GC skipped (list failed): {}",
                packs.error().to_string());
    // Chunks already collected stay collected, so their count is returned despite the failure.
    co_return chunks_collected;
  }
  std::vector<std::string> stale_packs;
  for (auto& p : *packs) {
    if (!referenced_packs.contains(p)) stale_packs.push_back(std::move(p));
  }
  std::uint64_t packs_collected = 0;
  if (!stale_packs.empty()) {
    (void)co_await send_batches(ctx, endpoint_id, stale_packs, true, packs_collected);
  }
  co_return chunks_collected;
}

}  // namespace tarnbeck::shuttle
