/*
 * Takes one batch of chunks from memory to a stored and recorded pack. upload_micro_pack reserves
 * spool room, builds and spools the pack on the blocking pool, takes an upload slot, gets a signed
 * URL, PUTs the file and then records the pack in the index. Room is held from before the build
 * until the file is gone, whereas the slot is taken only once there is something to send, so
 * building does not occupy it. Should the PUT need a new URL, refresh_pack_upload_url signs the
 * same key again.
 */
#include "core/sync/shuttle/micro_pack_upload.h"

#include <fmt/format.h>

#include "core/base/async/blocking_job.h"
#include "core/cloud/presign_ops.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/object_upload.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

// Takes its strings by value because a coroutine's frame must own what it reads after a
// suspension.
asio::awaitable<Result<std::string>> refresh_pack_upload_url(const cloud::ApiClient* api,
                                                             std::string key, std::string pack_id) {
  auto answer = co_await cloud::presign_upload_key(*api, key);
  if (!answer) {
    co_return Error(Errc::kUnavailable,
                    fmt::format("re-presign upload for micro-pack {}: {}", pack_id,
                                cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {  // a refusal the client handed back as an envelope
    co_return Error(Errc::kUnavailable,
                    fmt::format("re-presign upload for micro-pack {}: {}", pack_id,
                                answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr) {
    co_return Error(Errc::kProtocol, "presign_upload_key returned no data for micro-pack");
  }
  co_return data->url;
}

}  // namespace

asio::awaitable<Result<MicroPackUploadResult>> upload_micro_pack(
    std::vector<MicroPackEntry> entries, const PackUploadContext& ctx) {
  const UploadContext& up = *ctx.upload;
  std::vector<std::uint64_t> lengths;
  for (const auto& e : entries) lengths.push_back(e.stored.size());
  // Worked out from the stored lengths alone, so room can be reserved before anything is sealed.
  const std::uint64_t reservation = sealed_micro_pack_len(lengths);
  if (reservation > ctx.spool_pair_bytes) {
    co_return Error(Errc::kInvalidInput,
                    fmt::format("micro-pack spool reservation {} exceeds pair budget {}",
                                reservation, ctx.spool_pair_bytes));
  }
  // Declared first so that on every path the spool file and its room go back before the slot.
  std::shared_ptr<void> slot;
  std::optional<SpoolReservation> held;
  if (ctx.spool_budget != nullptr) {
    const auto wait_start = std::chrono::steady_clock::now();
    // At least 1 is asked for, even when the computed length is 0; the permit below is raised in
    // the same way so that the two agree.
    auto reserved =
        co_await reserve_budget(*ctx.spool_budget, std::max<std::uint64_t>(reservation, 1));
    if (!reserved) {
      // A closed semaphore, the pair's or the agent's, is reported as a cancellation, other
      // failures as errors of the reservation.
      if (ctx.spool_budget->pair_semaphore->closed() ||
          ctx.spool_budget->agent_semaphore->closed()) {
        co_return Error(Errc::kCancelled, "micro-pack spool byte-budget semaphore closed");
      }
      co_return std::move(reserved).error().wrap("reserve micro-pack spool budget");
    }
    if (ctx.spool_wait_samples != nullptr) {
      ctx.spool_wait_samples->record_latency_sample(reservation,
                                                    std::chrono::steady_clock::now() - wait_start);
    }
    held.emplace(std::move(*reserved));
    if (ctx.spool_high_water != nullptr) {
      const std::uint64_t in_use = budget_bytes_in_use(*ctx.spool_budget);
      std::uint64_t seen = ctx.spool_high_water->load();
      // Raises the shared maximum without a lock. A failed exchange reloads seen: with 300 in use
      // and 200 seen, another upload storing 350 first makes seen 350, and the loop ends without
      // lowering it.
      while (in_use > seen && !ctx.spool_high_water->compare_exchange_weak(seen, in_use)) {
      }
    }
  }
  LatencySamples unused_build, unused_spool;
  LatencySamples* build = ctx.build_samples != nullptr ? ctx.build_samples : &unused_build;
  LatencySamples* spool = ctx.spool_samples != nullptr ? ctx.spool_samples : &unused_spool;
  // The job owns copies of what it uses apart from the sample pointers. It is mutable because it
  // moves the entries out, so it can run only once.
  auto job = [entries = std::move(entries), dir = ctx.run_dir,
              permit = std::max<std::uint64_t>(reservation, 1), key = up.pair_key, build,
              spool]() mutable {
    return build_and_spool_micro_pack(std::move(entries), dir, permit, key, *build, *spool);
  };
  std::optional<SpooledMicroPack> spooled;
  {
    // Two layers: the outer result tells whether the job itself ran through, the inner one is that
    // of the build and spool.
    Result<Result<SpooledMicroPack>> built =
        co_await run_blocking_job(*up.pool, std::move(job), "");
    if (!built) {
      co_return Error(Errc::kInternal, fmt::format("micro-pack build/spool task panicked: {}",
                                                   built.error().message));
    }
    if (!*built) co_return std::move(*built).error();
    spooled.emplace(std::move(**built));
  }
  const std::string pack_id = spooled->pack_id();
  if (ctx.upload_slot) {
    auto taken = co_await ctx.upload_slot();
    if (!taken) co_return std::move(taken).error();
    slot = std::move(*taken);
  }
  // Starts after the wait for a slot, so the throttle is given a time that covers the presign and
  // the PUT but not the queue.
  const auto slot_start = std::chrono::steady_clock::now();
  auto url = co_await request_pack_upload_url(ctx.presign, pack_id, spooled->size());
  if (!url) co_return std::move(url).error().wrap("presign upload for micro-pack " + pack_id);
  const std::string key = pack_object_key(up.pair_id, up.prefix(), pack_id);
  const cloud::ApiClient* api = up.api;
  // A plain lambda that calls a coroutine, not one itself, so the running refresh does not read
  // the lambda's captures. The ApiClient is held by pointer and has to outlive the upload.
  UrlRefresh refresh = [api, key, pack_id] { return refresh_pack_upload_url(api, key, pack_id); };
  PutOptions options;
  options.extended_retries = true;
  options.jitter = up.jitter;
  PutBody body{spooled->path(), spooled->size()};
  const auto start = std::chrono::steady_clock::now();
  std::string label = "R2 PUT failed for micro-pack " + pack_id;
  auto put = co_await put_object_with_retry(*up.http, *up.pool, std::move(label), std::move(*url),
                                            std::move(body), refresh, options);
  if (!put) co_return std::move(put).error();
  if (up.put_samples != nullptr) {
    up.put_samples->record_latency_sample(spooled->size(),
                                          std::chrono::steady_clock::now() - start);
  }
  auto record = [&up, &pack_id, size = spooled->size()] {
    return up.index->record_pack(up.index_scope(), pack_id, size);
  };
  // Recorded only after the PUT succeeded, so a failed upload leaves no pack entry from this call.
  // If recording fails, the call fails although the object is already stored.
  if (auto r = co_await up.pool->run(std::move(record)); !r) co_return std::move(r).error();
  // Runs while the slot is still held, so a delay here also holds back whoever waits for that
  // slot.
  if (ctx.throttle) co_await ctx.throttle(spooled->size(), slot_start);
  // Built before the resets, since the slices and counts are read from the spooled pack.
  MicroPackUploadResult done{pack_id, spooled->to_cas_pack(), spooled->stored_bytes(),
                             spooled->entry_count()};
  // The spool file and its room go first, then the upload slot.
  spooled.reset();
  held.reset();
  slot.reset();
  co_return done;
}

}  // namespace tarnbeck::shuttle
