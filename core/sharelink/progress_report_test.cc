#include "core/sharelink/progress_report.h"

#include <gtest/gtest.h>

namespace tarnbeck::sharelink {
namespace {
using namespace std::chrono_literals;

TEST(ProgressGateTest, MessagesPassEvery900Milliseconds) {
  // Calls every 100 ms for 4 s: a message at 0, then at the first call 900 ms after the last.
  ProgressGate gate;
  const SteadyTime t0{};
  std::vector<int> passed;
  for (int ms = 0; ms <= 4000; ms += 100) {
    if (pass_progress_gate(gate, t0 + std::chrono::milliseconds(ms))) passed.push_back(ms);
  }
  EXPECT_EQ(passed, (std::vector<int>{0, 900, 1800, 2700, 3600}));
  // A clock that went backwards counts as no time passed.
  EXPECT_FALSE(pass_progress_gate(gate, t0 + 3s));
}

TEST(ProgressGateTest, DurableReportsPassEveryFiveSecondsAndAlwaysAtTheEnd) {
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    bool want;
  };
  const Step steps[] = {
      {0ms, 1, true},      {900ms, 2, false},   {4999ms, 3, false},
      {5000ms, 4, true},   {6000ms, 100, true},  // the full size is never held back
      {6500ms, 5, false},                        // and it restarts the five seconds
      {10999ms, 6, false}, {11000ms, 7, true},
  };
  ProgressGate gate;
  for (const Step& s : steps) {
    EXPECT_EQ(pass_durable_gate(gate, SteadyTime{} + s.at, s.bytes, 100), s.want)
        << s.at.count() << " ms";
  }
}

}  // namespace
}  // namespace tarnbeck::sharelink
