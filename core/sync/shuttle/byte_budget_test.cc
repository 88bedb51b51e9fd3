#include "core/sync/shuttle/byte_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/sync/shuttle/transfer_settings.h"

namespace tarnbeck::shuttle {
namespace {

// The first budget of a kind fixes the agent total; a later run with other sizes shares it.
TEST(ByteBudgetTest, AgentSemaphoreIsMadeOnceAndShared) {
  AgentBudgetSlot slot;
  ShuttleByteBudget first = new_byte_budget(2048 * kMiB, 3, slot);
  EXPECT_EQ(first.agent_bytes, std::uint64_t{1} << 31);
  EXPECT_EQ(first.pair_bytes, std::uint64_t{1} << 30);
  ShuttleByteBudget later = new_byte_budget(32 * kMiB, 1, slot);
  EXPECT_EQ(later.agent_semaphore, first.agent_semaphore);
  EXPECT_EQ(later.agent_bytes, std::uint64_t{1} << 31);
  EXPECT_EQ(later.pair_bytes, 32 * kMiB);
  EXPECT_NE(later.pair_semaphore, first.pair_semaphore);
}

// A reservation holds its bytes on both levels; shrinking and dropping give them back on both.
TEST(ByteBudgetTest, ReservationHoldsAndGivesBackOnBothLevels) {
  AgentBudgetSlot slot;
  ShuttleByteBudget run_a = new_byte_budget(100, 2, slot);  // agent 200, share 100
  ShuttleByteBudget run_b = new_byte_budget(100, 2, slot);
  Result<BudgetReservation> a = reserve_buffer_blocking(run_a, 90);
  ASSERT_TRUE(a);
  EXPECT_EQ(budget_bytes_in_use(run_a), 90u);
  EXPECT_EQ(run_a.agent_semaphore->available(), 110u);
  a->shrink_to(30);
  EXPECT_EQ(budget_bytes_in_use(run_a), 30u);
  EXPECT_EQ(run_b.agent_semaphore->available(), 170u);
  Result<BudgetReservation> b = reserve_buffer_blocking(run_b, 100);
  ASSERT_TRUE(b);
  EXPECT_EQ(run_a.agent_semaphore->available(), 70u);
  *a = BudgetReservation{};
  *b = BudgetReservation{};
  EXPECT_EQ(budget_bytes_in_use(run_a), 0u);
  EXPECT_EQ(run_a.agent_semaphore->available(), 200u);
}

// A reservation may outlive the run's budget (a fetched chunk's result is dropped after the run
// that fetched it has let its budget go): its bytes still go back, to semaphores it keeps.
TEST(ByteBudgetTest, AReservationOutlivesTheRunsBudget) {
  AgentBudgetSlot slot;
  std::optional<BudgetReservation> held;
  {
    ShuttleByteBudget run = new_byte_budget(100, 2, slot);  // agent 200, share 100
    Result<BudgetReservation> r = reserve_buffer_blocking(run, 60);
    ASSERT_TRUE(r);
    held = std::move(*r);
  }
  std::shared_ptr<ByteSemaphore> agent = slot.init_agent_budget(0).first;
  EXPECT_EQ(agent->available(), 140u);
  held.reset();
  EXPECT_EQ(agent->available(), 200u);

  // Moving another reservation over a held one gives the held one's bytes back first.
  ShuttleByteBudget run = new_byte_budget(100, 2, slot);
  Result<BudgetReservation> a = reserve_buffer_blocking(run, 40);
  ASSERT_TRUE(a);
  {
    ShuttleByteBudget other = new_byte_budget(100, 2, slot);
    Result<BudgetReservation> b = reserve_buffer_blocking(other, 30);
    ASSERT_TRUE(b);
    held = std::move(*b);
  }
  *held = std::move(*a);
  EXPECT_EQ(agent->available(), 160u);
  EXPECT_EQ(budget_bytes_in_use(run), 40u);
  held.reset();
  EXPECT_EQ(agent->available(), 200u);
  EXPECT_EQ(budget_bytes_in_use(run), 0u);
}

// A closed agent semaphore fails the reservation and keeps none of the run's bytes.
TEST(ByteBudgetTest, ClosedAgentSemaphoreGivesTheRunsBytesBack) {
  AgentBudgetSlot slot;
  ShuttleByteBudget run = new_byte_budget(64, 1, slot);
  run.agent_semaphore->close();
  Result<BudgetReservation> r = reserve_buffer_blocking(run, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "byte semaphore closed");
  EXPECT_EQ(budget_bytes_in_use(run), 0u);
}

// A run waits for its own share before it touches the agent's: while its share is used up it
// holds no agent bytes, so another run can still take them.
TEST(ByteBudgetTest, RunWaitsForItsShareBeforeTheAgents) {
  AgentBudgetSlot slot;
  ShuttleByteBudget run_a = new_byte_budget(50, 2, slot);  // agent 100
  ShuttleByteBudget run_b = new_byte_budget(50, 2, slot);
  Result<BudgetReservation> held = reserve_buffer_blocking(run_a, 50);
  ASSERT_TRUE(held);
  std::optional<Result<BudgetReservation>> waiting;
  std::thread t([&] { waiting.emplace(reserve_buffer_blocking(run_a, 20)); });
  Result<BudgetReservation> other = reserve_buffer_blocking(run_b, 50);
  ASSERT_TRUE(other);  // the agent's other 50 were not taken by run_a's waiter
  *held = BudgetReservation{};
  *other = BudgetReservation{};
  t.join();
  ASSERT_TRUE(waiting.has_value() && *waiting);
  EXPECT_EQ((*waiting)->count(), 20u);
}

}  // namespace
}  // namespace tarnbeck::shuttle
