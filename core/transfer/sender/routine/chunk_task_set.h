// A set of running chunk tasks whose results arrive in completion order (internal to the send
// routine). Used by per-chunk dispatch and sealed streaming.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/base/async/channel.h"
#include "core/base/async/task.h"
#include "core/transfer/sender/routine/retry_tasks.h"

namespace tarnbeck::transfer::detail {

struct ChunkDone {
  std::uint64_t key = 0;
  std::optional<ChunkTaskOutcome> outcome;
  std::string panic;  // the failure of a task that ended abnormally
};

// Destroying the set aborts every task still in it. Use on one executor only.
class ChunkTaskSet {
 public:
  ChunkTaskSet(boost::asio::any_io_executor ex, std::size_t capacity);

  // Starts |work| as a task of the set.
  void spawn(boost::asio::awaitable<ChunkTaskOutcome> work);

  std::size_t size() const { return tasks_.size(); }

  // The next finished task; none when the set is empty.
  boost::asio::awaitable<std::optional<ChunkDone>> next();

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Channel<ChunkDone>> done_;
  std::map<std::uint64_t, TaskHandle<void>> tasks_;
  std::uint64_t next_key_ = 0;
};

}  // namespace tarnbeck::transfer::detail
