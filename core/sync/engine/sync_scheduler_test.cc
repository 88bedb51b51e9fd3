/*
 * Drives the scheduler state by hand with made-up instants, so due times can be compared exactly
 * and no test sleeps. Each state test applies an update first, because due times exist only after
 * one, then reads the due time or ticks against a trigger queue that is roomy, full or closed.
 */
#include "core/sync/engine/sync_scheduler.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/log_capture.h"

namespace tarnbeck::sync {
namespace {

using namespace std::chrono_literals;
using Instant = SchedulerState::Instant;

// Wall time feeds only the comparison with the last sync, while kT0 is the steady time that due
// times are counted from; the two have no fixed relation.
constexpr std::int64_t kWall = 1'800'000'000;
const Instant kT0 = Instant{} + 1000h;

// Hashes the text as given, so callers add the 0xFF themselves, whereas overdue_offset_secs
// appends it. For p1, 4838471426124320719 % 30 gives the expected 19.
std::uint64_t siphash(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return siphash13_zero_key(bytes);
}

TEST(SyncSchedulerTest, SipHashMatchesReferenceValues) {
  // Reference values of SipHash-1-3 with a zero key (CPython's bytes hash with its seed at 0).
  EXPECT_EQ(siphash("p1\xff"), 4838471426124320719ULL);
  EXPECT_EQ(siphash("pair-a\xff"), 16769953491626525060ULL);
  EXPECT_EQ(siphash("abcdefgh\xff"), 6689927370435554326ULL);  // one whole block and a tail
  EXPECT_EQ(overdue_offset_secs("p1"), 19u);
  EXPECT_EQ(overdue_offset_secs("pair-a"), 20u);
}

TEST(SyncSchedulerTest, FirstDueTimeFollowsTheLastSync) {
  // With an interval of 60, a sync 20 s ago leaves 40 s. At exactly 60 s the pair already counts
  // as overdue and gets its hashed offset, and a sync 30 s in the future yields 60 s, not 90.
  struct Case {
    const char* name;
    std::optional<std::int64_t> last_sync;
    std::optional<std::uint32_t> schedule;
    std::optional<std::chrono::seconds> due_after;
  } cases[] = {
      {"synced 20 s ago", kWall - 20, 60, 40s},
      {"synced 90 s ago (overdue)", kWall - 90, 60, 19s},  // the offset of "p1"
      {"synced exactly one interval ago", kWall - 60, 60, 19s},
      {"never synced", std::nullopt, 60, 60s},
      {"synced this second", kWall, 60, 60s},
      {"last sync in the future", kWall + 30, 60, 60s},
      {"schedule 0", kWall - 20, 0, std::nullopt},
      {"no schedule", kWall - 20, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SchedulerState s;
    s.update_schedule({ScheduleEntry{c.last_sync, "p1", c.schedule}}, kT0, kWall);
    auto due = s.due_for_testing("p1");
    if (c.due_after) {
      ASSERT_TRUE(due) << c.name;
      EXPECT_EQ(*due - kT0, *c.due_after) << c.name;
    } else {
      EXPECT_FALSE(due) << c.name;
      // Probing far ahead shows that the pair was not stored at all, as opposed to being given a
      // late due time.
      EXPECT_TRUE(s.due_pairs(kT0 + 10000h).empty()) << c.name;
    }
  }
}

TEST(SyncSchedulerTest, UpdatesKeepDueTimesAndDropUnscheduledPairs) {
  SchedulerState s;
  s.update_schedule({{std::nullopt, "a", 60}, {std::nullopt, "b", 30}}, kT0, kWall);
  // Repeating the same pairs later changes no due time; a new interval waits for the next run.
  s.update_schedule({{kWall, "a", 600}, {std::nullopt, "b", 30}}, kT0 + 10s, kWall + 10);
  EXPECT_EQ(*s.due_for_testing("a"), kT0 + 60s);
  EXPECT_EQ(*s.due_for_testing("b"), kT0 + 30s);
  s.update_schedule({{std::nullopt, "a", 600}, {std::nullopt, "b", std::nullopt}}, kT0 + 20s,
                    kWall + 20);
  // b was listed without a schedule, which removes it just as leaving it out of the update would.
  EXPECT_FALSE(s.due_for_testing("b"));
  EXPECT_EQ(s.size_for_testing(), 1u);
}

TEST(SyncSchedulerTest, TickOffersDuePairsInIdOrderAndRearmsThem) {
  SchedulerState s;
  s.update_schedule(
      {{std::nullopt, "zeta", 10}, {std::nullopt, "alpha", 10}, {std::nullopt, "mid", 10}}, kT0,
      kWall);
  SyncTriggerQueue queue(kSyncTriggerQueueCapacity);
  s.tick(queue, kT0 + 5s);
  EXPECT_EQ(queue.size(), 0u);  // nothing due yet
  // The pairs are due at exactly this instant, as the comparison includes it. The update listed
  // zeta first, yet ids leave in map order.
  s.tick(queue, kT0 + 10s);
  std::vector<std::string> sent;
  while (auto t = queue.try_receive()) sent.push_back(std::get<Scheduled>(*t).pair_id);
  EXPECT_EQ(sent, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_EQ(*s.due_for_testing("alpha"), kT0 + 20s);
}

TEST(SyncSchedulerTest, FullQueueDefersThePairToTheNextTick) {
  testkit::LogCapture logs;
  SchedulerState s;
  s.update_schedule({{std::nullopt, "p1", 60}}, kT0, kWall);
  // Capacity 1 and one filler trigger make the next send fail without closing the queue.
  SyncTriggerQueue queue(1);
  SyncTrigger filler = Manual{"other"};
  ASSERT_TRUE(queue.try_send(filler));
  s.tick(queue, kT0 + 60s);
  s.tick(queue, kT0 + 65s);
  EXPECT_EQ(logs.matching("[SyncScheduler] trigger queue full — pair p1 retries next tick").size(),
            2u);
  EXPECT_EQ(*s.due_for_testing("p1"), kT0 + 60s);  // unchanged while the queue is full
  ASSERT_TRUE(queue.try_receive());                // the engine takes the filler
  s.tick(queue, kT0 + 70s);
  auto sent = queue.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(std::get<Scheduled>(*sent).pair_id, "p1");
  EXPECT_EQ(*s.due_for_testing("p1"), kT0 + 130s);  // counted from the tick that sent it
}

TEST(SyncSchedulerTest, ClosedQueueEndsTheTickAndKeepsPairsDue) {
  SchedulerState s;
  s.update_schedule({{std::nullopt, "a", 10}, {std::nullopt, "b", 10}}, kT0, kWall);
  SyncTriggerQueue queue(4);
  queue.close();
  // The closed queue is noticed before the first send, so neither pair is rearmed.
  s.tick(queue, kT0 + 10s);
  EXPECT_EQ(s.due_pairs(kT0 + 10s), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarnbeck::sync
