// OVERVIEW: the two-level byte budgets of a shuttle run. Every reservation of n bytes holds n
// permits of the run's own semaphore (its share) and n of the agent-wide semaphore of the same
// kind, which every run of every pair shares. There are two kinds: the buffer budget (chunk
// bytes held in memory between cutting and upload, and the receiver's downloads) and the
// pack-spool budget (sealed micro-packs waiting in the spool).
//
// The run's permits are always taken before the agent's, so a run never holds agent bytes while
// it waits for its own share. A request larger than the share can never be granted: callers keep
// every request within pair_bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/async/byte_semaphore.h"
#include "core/base/result.h"
#include "core/config/env.h"

namespace tarnbeck::shuttle {

struct ShuttleByteBudget {
  std::shared_ptr<ByteSemaphore> pair_semaphore;   // this run's share
  std::shared_ptr<ByteSemaphore> agent_semaphore;  // shared by every run
  std::uint64_t pair_bytes = 0;
  std::uint64_t agent_bytes = 0;
};

// The same count of bytes on a run's semaphore and on the agent's; both go back when this is
// dropped. It keeps both semaphores alive for as long as it holds bytes of them: a reservation
// may outlive the run that made it (a fetched chunk's result outlives the fetch's frame).
struct BudgetReservation {
  BudgetReservation() = default;
  BudgetReservation(BudgetReservation&&) = default;
  // Member by member in order: the reservations go back while their semaphores are still held.
  BudgetReservation& operator=(BudgetReservation&&) = default;
  ~BudgetReservation() {
    agent = ByteSemaphore::Reservation();
    pair = ByteSemaphore::Reservation();
  }

  ByteSemaphore::Reservation pair;
  ByteSemaphore::Reservation agent;
  std::shared_ptr<ByteSemaphore> pair_semaphore;
  std::shared_ptr<ByteSemaphore> agent_semaphore;
  std::uint64_t count() const { return pair.count(); }
  // Gives back everything above |count| on both semaphores.
  void shrink_to(std::uint64_t count) {
    agent.shrink_to(count);
    pair.shrink_to(count);
  }
};
using BufferReservation = BudgetReservation;
using SpoolReservation = BudgetReservation;

// The agent-wide semaphore of one budget kind: made by the first budget asked of it, with the
// total of that moment; later budgets reuse it whatever their own sizes would give.
class AgentBudgetSlot {
 public:
  // The semaphore and its total; |total| is used only when none exists yet.
  std::pair<std::shared_ptr<ByteSemaphore>, std::uint64_t> init_agent_budget(std::uint64_t total);
  std::optional<std::uint64_t> stored_total() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ByteSemaphore> semaphore_;
  std::uint64_t total_ = 0;
};

// A run's budget of |per_run| bytes under |slot|'s agent semaphore (sizes: byte_budget_sizes).
ShuttleByteBudget new_byte_budget(std::uint64_t per_run, std::uint32_t pair_concurrency,
                                  AgentBudgetSlot& slot);

// The process's two budget kinds, sized from the environment and the installed memory.
ShuttleByteBudget new_buffer_budget(const config::EnvLookup& env);
ShuttleByteBudget new_pack_spool_budget(const config::EnvLookup& env);

// Blocks the calling thread until |count| bytes are held on the run's semaphore and then on the
// agent's. Never call it on a thread that drives asynchronous tasks. Errors: kCancelled "byte
// semaphore closed" when either semaphore was closed (no permits are kept then).
Result<BudgetReservation> reserve_buffer_blocking(const ShuttleByteBudget& budget,
                                                  std::uint32_t count);

// The same for a coroutine, which waits without blocking its thread.
boost::asio::awaitable<Result<BudgetReservation>> reserve_budget(const ShuttleByteBudget& budget,
                                                                 std::uint64_t count);

// Bytes of the run's share held now.
std::uint64_t budget_bytes_in_use(const ShuttleByteBudget& budget);

}  // namespace tarnbeck::shuttle
