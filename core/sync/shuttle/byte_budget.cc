/*
 * Sizes a run's byte budget and takes reservations against it. Building a budget works out the
 * sizes twice, because the agent-wide semaphore may already exist with a total fixed by an earlier
 * run. Both reserve functions fill a BudgetReservation in the same order, the run's permits and
 * then the agent's, and a failure on the way drops what was already taken.
 */
#include "core/sync/shuttle/byte_budget.h"

#include "core/sync/shuttle/transfer_settings.h"
#include "platform/machine_facts.h"

namespace tarnbeck::shuttle {

std::pair<std::shared_ptr<ByteSemaphore>, std::uint64_t> AgentBudgetSlot::init_agent_budget(
    std::uint64_t total) {
  std::lock_guard lock(mu_);
  // Once the semaphore exists, the argument is ignored, so a caller passing 0 gets the existing
  // semaphore with its first total. Both fields are read under one lock and therefore belong
  // together.
  if (!semaphore_) {
    semaphore_ = std::make_shared<ByteSemaphore>(total);
    total_ = total;
  }
  return {semaphore_, total_};
}

std::optional<std::uint64_t> AgentBudgetSlot::stored_total() const {
  std::lock_guard lock(mu_);
  if (!semaphore_) return std::nullopt;
  return total_;
}

ShuttleByteBudget new_byte_budget(std::uint64_t per_run, std::uint32_t pair_concurrency,
                                  AgentBudgetSlot& slot) {
  const ByteBudgetSizes wanted = byte_budget_sizes(per_run, pair_concurrency, std::nullopt);
  auto [agent, total] = slot.init_agent_budget(wanted.agent_bytes);
  // The second pass uses the total the slot really holds. A 32 MiB run that follows a 2048 MiB one
  // reports the first run's agent total of 2048 MiB, not the one it asked for.
  const ByteBudgetSizes sizes = byte_budget_sizes(per_run, pair_concurrency, total);
  ShuttleByteBudget budget;
  budget.pair_semaphore = std::make_shared<ByteSemaphore>(sizes.pair_bytes);
  budget.agent_semaphore = std::move(agent);
  budget.pair_bytes = sizes.pair_bytes;
  budget.agent_bytes = sizes.agent_bytes;
  return budget;
}

namespace {

ShuttleByteBudget budget_of_kind(const config::EnvLookup& env, AgentBudgetSlot& slot) {
  return new_byte_budget(shuttle_buffer_budget_bytes(env, platform::total_memory_bytes()),
                         pair_concurrency_from_env(env), slot);
}

}  // namespace

ShuttleByteBudget new_buffer_budget(const config::EnvLookup& env) {
  static AgentBudgetSlot slot;
  return budget_of_kind(env, slot);
}

ShuttleByteBudget new_pack_spool_budget(const config::EnvLookup& env) {
  // This slot is separate from the one in new_buffer_budget, so spooled packs do not use up
  // permits meant for buffers.
  static AgentBudgetSlot slot;
  return budget_of_kind(env, slot);
}

Result<BudgetReservation> reserve_buffer_blocking(const ShuttleByteBudget& budget,
                                                  std::uint32_t count) {
  BudgetReservation out;
  out.pair_semaphore = budget.pair_semaphore;
  out.agent_semaphore = budget.agent_semaphore;
  EP_ASSIGN_OR_RETURN(out.pair, budget.pair_semaphore->acquire_blocking(count));
  // On failure |out.pair| goes back as it is dropped here.
  EP_ASSIGN_OR_RETURN(out.agent, budget.agent_semaphore->acquire_blocking(count));
  return out;
}

boost::asio::awaitable<Result<BudgetReservation>> reserve_budget(const ShuttleByteBudget& budget,
                                                                 std::uint64_t count) {
  BudgetReservation out;
  out.pair_semaphore = budget.pair_semaphore;
  out.agent_semaphore = budget.agent_semaphore;
  Result<ByteSemaphore::Reservation> pair = co_await budget.pair_semaphore->acquire(count);
  if (!pair) co_return pair.error();
  out.pair = std::move(*pair);
  // |budget| is a reference read again after the first wait, so the caller must keep it alive
  // until the coroutine finishes.
  Result<ByteSemaphore::Reservation> agent = co_await budget.agent_semaphore->acquire(count);
  if (!agent) co_return agent.error();
  out.agent = std::move(*agent);
  co_return out;
}

std::uint64_t budget_bytes_in_use(const ShuttleByteBudget& budget) {
  const std::uint64_t free = budget.pair_semaphore->available();
  // The comparison keeps the unsigned subtraction from wrapping. With a share of 100 and 10 free,
  // the result is 90.
  return free >= budget.pair_bytes ? 0 : budget.pair_bytes - free;
}

}  // namespace tarnbeck::shuttle
