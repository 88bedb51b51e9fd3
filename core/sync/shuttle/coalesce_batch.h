// OVERVIEW: coalescing queued items into batches: wait without limit for a first item, then
// keep taking items while each follows the previous within the idle window, up to the largest
// batch size. The sender run batches its chunks this way before one presign call per batch.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/base/async/channel.h"
#include "core/base/async/select.h"

namespace tarnbeck::shuttle {

template <class T>
struct CoalescedBatch {
  std::vector<T> items;
  std::chrono::nanoseconds first_wait{0};  // waiting for the first item
  std::chrono::nanoseconds collect{0};     // collecting the rest
};

// None only when |queue| is closed and empty. REQUIRES: max_items > 0.
template <class T>
boost::asio::awaitable<std::optional<CoalescedBatch<T>>> coalesce_batch(
    Channel<T>& queue, std::size_t max_items, std::chrono::nanoseconds idle) {
  namespace asio = boost::asio;
  if (max_items == 0) std::abort();  // "coalesced batch size must be positive"
  const auto start = std::chrono::steady_clock::now();
  auto [ec, first] = co_await queue.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  CoalescedBatch<T> batch;
  batch.first_wait = std::chrono::steady_clock::now() - start;
  const auto collect_start = std::chrono::steady_clock::now();
  batch.items.reserve(max_items);
  batch.items.push_back(std::move(first));
  auto ex = co_await asio::this_coro::executor;
  while (batch.items.size() < max_items) {
    if (auto more = queue.try_receive()) {
      batch.items.push_back(std::move(*more));
      continue;
    }
    asio::steady_timer window(ex, idle);
    auto wait = window.async_wait(asio::as_tuple(asio::use_awaitable));
    auto next = queue.async_receive(asio::as_tuple(asio::use_awaitable));
    auto won = co_await select(std::move(wait), std::move(next));
    if (won.index() == 0) break;
    auto& [rec, item] = std::get<1>(won);
    if (rec) break;  // closed and empty
    batch.items.push_back(std::move(item));
  }
  batch.collect = std::chrono::steady_clock::now() - collect_start;
  co_return batch;
}

// The batch limit of a run: half the upload concurrency, clamped to 1..200.
inline std::size_t chunk_batch_limit(std::uint32_t upload_concurrency) {
  const std::size_t half = upload_concurrency / 2;
  return half < 1 ? 1 : (half > 200 ? 200 : half);
}

}  // namespace tarnbeck::shuttle
