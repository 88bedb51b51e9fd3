#include "core/transfer/sender/routine/chunk_task_set.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/base/async/spawn.h"

namespace tarnbeck::transfer::detail {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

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

}  // namespace

ChunkTaskSet::ChunkTaskSet(asio::any_io_executor ex, std::size_t capacity)
    : ex_(std::move(ex)),
      done_(std::make_shared<Channel<ChunkDone>>(std::max<std::size_t>(capacity, 1))) {}

void ChunkTaskSet::spawn(awaitable<ChunkTaskOutcome> work) {
  std::uint64_t key = next_key_++;
  auto op = report_chunk_task(std::move(work), done_, key);
  TaskHandle<void> h = spawn_task(ex_, std::move(op), "chunk send");
  h.set_abort_on_drop(true);
  tasks_.emplace(key, std::move(h));
}

awaitable<std::optional<ChunkDone>> ChunkTaskSet::next() {
  if (tasks_.empty()) co_return std::nullopt;
  auto done = done_;
  auto r = co_await done->receive();
  if (!r) co_return std::nullopt;
  tasks_.erase(r->key);
  co_return std::optional<ChunkDone>(std::move(*r));
}

}  // namespace tarnbeck::transfer::detail
