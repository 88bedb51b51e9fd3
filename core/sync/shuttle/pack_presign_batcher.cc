/*
 * Gathers single URL requests from a channel into batches, has the cloud sign each batch in one
 * call and hands the URLs back by position. A requester goes through request_pack_upload_url,
 * which queues a request holding its own reply channel and then waits on that channel.
 * run_presign_batcher collects the batch, calls presign_batch and sends result i to request i.
 * Requests, keys and URLs must therefore keep one order from collection to reply;
 * validate_pack_presign_answer restores it for the cloud's answer.
 */
#include "core/sync/shuttle/pack_presign_batcher.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "core/base/async/select.h"
#include "core/base/log.h"
#include "core/cloud/presign_ops.h"
#include "core/sync/shuttle/object_keys.h"
#include "core/sync/shuttle/shuttle_log.h"

namespace tarnbeck::shuttle {
namespace {

namespace asio = boost::asio;

Error protocol(std::string message) { return Error(Errc::kProtocol, std::move(message)); }

// The outcome of one batch: URLs in request order, or the text for every requester.
asio::awaitable<Result<std::vector<std::string>>> presign_batch(
    const cloud::ApiClient& client, const std::vector<std::string>& keys) {
  auto answer = co_await cloud::presign_batch_upload_keys(client, keys);
  if (!answer) {
    co_return protocol(fmt::format("batch presign upload for {} micro-pack(s): {}", keys.size(),
                                   cloud::describe_api_error(answer.error())));
  }
  if (!answer->success) {
    co_return protocol(fmt::format("batch presign upload for {} micro-pack(s): {}", keys.size(),
                                   answer->error.value_or("unknown error")));
  }
  const auto* data = answer->payload();
  if (data == nullptr)
    co_return protocol("presign_batch_upload_keys returned no data for micro-packs");
  co_return validate_pack_presign_answer(keys.size(), data->urls);
}

}  // namespace

// Puts each URL into the slot that its index names, then walks the slots, so the answer may arrive
// in any order. With a count of 3, indexes 2, 1, 0 pass, 0 and 3 stop at 3, and 0 and 2 fail
// because slot 1 stays empty.
Result<std::vector<std::string>> validate_pack_presign_answer(
    std::size_t count, const std::vector<cloud::BatchPresignUrl>& urls) {
  std::vector<std::optional<std::string>> slots(count);
  for (const auto& u : urls) {
    // This has to come before the slot is touched, because operator[] on the vector does no bounds
    // check.
    if (u.index >= count) {
      return protocol(
          fmt::format("batch micro-pack upload presign returned out-of-range index {}", u.index));
    }
    if (slots[u.index]) {
      return protocol(
          fmt::format("batch micro-pack upload presign returned duplicate index {}", u.index));
    }
    slots[u.index] = u.url;
  }
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!slots[i]) {
      return protocol(fmt::format("batch micro-pack upload presign omitted index {}", i));
    }
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

asio::awaitable<void> run_presign_batcher(std::shared_ptr<PackPresignChannel> requests,
                                          cloud::ApiClient client, std::string pair_id,
                                          std::optional<std::string> payload_prefix,
                                          std::shared_ptr<LatencySamples> samples) {
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t counter = 0;
  for (;;) {
    auto first = co_await requests->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(first)) co_return;  // closed and drained
    std::vector<PackPresignRequest> batch;
    // Every requester of the batch hears "stopped before response" should the batcher go
    // without answering; after an answer the close only ends its channel.
    struct CloseReplies {
      // Declared after |batch|, so it is destroyed first, while the vector still exists. It also
      // runs when an exception leaves the loop or the coroutine is destroyed while suspended.
      std::vector<PackPresignRequest>& batch;
      ~CloseReplies() {
        for (auto& r : batch) {
          if (r.reply) r.reply->close();
        }
      }
    } close_replies{batch};
    batch.push_back(std::move(std::get<1>(first)));
    // The expiry is set once per batch and later waits do not move it: if a second request arrives
    // after 20 ms, 5 ms remain for others.
    asio::steady_timer window(ex, kPresignBatchWindow);
    bool closed = false;
    while (batch.size() < kPresignBatchMax && !closed) {
      // Requests that are already queued are taken without suspending or looking at the timer, so
      // a backlog can fill the batch even when the window has passed.
      if (auto more = requests->try_receive()) {
        batch.push_back(std::move(*more));
        continue;
      }
      auto wait = window.async_wait(asio::as_tuple(asio::use_awaitable));
      auto next = requests->async_receive(asio::as_tuple(asio::use_awaitable));
      auto won = co_await select(std::move(wait), std::move(next));
      if (won.index() == 0) break;  // the window closed
      auto& [ec, request] = std::get<1>(won);
      if (ec) {
        // A close only ends the collecting; the requests gathered so far are still signed and
        // answered before the loop returns.
        closed = true;
      } else {
        batch.push_back(std::move(request));
      }
    }
    // Stops at the maximum instead of wrapping to 0. Raised before the log line, so the first
    // batch is request=1.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
    std::vector<std::string> keys;
    std::uint64_t total = 0;
    for (const auto& r : batch) {
      keys.push_back(pack_object_key(pair_id, payload_prefix, r.pack_id));
      // The test subtracts first because the sum itself could wrap; a total that would overflow
      // stays at the maximum.
      total = total > std::numeric_limits<std::uint64_t>::max() - r.pack_size
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + r.pack_size;
    }
    const auto start = std::chrono::steady_clock::now();
    auto outcome = co_await presign_batch(client, keys);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Failed batches are sampled and logged as well, since the outcome is only looked at
    // afterwards.
    samples->record_latency_sample(total, elapsed);
    EP_LOG_INFO(kShuttleLogTarget,
                "[ShuttlePresign] role=sender pair={} kind=micro-packs request={} items={} "
                "latency_ms={}",
                pair_id, counter, keys.size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PackPresignReply reply;
      if (outcome) {
        reply.ok = true;
        // The index is in range because a successful outcome holds exactly one URL per key, and
        // there is one key per request.
        reply.url = (*outcome)[i];
      } else {
        reply.error = outcome.error().to_string();
      }
      (void)batch[i].reply->try_send(reply);  // a requester that left is skipped
    }
    if (closed) co_return;
  }
}

asio::awaitable<Result<std::string>> request_pack_upload_url(
    std::shared_ptr<PackPresignChannel> requests, std::string pack_id, std::uint64_t pack_size) {
  PackPresignRequest request;
  request.pack_id = std::move(pack_id);
  request.pack_size = pack_size;
  // One slot is enough, as a request gets at most one reply, and it lets the batcher's try_send
  // succeed before the requester has begun to wait.
  request.reply = std::make_shared<Channel<PackPresignReply>>(1);
  // The request is moved into the channel next, so a handle to the reply channel is kept here.
  auto reply = request.reply;
  auto [send_ec] =
      co_await requests->async_send(std::move(request), asio::as_tuple(asio::use_awaitable));
  if (send_ec)
    co_return Error(Errc::kCancelled, "micro-pack presign batcher stopped before request");
  auto [ec, answer] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(Errc::kCancelled, "micro-pack presign batcher stopped before response");
  // An answer that reports failure is kProtocol, whereas a missing answer is kCancelled, so a
  // caller can tell a failed batch from a stopped batcher.
  if (!answer.ok) co_return Error(Errc::kProtocol, answer.error);
  co_return answer.url;
}

}  // namespace tarnbeck::shuttle
